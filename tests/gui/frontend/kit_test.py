"""The kit in the real program, under a virtual X display and driven by WebKit's
WebDriver, with a fresh home: the notifications region is part of the page, and the
webview offers what the kit relies on (modal dialogs, the clipboard both ways, resize
observers, visible-focus matching); a screenshot.

usage: kit_test.py PROGRAM ARTIFACT_DIR
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import program_in_fresh_home, run_check, wait_for  # noqa: E402

PROGRAM, ARTIFACTS = sys.argv[1:3]

REGION = """const region = document.querySelector("section.toast-region");
return region ? {label: region.getAttribute("aria-label"), inRoot: document.getElementById("root") !== null,
                 topLayer: region.matches(":popover-open")} : null;"""

FACILITIES = """return {
  showModal: typeof HTMLDialogElement.prototype.showModal,
  writeText: typeof navigator.clipboard?.writeText,
  readText: typeof navigator.clipboard?.readText,
  resizeObserver: typeof ResizeObserver,
  focusVisible: CSS.supports("selector(:focus-visible)"),
  popover: typeof HTMLElement.prototype.showPopover,
};"""

ROUND_TRIP = """return navigator.clipboard.writeText(arguments[0]).then(() => navigator.clipboard.readText());"""


def check():
    with program_in_fresh_home(PROGRAM) as driver:
        region = wait_for(lambda: driver.execute(REGION), 60, "the notifications region")
        assert region == {"label": "Notifications", "inRoot": True, "topLayer": True}, region
        facilities = driver.execute(FACILITIES)
        assert facilities == {"showModal": "function", "writeText": "function", "readText": "function",
                              "resizeObserver": "function", "focusVisible": True, "popover": "function"}, facilities
        copied = driver.execute(ROUND_TRIP, "vorn kit clipboard check")
        assert copied == "vorn kit clipboard check", copied
        driver.screenshot(os.path.join(ARTIFACTS, "frontend-kit.png"))


if __name__ == "__main__":
    sys.exit(run_check(check, ARTIFACTS))
