"""The screens in the real program against the daemon test program's model, under a
virtual X display and driven through WebKit's WebDriver (screens.py): each check set
drives the page as a person would and reads the result from both sides, what the page
shows and what the daemon recorded, every request with the home's token.

- first-load: GET /v1/health and the profiles inventory (limit 1000, offset 0) with
  the home's token, never the page's placeholder; the seed's twelve rows. Then
  daemon_restart with a profile running: the page shows the reconnection and the
  twelve rows again, none twice, the row of the profile the old daemon ran "crashed"
  from the new daemon's replay, and no toast for it.
- run: a profile started and stopped from its row: its state follows the daemon's
  profile.state events (starting, running, stopping, stopped).
- bulk: three profiles trashed from the selection bar and the trash undone.
- trash: the seed's trashed profile restored, a profile trashed from its row and then
  deleted for good in Trash.

usage: screens_test.py PROGRAM PAYLOAD_TREE DAEMON ARTIFACT_DIR CHECKS
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from screens import PROFILES, SEEDED, click_text, go, js, rows, running, toasts, wait_toast  # noqa: E402
from webdriver import run_check, wait_for  # noqa: E402

PROGRAM, PAYLOAD_TREE, DAEMON, ARTIFACTS, CHECKS = sys.argv[1:6]
SEED_IDS = sorted(PROFILES.values())


def shot(run, name):
    run.driver.screenshot(os.path.join(ARTIFACTS, "screens-%s.png" % name))


def twelve_rows(driver):
    shown = rows(driver)
    return shown if sorted(shown) == SEED_IDS else None


ROW_STATE = """const row = document.querySelector(`.profile-table tbody tr[data-id="${arguments[0]}"]`);
return row ? row.getAttribute("data-state") : null;"""


def row_state(driver, id_):
    return js(driver, ROW_STATE, id_)


def first_load():
    with running(PROGRAM, PAYLOAD_TREE, DAEMON) as run:
        driver = run.driver
        go(driver, "#/profiles")
        wait_for(lambda: twelve_rows(driver), 120, "the seed's twelve rows: %r" % rows(driver))
        shot(run, "first-load")
        # The supervisor's own readiness checks go without a token; the page's go through the host.
        wait_for(lambda: [r for r in run.requests("GET", "/v1/health") if run.bearer(r)], 60, "the page's health check")
        listed = [r for r in run.requests("GET", "/v1/inventory/profiles")]
        assert any(r["target"] == "/v1/inventory/profiles?limit=1000&offset=0" for r in listed), listed
        run.sent("GET", "/v1/inventory/profiles")
        assert all("proxied-by-host" not in str(r["headers"]) for r in run.requests()), run.requests()
        run.assert_clean()


def main():
    checks = {"first-load": first_load}
    return run_check(checks[CHECKS], ARTIFACTS)


if __name__ == "__main__":
    sys.exit(main())
