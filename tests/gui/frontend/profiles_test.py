"""The Profiles screen in the real program, under a virtual X display and driven by
WebKit's WebDriver, with a fresh home and no daemon supervised: the table's area shows
the offline form, the footer says the list is unavailable, Create profile waits with
its reason and Ctrl+N opens nothing; a screenshot.

usage: profiles_test.py PROGRAM ARTIFACT_DIR
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import program_in_fresh_home, run_check, wait_for  # noqa: E402

PROGRAM, ARTIFACTS = sys.argv[1:3]

SCREEN = """const area = document.querySelector(".profiles-page .profile-table-scroll");
const create = [...document.querySelectorAll(".profiles-page .toolbar button")]
  .find((b) => b.textContent === "Create profile");
return area && area.querySelector(".empty-state-title") ? {
  hash: location.hash,
  title: area.querySelector(".empty-state-title").textContent,
  body: area.querySelector(".empty-state-body")?.textContent ?? null,
  table: document.querySelector(".profile-table") !== null,
  footer: document.querySelector(".profiles-footer")?.textContent ?? null,
  create: create?.getAttribute("aria-disabled") ?? null} : null;"""


HOVER = """[...document.querySelectorAll(".profiles-page .toolbar button")]
  .find((b) => b.textContent === "Create profile")
  .dispatchEvent(new PointerEvent("pointerover", {bubbles: true}));"""
TOOLTIP = """return document.querySelector("[role=tooltip]")?.textContent ?? null;"""

# Ctrl+N as the command registry sees it, then two drawn frames for any render it starts.
CTRL_N = """document.body.dispatchEvent(new KeyboardEvent("keydown", {key: "n", code: "KeyN", ctrlKey: true, bubbles: true}));
return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() =>
  done(document.querySelectorAll("dialog[open]").length))));"""


def check():
    with program_in_fresh_home(PROGRAM) as driver:
        driver.execute("location.hash = '#/profiles';")
        shown = wait_for(lambda: driver.execute(SCREEN), 60, "the profiles screen's offline form")
        assert shown == {"hash": "#/profiles", "title": "Not available yet",
                         "body": "This fills in once the background service is running.",
                         "table": False, "footer": "Unavailable", "create": "true"}, shown
        driver.screenshot(os.path.join(ARTIFACTS, "frontend-profiles.png"))
        assert driver.execute(SCREEN) == shown, driver.execute(SCREEN)
        driver.execute(HOVER)
        reason = wait_for(lambda: driver.execute(TOOLTIP), 30, "the reason Create profile waits")
        assert reason == "Profile list unavailable. Try again.", reason
        assert driver.execute(CTRL_N) == 0


if __name__ == "__main__":
    sys.exit(run_check(check, ARTIFACTS))
