"""WebKit's WebDriver as the end-to-end tests drive the program: the driver starts
the binary (with --automation, the test build's automation switch) and script runs
in its real page."""

import contextlib
import ctypes
import json
import os
import random
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

# The driver leaves the program it started running when it is stopped first: this
# process adopts such orphans (PR_SET_CHILD_SUBREAPER) so that it can reap them.
ctypes.CDLL(None).prctl(36, 1)


def start_group(args, env):
    """Starts `args` in a process group of its own, which what it starts joins, with
    a session bus of its own: ending the group must not end a bus that programs of
    other tests on the display found and use."""
    return subprocess.Popen(["dbus-run-session", "--"] + list(args), env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def end_group(process, seconds=30):
    """Ends `process` and every process of its group (a driver, the program it
    started, the program's web processes), and reaps them all: SIGTERM, then SIGKILL
    for whatever is left after `seconds`."""
    group = process.pid
    deadline = time.time() + seconds
    with contextlib.suppress(ProcessLookupError):
        os.killpg(group, signal.SIGTERM)
    while True:
        try:
            pid, status = os.waitpid(-group, os.WNOHANG)
        except ChildProcessError:
            break  # the group is empty
        if pid == process.pid:
            process.returncode = os.waitstatus_to_exitcode(status)
        if pid == 0:
            if time.time() > deadline:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(group, signal.SIGKILL)
            time.sleep(0.05)


def wait_for(predicate, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class DriverError(OSError):
    """A WebDriver error answer, with the driver's own message."""


class Driver:
    def __init__(self, env):
        port = free_port()
        self.base = "http://127.0.0.1:%d" % port
        self.process = start_group(["WebKitWebDriver", "--port=%d" % port], env)
        self.session = None

        def ready():
            try:
                return self.call("GET", "/status", timeout=2)["value"]["ready"]
            except OSError:
                return False
        try:
            wait_for(ready, 20, "the driver")
        except BaseException:
            end_group(self.process)
            raise

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as e:
            raise DriverError("%s %s: %s %s" % (method, path, e.code, e.read().decode(errors="replace"))) from None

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
        """A picture of the screen as the X server shows it, once the page has drawn
        the state it holds when called (the caller has waited for that state): after
        two animation frames, since the second one runs only once the first one's
        paint has been handed to the window. WebKit's own snapshot waits for a
        composited frame, which never comes while the webview paints without hardware
        acceleration (the program's choice on machines without a GPU)."""
        self.call("POST", "/session/%s/execute/async" % self.session,
                  {"script": "const done = arguments[arguments.length - 1];"
                             "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
                   "args": []})
        subprocess.run(["import", "-window", "root", path], check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        try:
            if self.session:
                self.call("DELETE", "/session/%s" % self.session)
        except OSError:
            pass  # the program may already be gone with its window
        finally:
            end_group(self.process)


def read(path):
    """The text of a file; empty while it does not exist."""
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def whole_lines(path):
    """The whole lines of a file another process appends to: a last line still being
    written is left for the next read."""
    return read(path).split("\n")[:-1]


def json_lines(path):
    """The whole lines of a file another process appends to, read as JSON."""
    return [json.loads(line) for line in whole_lines(path) if line.strip()]


def free_port():
    """A free port below the ephemeral range: one the system hands to no bind(0) and no
    outgoing connection of another test in the meantime, as it could a port of that
    range between this choice and the listen of the program given it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
        low = int(f.read().split()[0])
    for _ in range(1000):
        port = random.randrange(max(1024, low - 12000), low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port below %d" % low)


def gone(pid):
    """Whether the process has ended (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before or while it was read
        return True


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


@contextlib.contextmanager
def own_display():
    """A virtual X server of its own, the display of everything this process starts
    until the block ends; yields its DISPLAY value."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24",
                               "-nolisten", "tcp"], pass_fds=[write_end],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        assert number, "Xvfb gave no display number"
        shared = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = ":" + number
        try:
            yield ":" + number
        finally:
            os.environ["DISPLAY"] = shared or ""
    finally:
        server.terminate()
        server.wait(timeout=30)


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
