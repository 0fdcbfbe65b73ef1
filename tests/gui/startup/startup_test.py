"""The desktop program as a user starts it, under a virtual X display: it opens its
window with the embedded page, logs its start-up to desktop.log in the data home,
and exits in order on a window close and on SIGTERM.

usage: startup_test.py PROGRAM CLOSE_HELPER SCENARIO   (SCENARIO: sigterm | close | first-load)
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

PROGRAM, CLOSE_HELPER, SCENARIO = sys.argv[1:4]

START_LINES = [
    "vorn_desktop_lib: Vorn desktop 0.3.21 (production) starting; log file ",
    "vorn_desktop_lib: settings file = ",
    "vorn_desktop_lib: data folder = ",
    "vorn_desktop_lib: device store = ",
]
EXIT_LINES = [
    "vorn_desktop_lib: exit requested; stopping the managed daemon first",
    "vorn_desktop_lib: daemon stop on exit: NotManaged",
    "vorn_desktop_lib: Vorn desktop exiting",
]


def environment(home):
    env = {k: v for k, v in os.environ.items()
           if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "VORN_HOME")}
    env["HOME"] = home
    # GTK and WebKit keep caches that outlive the process; they are not ours to report.
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    return env


def log_path(home):
    return os.path.join(home, ".local", "share", "Vorn", "logs", "desktop.log")


def read_log(home):
    try:
        with open(log_path(home), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(predicate, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def assert_in_order(text, expected):
    position = 0
    for line in expected:
        found = text.find(line, position)
        assert found >= 0, "missing or out of order: %r\nlog:\n%s" % (line, text)
        position = found + len(line)


def run_and_stop(stop):
    with tempfile.TemporaryDirectory() as home:
        child = subprocess.Popen([PROGRAM], env=environment(home),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            wait_for(lambda: START_LINES[-1] in read_log(home), 60, "the start-up lines")
            time.sleep(1.0)  # the window is mapped by now
            stop(child)
            code = child.wait(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
        output = child.stdout.read().decode(errors="replace")
        text = read_log(home)
        assert code == 0, "exit status %d\n%s\n%s" % (code, text, output)
        assert_in_order(text, START_LINES + EXIT_LINES)
        mode = os.stat(os.path.dirname(log_path(home))).st_mode & 0o777
        assert mode == 0o700, "logs folder mode %o" % mode


def sigterm(child):
    child.send_signal(signal.SIGTERM)


def close_window(child):
    subprocess.run([CLOSE_HELPER, str(child.pid)], check=True)


def first_load():
    """Time from the program's start to the page's load event, through WebDriver."""
    with tempfile.TemporaryDirectory() as home:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=environment(home),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        base = "http://127.0.0.1:%d" % port

        def call(method, path, body=None, timeout=60):
            data = None if body is None else json.dumps(body).encode()
            request = urllib.request.Request(base + path, data=data, method=method,
                                             headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}")

        try:
            def ready():
                try:
                    return call("GET", "/status", timeout=2)["value"]["ready"]
                except OSError:
                    return False
            wait_for(ready, 20, "the driver")
            started = time.monotonic()
            session = call("POST", "/session", {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": PROGRAM, "args": ["--automation"]}}}})
            session = session["value"]["sessionId"]
            script = {"script": "return [document.readyState, document.title, location.href]", "args": []}
            state = None

            def loaded():
                nonlocal state
                state = call("POST", "/session/%s/execute/sync" % session, script)["value"]
                return state[0] == "complete"
            wait_for(loaded, 60, "the page's load event")
            elapsed_ms = (time.monotonic() - started) * 1000
            assert state[2] == "vorn://localhost/index.html", state
            print("first load of %s (%s) %.0f ms after the program was started" % (state[2], state[1], elapsed_ms))
            try:
                call("DELETE", "/session/%s" % session)
            except OSError:
                pass  # the program may already be gone with its window
        finally:
            driver.terminate()
            driver.wait(timeout=30)


def main():
    if not os.environ.get("DISPLAY"):
        print("needs an X display (the test command runs under xvfb-run)")
        return 1
    if SCENARIO == "sigterm":
        run_and_stop(sigterm)
    elif SCENARIO == "close":
        run_and_stop(close_window)
    elif SCENARIO == "first-load":
        first_load()
    else:
        raise SystemExit("unknown scenario " + SCENARIO)
    print("ok: " + SCENARIO)
    return 0


if __name__ == "__main__":
    sys.exit(main())
