"""The Extensions screen in the real program, under a virtual X display and driven by
WebKit's WebDriver, with a fresh home and no daemon supervised: the table's area shows
the offline form, and both ways of adding wait with their reason; a screenshot.

usage: extensions_test.py PROGRAM ARTIFACT_DIR
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import program_in_fresh_home, run_check, wait_for  # noqa: E402

PROGRAM, ARTIFACTS = sys.argv[1:3]

SCREEN = """const area = document.querySelector(".extensions-page .extension-table-scroll");
const button = (text) => [...document.querySelectorAll(".extensions-header button")].find((b) => b.textContent === text);
return area && area.querySelector(".empty-state-title") ? {
  hash: location.hash,
  title: area.querySelector(".empty-state-title").textContent,
  body: area.querySelector(".empty-state-body")?.textContent ?? null,
  table: document.querySelector(".extension-table") !== null,
  folder: button("From folder…")?.getAttribute("aria-disabled") ?? null,
  add: button("Add extension")?.getAttribute("aria-disabled") ?? null} : null;"""

# The reason a button carries shows as its tooltip once the pointer is over it.
POINTER = """const button = [...document.querySelectorAll(".extensions-header button")].find((b) => b.textContent === arguments[0]);
button.dispatchEvent(new PointerEvent(arguments[1], { bubbles: true }));"""
TOOLTIP = "return document.querySelector('.tooltip')?.textContent ?? null;"

def check():
    with program_in_fresh_home(PROGRAM) as driver:
        driver.execute("location.hash = '#/extensions';")
        shown = wait_for(lambda: driver.execute(SCREEN), 60, "the extensions screen's offline form")
        assert shown == {"hash": "#/extensions", "title": "Not available yet",
                         "body": "This fills in once the background service is running.",
                         "table": False, "folder": "true", "add": "true"}, shown
        for text in ("From folder…", "Add extension"):
            driver.execute(POINTER, text, "pointerover")
            reason = wait_for(lambda: driver.execute(TOOLTIP), 30, f"the reason of {text}")
            assert reason == "Available when Vorn is running.", (text, reason)
            driver.execute(POINTER, text, "pointerout")
            wait_for(lambda: driver.execute(TOOLTIP) is None, 30, f"the tooltip of {text} gone")
        driver.screenshot(os.path.join(ARTIFACTS, "frontend-extensions.png"))
        assert driver.execute(SCREEN) == shown, driver.execute(SCREEN)


if __name__ == "__main__":
    sys.exit(run_check(check, ARTIFACTS))
