"""The browser sign-in's state in the whole program, on a virtual display of its own
(so that no other test's window counts), driven through WebKit's WebDriver with a
fresh home:

- commands: browser_auth_status and browser_auth_cancel answer the idle status.
- unminimize: the hidden main window is shown again after a stored "signed_in"
  status and not after "finishing" (the test build's status feed stores them).

usage: signin_test.py PROGRAM ARTIFACT_DIR SCENARIO
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import Driver, fresh_environment, own_display, run_check, whole_lines, wait_for  # noqa: E402

PROGRAM, ARTIFACTS, SCENARIO = sys.argv[1:4]

# The page's bridge hands the answer over as an object, so its key order is not
# compared here.
IDLE = {"status": "idle", "user_code": None, "verification_uri": None, "expires_at": None, "problem": None,
        "attempt_id": None}


def viewable_windows(display):
    """How many of the program's top-level windows (those with _NET_WM_PID) the
    server shows on `display`."""
    tree = subprocess.run(["xwininfo", "-display", display, "-root", "-children"], check=True,
                          capture_output=True, text=True).stdout
    count = 0
    for line in tree.splitlines():
        words = line.split()
        if not words or not words[0].startswith("0x"):
            continue
        props = subprocess.run(["xprop", "-display", display, "-id", words[0], "_NET_WM_PID"],
                               capture_output=True, text=True).stdout
        shown = subprocess.run(["xwininfo", "-display", display, "-id", words[0]], capture_output=True,
                               text=True).stdout
        count += "_NET_WM_PID(CARDINAL) = " in props and "Map State: IsViewable" in shown
    return count


def commands(driver, display, home):
    for command in ("browser_auth_status", "browser_auth_cancel", "browser_auth_status"):
        ok, answer = driver.invoke(command, {})
        assert ok and answer == IDLE, "%s: %r" % (command, answer)


def unminimize(driver, display, home):
    feed = os.path.join(home, "statuses")
    done = os.path.join(home, "statuses-done")
    wait_for(lambda: viewable_windows(display) == 1, 60, "the main window on the display")
    # Held open for reading and writing, so neither end waits for the other.
    with open(os.open(feed, os.O_RDWR), "w", buffering=1) as statuses:
        def step(word, expected):
            statuses.write(word + "\n")
            wait_for(lambda: len(whole_lines(done)) > step.count, 60, "the program to take " + word)
            line = whole_lines(done)[step.count]
            step.count += 1
            assert line == word + " " + expected, "after %s: %r" % (word, line)
        step.count = 0
        step("hide", "hidden")
        wait_for(lambda: viewable_windows(display) == 0, 60, "the main window hidden")
        step("finishing", "hidden")
        assert viewable_windows(display) == 0, "the main window came back after finishing"
        step("signed_in", "shown")
        wait_for(lambda: viewable_windows(display) == 1, 60, "the main window shown again")


def check():
    scenario = {"commands": commands, "unminimize": unminimize}[SCENARIO]
    with tempfile.TemporaryDirectory() as home, own_display() as display:
        os.mkfifo(os.path.join(home, "statuses"))
        env = fresh_environment(home)
        env["DISPLAY"] = display
        env.pop("XAUTHORITY", None)
        env["VORN_TEST_SIGNIN_STATUSES"] = os.path.join(home, "statuses")
        env["VORN_TEST_SIGNIN_DONE"] = os.path.join(home, "statuses-done")
        driver = Driver(env)
        try:
            driver.start(PROGRAM)
            driver.wait_loaded()
            scenario(driver, display, home)
        finally:
            driver.close()


if __name__ == "__main__":
    sys.exit(run_check(check, ARTIFACTS))
