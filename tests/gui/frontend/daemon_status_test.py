"""The daemon's status in the real program, under a virtual X display and driven by
WebKit's WebDriver, with a fresh home and no daemon supervised: the strip and the
status row say the background service is not running, and a restart that the host
refuses says so under the strip's body; a screenshot.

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
        failed = wait_for(lambda: (lambda s: s if s and s["error"] else None)(driver.execute(STRIP)), 30,
                          "the restart's failure under the strip")
        assert failed["error"] == "Restart failed. Try again.", failed
        assert failed["buttons"] == ["Restart"], failed
        driver.screenshot(os.path.join(ARTIFACTS, "frontend-daemon-status.png"))
        # The picture shows what was checked.
        assert driver.execute(STRIP) == failed, driver.execute(STRIP)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
