"""The Proxies screen in the real program, under a virtual X display and driven by
WebKit's WebDriver, with a fresh home and no daemon supervised: the table's area shows
the offline form, and Check all and Add proxy wait with their reason; a screenshot.

usage: proxies_test.py PROGRAM ARTIFACT_DIR
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import program_in_fresh_home, run_check, wait_for  # noqa: E402

PROGRAM, ARTIFACTS = sys.argv[1:3]

SCREEN = """const area = document.querySelector(".proxies-page .proxy-table-scroll");
const button = (text) => [...document.querySelectorAll(".proxies-header button")].find((b) => b.textContent === text);
return area && area.querySelector(".empty-state-title") ? {
  hash: location.hash,
  title: area.querySelector(".empty-state-title").textContent,
  body: area.querySelector(".empty-state-body")?.textContent ?? null,
  table: document.querySelector(".proxy-table") !== null,
  check: button("Check all")?.getAttribute("aria-disabled") ?? null,
  add: button("Add proxy")?.getAttribute("aria-disabled") ?? null} : null;"""


def check():
    with program_in_fresh_home(PROGRAM) as driver:
        driver.execute("location.hash = '#/proxies';")
        shown = wait_for(lambda: driver.execute(SCREEN), 60, "the proxies screen's offline form")
        assert shown == {"hash": "#/proxies", "title": "Not available yet",
                         "body": "This fills in once the background service is running.",
                         "table": False, "check": "true", "add": "true"}, shown
        driver.screenshot(os.path.join(ARTIFACTS, "frontend-proxies.png"))
        assert driver.execute(SCREEN) == shown, driver.execute(SCREEN)


if __name__ == "__main__":
    sys.exit(run_check(check, ARTIFACTS))
