"""The browser engines' settings section in the real program, under a virtual X display
and driven by WebKit's WebDriver, with a fresh home and no daemon supervised:
"#/settings/engine" shows the section's offline form inside the Settings dialog, no
first-run banner and no install row, and the page asks the host for no install; a
screenshot.

usage: engine_test.py PROGRAM ARTIFACT_DIR
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import program_in_fresh_home, run_check, wait_for  # noqa: E402

PROGRAM, ARTIFACTS = sys.argv[1:3]

# Every host command from here on is noted, with the daemon path of an api_request.
RECORD = """const ipc = window.__VORN_IPC__;
const invoke = ipc.invoke.bind(ipc);
window.__vornInvoked = [];
ipc.invoke = (command, args, options) => {
  window.__vornInvoked.push(command === "api_request" ? `${command} ${args?.req?.method} ${args?.req?.path}` : command);
  return invoke(command, args, options);
};
return ipc.invoke !== invoke;"""

SECTION = """const section = document.querySelector("dialog[open] .engine-section");
const state = section?.querySelector(".empty-state-title");
return state ? {
  hash: location.hash,
  dialog: document.querySelector("dialog[open] .dialog-title")?.textContent ?? null,
  heading: section.querySelector("h2")?.textContent ?? null,
  title: state.textContent,
  body: section.querySelector(".empty-state-body")?.textContent ?? null,
  banner: document.querySelector(".engine-banner") !== null,
  system: document.querySelector(".sidebar-foot")?.innerText ?? null,
  invoked: window.__vornInvoked} : null;"""


def check():
    with program_in_fresh_home(PROGRAM) as driver:
        wait_for(lambda: driver.execute("return document.querySelector('nav[aria-label=\"Primary\"]') !== null;"),
                 60, "the product shell")
        assert driver.execute(RECORD) is True
        driver.execute("location.hash = '#/settings/engine';")
        shown = wait_for(lambda: driver.execute(SECTION), 30, "the engine section's offline form")
        assert {k: v for k, v in shown.items() if k not in ("system", "invoked")} == {
            "hash": "#/settings/engine", "dialog": "Settings", "heading": "Vorn Browser",
            "title": "Not available yet", "body": "This fills in once the background service is running.",
            "banner": False}, shown
        # No daemon: the status row is the daemon's, never an install's.
        assert shown["system"].startswith("Background service is off"), shown
        driver.screenshot(os.path.join(ARTIFACTS, "frontend-engine.png"))
        invoked = driver.execute(SECTION)["invoked"]
        assert not [c for c in invoked if c.startswith("api_request")], invoked


if __name__ == "__main__":
    sys.exit(run_check(check, ARTIFACTS))
