"""scripts/demo driven as a person runs it after the test build (its build step left
out: the build folder is this test's own), under a virtual X display through WebKit's
WebDriver, with a state folder, a home and a daemon port of its own: within 30 s of
the start the window's host reports the background service running, the payload's
stand-in daemon, and the page shows it so (the shell, with neither the daemon's strip
nor its status row), its health check relayed by the host, and lists the twelve
profiles of the screens' seed (tests/gui/screens/seed.json); closing the window stops
the stand-in daemon and ends the program, the log's last line "Vorn desktop exiting".

usage: demo_test.py DEMO_SCRIPT BUILD_DIR CLOSE_WINDOW ARTIFACT_DIR
"""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import Driver, fresh_environment, free_port, gone, parent_of, run_check, wait_for  # noqa: E402

DEMO, BUILD, CLOSE_WINDOW, ARTIFACTS = sys.argv[1:5]

SHOWN = """const shell = document.querySelector(".shell");
return {shell: shell !== null, strip: document.querySelector(".daemon-strip")?.innerText ?? null,
        row: document.querySelector(".system-area .system-row")?.innerText ?? null};"""


CONNECTED = {"shell": True, "strip": None, "row": None}
ROWS = """return [...document.querySelectorAll(".profile-table tbody tr[data-id] .row-name")].map((r) => r.textContent);"""
with open(os.path.join(os.path.dirname(__file__), "..", "screens", "seed.json"), encoding="utf-8") as seed:
    SEED_NAMES = sorted(item["profile"]["name"] for item in json.load(seed)["profiles"])


def shown_running(driver, seen):
    seen[1:] = [driver.execute(SHOWN)]
    return seen[1] == CONNECTED


def check():
    with tempfile.TemporaryDirectory() as root:
        home = os.path.join(root, "user")
        os.mkdir(home)
        env = fresh_environment(home)
        env.update({"XDG_STATE_HOME": os.path.join(root, "state"), "VORN_DEMO_BUILD": BUILD,
                    "VORND_PORT": str(free_port())})
        # The driver starts a program with its own arguments: the demo passes them on.
        wrapper = os.path.join(root, "demo.sh")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nexec bash "%s" --no-build "$@" 2>>"%s"\n' % (DEMO, os.path.join(root, "stderr.txt")))
        os.chmod(wrapper, 0o755)
        state = os.path.join(root, "state", "vorn-demo")

        driver = Driver(env)
        try:
            started = driver.start(wrapper)

            seen = []

            def running():
                ok, status = driver.invoke("daemon_status", {})
                seen[:] = [status, driver.execute(SHOWN)]
                return status if ok and status["state"] == "running" else None
            try:
                status = wait_for(running, 30, "the service running")
                # The page calls the service running once its own health check passes,
                # which goes through the host's daemon API relay.
                wait_for(lambda: shown_running(driver, seen), 30 - (time.time() - started), "the page")
                driver.execute("location.hash = '#/profiles';")
                wait_for(lambda: sorted(driver.execute(ROWS)) == SEED_NAMES, 30 - (time.time() - started),
                         "the seed's profiles")
            except AssertionError:
                driver.screenshot(os.path.join(ARTIFACTS, "demo-running.png"))
                raise AssertionError("not shown running with the seed's profiles within 30 s: %r %r" %
                                     (seen, driver.execute(ROWS))) from None
            print("running %.1f s after the demo's start" % (time.time() - started))
            assert status["managed"] is True, status
            daemon = status["pid"]
            vornd = os.path.realpath("/proc/%d/exe" % daemon)
            assert vornd.startswith(os.path.join(state, "app", "runtime") + os.sep), vornd
            driver.screenshot(os.path.join(ARTIFACTS, "demo-running.png"))

            program = parent_of(daemon)
            subprocess.run([CLOSE_WINDOW, str(program)], check=True, timeout=60)
            wait_for(lambda: gone(program), 60, "the program's exit")
            assert gone(daemon), "the stand-in daemon outlived the program"
        finally:
            driver.close()
        with open(os.path.join(state, "data", "logs", "desktop.log"), encoding="utf-8") as f:
            log = f.read()
        assert "daemon stop on exit: Graceful" in log, log
        assert log.rstrip("\n").endswith("Vorn desktop exiting"), log
        with open(os.path.join(root, "stderr.txt"), encoding="utf-8", errors="replace") as f:
            errors = f.read()
        assert "Sanitizer" not in errors and "runtime error" not in errors, errors


if __name__ == "__main__":
    sys.exit(run_check(check, ARTIFACTS))
