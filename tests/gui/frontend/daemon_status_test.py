"""The daemon's status in the real program, under a virtual X display and driven by
WebKit's WebDriver, with a fresh home and no daemon supervised: the strip and the
status row say the background service is not running; the strip's Restart runs the
host's restart, whose start finds no runtime payload beside a program in a build
tree, and the strip then says the installation is incomplete; a screenshot.

usage: daemon_status_test.py PROGRAM ARTIFACT_DIR
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import program_in_fresh_home, wait_for  # noqa: E402

PROGRAM, ARTIFACTS = sys.argv[1:3]

STRIP = """const strip = document.querySelector(".daemon-strip");
return strip ? {title: strip.querySelector(".daemon-strip-title")?.textContent,
                body: strip.querySelector(".daemon-strip-body")?.textContent,
                buttons: [...strip.querySelectorAll("button")].map((b) => b.textContent),
                error: strip.querySelector(".daemon-strip-error")?.textContent ?? null,
                row: document.querySelector(".system-row-text")?.textContent ?? null} : null;"""

RESTART = """document.querySelector(".daemon-strip button").click();"""


def main():
    if not os.environ.get("DISPLAY"):
        print("needs an X display (the test command runs under xvfb-run)")
        return 1
    os.makedirs(ARTIFACTS, exist_ok=True)
    with program_in_fresh_home(PROGRAM) as driver:
        strip = wait_for(lambda: driver.execute(STRIP), 60, "the daemon's strip")
        assert strip == {"title": "Vorn's background service is not running",
                         "body": "Profiles and proxies won't work until it's back.",
                         "buttons": ["Restart"], "error": None, "row": "Background service is off"}, strip
        driver.execute(RESTART)
        incomplete = wait_for(lambda: (lambda s: s if s and s["title"] != strip["title"] else None)(
            driver.execute(STRIP)), 60, "the strip after the restart")
        assert {k: incomplete[k] for k in ("title", "body", "buttons", "error")} == {
            "title": "Vorn's installation is incomplete",
            "body": "Files the background service needs are missing. Reinstall Vorn to restore them.",
            "buttons": ["ReinstallOpens in your browser", "Copy diagnostics"], "error": None}, incomplete
        driver.screenshot(os.path.join(ARTIFACTS, "frontend-daemon-status.png"))
        # The picture shows what was checked.
        assert driver.execute(STRIP) == incomplete, driver.execute(STRIP)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
