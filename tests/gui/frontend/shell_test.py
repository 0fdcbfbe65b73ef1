"""The product shell in the real program, under a virtual X display and driven by
WebKit's WebDriver, with a fresh home: the sidebar, the daemon's strip, the page and
its title; a legacy engine address mended in place; a screenshot.

usage: shell_test.py PROGRAM ARTIFACT_DIR
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import program_in_fresh_home, run_check, wait_for  # noqa: E402

PROGRAM, ARTIFACTS = sys.argv[1:3]

SHELL = """const nav = document.querySelector('nav[aria-label="Primary"]');
return nav ? {title: document.title, heading: document.querySelector("#main h1")?.textContent ?? null,
              links: [...nav.querySelectorAll("a")].map((a) => a.textContent),
              current: nav.querySelector('[aria-current="page"]')?.textContent ?? null,
              strip: document.querySelector(".shell-content > .daemon-strip .daemon-strip-title")?.textContent ?? null,
              system: document.querySelector(".sidebar-foot")?.innerText ?? null,
              href: location.href} : null;"""

SETTINGS = """return {hash: location.hash, title: document.title, history: history.length,
                 dialog: document.querySelector("dialog[open] .dialog-title")?.textContent ?? null};"""


def check():
    with program_in_fresh_home(PROGRAM) as driver:
        shell = wait_for(lambda: driver.execute(SHELL), 60, "the product shell")
        assert shell["title"] == "Profiles - Vorn" and shell["heading"] == "Profiles", shell
        assert shell["links"] == ["Profiles", "Proxies", "Automation", "Extensions", "Sync", "Team", "Trash",
                                  "Settings"], shell
        assert shell["current"] == "Profiles" and shell["href"] == "vorn://localhost/index.html", shell
        # No daemon is supervised here: the strip and the status row say so.
        assert shell["strip"] == "Vorn's background service is not running", shell
        assert shell["system"].startswith("Background service is off"), shell
        driver.screenshot(os.path.join(ARTIFACTS, "frontend-shell.png"))

        before = driver.execute("location.hash = '#/proxies'; return history.length;")
        wait_for(lambda: driver.execute(SHELL)["heading"] == "Proxies", 20, "the proxies page")
        driver.execute("location.hash = '#engine';")
        settings = wait_for(lambda: (lambda s: s if s["dialog"] else None)(driver.execute(SETTINGS)), 20,
                            "the settings dialog")
        # The old address gave way to its own one in place of its history entry.
        assert settings == {"hash": "#/settings/engine", "title": "Settings - Vorn", "history": before + 1,
                            "dialog": "Settings"}, settings


if __name__ == "__main__":
    sys.exit(run_check(check, ARTIFACTS))
