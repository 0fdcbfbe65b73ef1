"""WebKit's WebDriver as the end-to-end tests drive the program: the driver starts
the binary (with --automation, the test build's automation switch) and script runs
in its real page."""

import contextlib
import json
import os
import socket
import subprocess
import tempfile
import time
import urllib.request


def wait_for(predicate, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Driver:
    def __init__(self, env):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.base = "http://127.0.0.1:%d" % port
        self.process = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.session = None

        def ready():
            try:
                return self.call("GET", "/status", timeout=2)["value"]["ready"]
            except OSError:
                return False
        wait_for(ready, 20, "the driver")

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return json.loads(response.read() or b"{}")

    def start(self, binary, args=("--automation",)):
        """Starts the program; returns the wall-clock time just before the request."""
        started = time.time()
        answer = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}})
        self.session = answer["value"]["sessionId"]
        return started

    def execute(self, script, *args):
        return self.call("POST", "/session/%s/execute/sync" % self.session,
                         {"script": script, "args": list(args)})["value"]

    def invoke(self, command, args):
        """The host's answer to one command through the page's bridge: (True, value) or
        (False, error)."""
        script = ("const done = arguments[arguments.length - 1];"
                  "window.__VORN_IPC__.invoke(arguments[0], arguments[1])"
                  ".then(v => done([true, v]), e => done([false, e]));")
        answer = self.call("POST", "/session/%s/execute/async" % self.session,
                           {"script": script, "args": [command, args]})["value"]
        return tuple(answer)

    def wait_loaded(self):
        """Waits for the page's load event; returns [readyState, title, address]."""
        state = None

        def loaded():
            nonlocal state
            state = self.execute("return [document.readyState, document.title, location.href]")
            return state[0] == "complete"
        wait_for(loaded, 60, "the page's load event")
        return state

    def screenshot(self, path):
        """A picture of the screen as the X server shows it. WebKit's own snapshot waits
        for a composited frame, which never comes while the webview paints without
        hardware acceleration (the program's choice on machines without a GPU)."""
        subprocess.run(["import", "-window", "root", path], check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        try:
            if self.session:
                self.call("DELETE", "/session/%s" % self.session)
        except OSError:
            pass  # the program may already be gone with its window
        finally:
            self.process.terminate()
            self.process.wait(timeout=30)


def fresh_environment(home):
    """The environment of a run whose home folder is `home`, with no data or settings
    folder of the caller's."""
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "VORN_HOME")}
    env["HOME"] = home
    env["ASAN_OPTIONS"] = "detect_leaks=0"  # GTK and WebKit keep caches past exit
    env["VORN_TEST_DAEMON_STOPPED"] = "1"  # no daemon is started: the page sees it stopped
    return env


@contextlib.contextmanager
def program_in_fresh_home(program):
    """The driver of `program` started in a fresh home; closed on leaving."""
    with tempfile.TemporaryDirectory() as home:
        driver = Driver(fresh_environment(home))
        try:
            driver.start(program)
            yield driver
        finally:
            driver.close()


def run_check(check, artifacts):
    """Runs `check` under an X display, with the artifact folder made; the exit status."""
    if not os.environ.get("DISPLAY"):
        print("needs an X display (the test command runs under xvfb-run)")
        return 1
    os.makedirs(artifacts, exist_ok=True)
    check()
    print("ok")
    return 0
