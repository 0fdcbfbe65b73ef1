"""The Trash screen in the real program, under a virtual X display and driven by
WebKit's WebDriver, with a fresh home and no daemon supervised: the list's area shows
the offline form, no row, selection or "Empty trash" is offered, and the sidebar
counts nothing in the trash; a screenshot.

usage: trash_test.py PROGRAM ARTIFACT_DIR
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import program_in_fresh_home, run_check, wait_for  # noqa: E402

PROGRAM, ARTIFACTS = sys.argv[1:3]

SCREEN = """const page = document.querySelector(".trash-page");
const area = page && page.querySelector(".profile-table-scroll");
const buttons = [...page?.querySelectorAll("button") ?? []]
  .filter((b) => b.getAttribute("aria-disabled") !== "true" && !b.disabled).map((b) => b.textContent);
return area && area.querySelector(".empty-state-title") ? {
  hash: location.hash,
  heading: page.querySelector("h1").textContent,
  title: area.querySelector(".empty-state-title").textContent,
  body: area.querySelector(".empty-state-body")?.textContent ?? null,
  table: page.querySelector(".trash-table") !== null,
  selection: page.querySelector('[role=toolbar][aria-label="Bulk actions"]') !== null,
  enabledButtons: buttons,
  badge: document.querySelector('.sidebar a[href="#/trash"] .nav-badge') !== null} : null;"""


def check():
    with program_in_fresh_home(PROGRAM) as driver:
        driver.execute("location.hash = '#/trash';")
        shown = wait_for(lambda: driver.execute(SCREEN), 60, "the trash screen's offline form")
        assert shown == {"hash": "#/trash", "heading": "Trash", "title": "Not available yet",
                         "body": "This fills in once the background service is running.",
                         "table": False, "selection": False, "enabledButtons": [], "badge": False}, shown
        driver.screenshot(os.path.join(ARTIFACTS, "frontend-trash.png"))
        assert driver.execute(SCREEN) == shown, driver.execute(SCREEN)


if __name__ == "__main__":
    sys.exit(run_check(check, ARTIFACTS))
