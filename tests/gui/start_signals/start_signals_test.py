"""SIGTERM and SIGINT at every moment of the start, from the program's exec until its
page has loaded, under the virtual X display: every run ends with status 0 within
the exit's bounds, leaves no process of its own running, keeps settings.json as it
was, and where a log file exists its last line is "Vorn desktop exiting". The web
engine's processes, and with the stand-in daemon the daemon child, start with
neither signal blocked nor ignored.

- shipped: the program as the run command builds it (no test seams); with no
  runtime payload beside it, its daemon start fails at once.
- supervised: the test build in a fixture tree whose runtime/<version> folder holds a
  signed payload with the daemon test program as vornd (the supervision tests'
  layout), which it starts and supervises.

The moments: the exec itself (the program is started with both signals held, as a
launcher hands a signal sent at once over: before a program's first line nothing can
catch one), the moment the program holds them itself (its main thread's SigBlk),
fixed delays after that moment (the sanitized build's loader alone can take seconds
on a loaded machine, which would put every delay from the exec at one place), log
lines, the window's first map, the daemon's children and status, and the page's own
title.

usage: start_signals_test.py shipped PROGRAM WINDOW_STATE
       start_signals_test.py supervised PROGRAM WINDOW_STATE PAYLOAD_TREE DAEMON
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import end_group, free_port, gone, json_lines, wait_for  # noqa: E402

MODE, PROGRAM, WINDOW_STATE = sys.argv[1:4]
PAYLOAD_TREE, DAEMON = (sys.argv[4:6] + [None, None])[:2]
# The exit's bound: the shutdown request's 5 s and the 25 s wait for the daemon's end.
EXIT_BOUND_S = 30
# Room for a start under the sanitizers on a loaded machine.
START_BOUND_S = 120
LAST_LINE = "vorn_desktop_lib: Vorn desktop exiting"
SETTINGS = '{\n  "theme": "dark"\n}\n'
HELD = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1))
DELAYS_MS = [25, 50, 100, 150, 200, 300, 400, 600, 800, 1200, 1600, 2400, 3600]
COMMON = [("exec",), ("hold",)] + [("after", ms) for ms in DELAYS_MS]
MOMENTS = {
    "shipped": COMMON + [("log", "vorn_desktop_lib: Vorn desktop 0.3.21 (production) starting; log file "),
                         ("log", "vorn_desktop_lib: data folder = "), ("log", "vorn_desktop_lib: device store = "),
                         ("window", "mapped"), ("window", "titled")],
    "supervised": COMMON + [("spawn", "--runtime-setup"), ("spawn", "--home"), ("status", "running"),
                            ("window", "mapped"), ("window", "titled")],
}
INTERRUPTS = {
    "shipped": [("exec",), ("hold",), ("window", "mapped"), ("window", "titled")],
    "supervised": [("exec",), ("hold",), ("spawn", "--home"), ("window", "titled")],
}


def read(path):
    """The file's text; None when it is missing (or its process has gone meanwhile)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None


def status_field(pid, name):
    """A hexadecimal mask of /proc/PID/status; None once the process is gone."""
    text = read("/proc/%d/status" % pid) or ""
    for line in text.splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1], 16)
    return None


def children_of(pid):
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = read("/proc/%s/stat" % name)
            if stat and int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(name))
    return found


def assert_signals_free(pid, what):
    """Neither signal ignored, nor blocked in the process's main thread once it is
    settled: a program may block every signal for a moment while it starts a thread
    (Boost.Asio does) and then puts back the mask it was started with."""
    deadline = time.monotonic() + 10
    while True:
        blocked, ignored = status_field(pid, "SigBlk"), status_field(pid, "SigIgn")
        assert blocked is not None, "%s (pid %d) is gone" % (what, pid)
        assert ignored & HELD == 0, "%s (pid %d) starts with SigIgn %x" % (what, pid, ignored)
        if blocked & HELD == 0:
            return
        assert time.monotonic() < deadline, "%s (pid %d) keeps SigBlk %x" % (what, pid, blocked)
        time.sleep(0.001)


class Session:
    """A session bus of the test's own for every run: the program must not start one
    (an autolaunched bus would outlive it)."""

    def __enter__(self):
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                    start_new_session=True)
        self.address = self.bus.stdout.readline().strip()
        assert self.address, "no session bus"
        return self

    def __exit__(self, *_):
        end_group(self.bus)


class Run:
    """One start of the program in a home, data folder and daemon port of its own."""

    def __init__(self, root, tree, bus):
        os.mkdir(root)
        self.root = root
        self.home = os.path.join(root, "user")
        self.settings = os.path.join(self.home, ".config", "com.vorn.desktop", "settings.json")
        os.makedirs(os.path.dirname(self.settings))
        with open(self.settings, "w", encoding="utf-8") as f:
            f.write(SETTINGS)
        self.output = os.path.join(root, "output.txt")
        self.record = os.path.join(root, "record.jsonl")
        self.events = os.path.join(root, "events.jsonl")
        self.data_home = os.path.join(self.home, ".local", "share", "Vorn")
        env = {k: v for k, v in os.environ.items()
               if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "VORN_HOME", "VORND_PORT")
               and not k.startswith("VORN_TEST_")}
        env.update({"HOME": self.home, "DBUS_SESSION_BUS_ADDRESS": bus.address})
        self.program = PROGRAM
        if tree is not None:
            scenario = os.path.join(root, "scenario.json")
            # The stand-in leaves its signals as it found them (it would block SIGTERM
            # for a thread of its own): its status shows what the program handed it.
            with open(scenario, "w", encoding="utf-8") as f:
                json.dump({"plain": True, "record": self.record, "sigterm_kills": True}, f)
            self.data_home = os.path.join(root, "data", "Vorn")
            env.update({"XDG_DATA_HOME": os.path.join(root, "data"), "VORN_TEST_RUNTIME_RELEASE_KEY": tree["key"],
                        "VORND_PORT": str(free_port()), "VORND_TEST_SCENARIO": scenario,
                        "VORN_TEST_STATUS_EVENTS": self.events, "ASAN_OPTIONS": "detect_leaks=0"})
            self.program = tree["program"]
        self.env = env
        self.child = None

    def log_file(self):
        return os.path.join(self.data_home, "logs", "desktop.log")

    def log(self):
        return read(self.log_file())

    def starts(self):
        return [line for line in json_lines(self.record) if "args" in line]

    def start(self, held):
        def hold():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
        with open(self.output, "wb") as out:
            self.child = subprocess.Popen([self.program], env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                          preexec_fn=hold if held else None)
        return time.monotonic()

    def until(self, predicate, what, pause=0.002):
        """Polls `predicate` until it holds; fails when the program ends first."""
        deadline = time.monotonic() + START_BOUND_S
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            if self.child.poll() is not None:
                raise AssertionError("the program ended (%r) before %s\n%s" % (self.child.returncode, what,
                                                                               read(self.output)))
            time.sleep(pause)
        raise AssertionError("timed out waiting for " + what)

    def held_by_program(self):
        """The program's own code runs: its main thread holds both signals (its first
        line), or it has opened its log, which it does while it still holds them."""
        return self.until(lambda: (status_field(self.child.pid, "SigBlk") or 0) & HELD == HELD or
                          os.path.exists(self.log_file()), "the program's own hold", pause=0.0005)

    def processes(self):
        """The live processes that run in this home: the program, the web engine's and
        the daemon's."""
        mark = ("HOME=" + self.home).encode()
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit() or gone(int(name)):
                continue
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    held = mark in f.read().split(b"\0")
            except OSError:
                continue
            if held:
                found.append("%s %s" % (name, (read("/proc/%s/comm" % name) or "").strip()))
        return found


def reach(run, moment):
    """Waits for `moment` of the run's start; checks the children it names."""
    kind = moment[0]
    if kind == "hold":
        run.held_by_program()
    elif kind == "after":
        run.held_by_program()
        time.sleep(moment[1] / 1000)
    elif kind == "log":
        run.until(lambda: moment[1] in (run.log() or ""), "the log line %r" % moment[1])
    elif kind == "spawn":
        started = run.until(lambda: next((s for s in run.starts() if s["args"][0] == moment[1]), None),
                            "the %s child" % moment[1])
        if moment[1] == "--home":
            assert_signals_free(started["pid"], "the daemon child")
    elif kind == "status":
        run.until(lambda: any(line["state"] == moment[1] for line in json_lines(run.events)),
                  "the status " + moment[1])
    elif kind == "window":
        waited = subprocess.run([WINDOW_STATE, str(run.child.pid), moment[1], str(START_BOUND_S)])
        assert waited.returncode == 0, "no %s window\n%s" % (moment[1], read(run.output))
        if moment[1] == "titled":
            engine = {}
            for pid in children_of(run.child.pid):
                engine.setdefault((read("/proc/%d/comm" % pid) or "").strip(), []).append(pid)
            # The kernel keeps 15 bytes of a process name.
            for name in ("WebKitWebProcess"[:15], "WebKitNetworkProcess"[:15]):
                assert engine.get(name), "no %s among %r" % (name, sorted(engine))
                for pid in engine[name]:
                    assert_signals_free(pid, name)


def check_point(root, tree, bus, signum, moment):
    run = Run(root, tree, bus)
    where = "%s at %r" % (signal.Signals(signum).name, moment)
    began = run.start(held=moment[0] == "exec")
    try:
        reach(run, moment)
        os.kill(run.child.pid, signum)
        sent = time.monotonic()
        code = run.child.wait(timeout=EXIT_BOUND_S + 30)
        took = time.monotonic() - sent
    finally:
        if run.child.poll() is None:
            run.child.kill()
            run.child.wait()
    output, log = read(run.output), run.log()
    details = "%s: status %r after %.1f s\nlog:\n%s\noutput:\n%s" % (where, code, took, log, output)
    assert code == 0 and took < EXIT_BOUND_S, details
    assert "Sanitizer" not in output and "runtime error" not in output, details
    if log is not None:
        assert log.rstrip("\n").split("\n")[-1].endswith(LAST_LINE), details
        assert log.count(LAST_LINE) == 1, details
    if moment[0] == "exec":
        # A signal held since the exec ends the start before its set-up step.
        assert log is not None and "starting; log file" not in log and not run.starts(), details
    wait_for(lambda: not run.processes(), 60, "the end of the run's processes: %r (%s)" % (run.processes(), where))
    reap_orphans(bus)
    assert read(run.settings) == SETTINGS, "%s: settings.json now %r" % (where, read(run.settings))
    print("%s: status 0, %.2f s after the signal, %.2f s after the exec" % (where, took, sent - began), flush=True)
    shutil.rmtree(root)


def reap_orphans(bus):
    """Reaps the run's helpers that ended as this process's adopted children (the
    driver module makes it their subreaper)."""
    for pid in children_of(os.getpid()):
        if pid != bus.bus.pid and gone(pid):
            os.waitpid(pid, os.WNOHANG)


def supervised_tree(root):
    """The fixture tree with the signed payload and a copy of the program."""
    tree = os.path.join(root, "apps", "vorn")
    made = json.loads(subprocess.run([PAYLOAD_TREE, tree, DAEMON], check=True, capture_output=True, text=True,
                                     timeout=60).stdout)
    program = os.path.join(tree, "vorn_desktop")
    shutil.copy(PROGRAM, program)
    os.chmod(tree, 0o700)
    return {"key": made["key"], "program": program}


def main():
    if not os.environ.get("DISPLAY"):
        print("needs an X display (the test command runs under xvfb-run)")
        return 1
    if not os.path.isfile(PROGRAM):
        print("%s is missing: build the shipped configuration first (scripts/test does)" % PROGRAM)
        return 1
    with tempfile.TemporaryDirectory() as root, Session() as bus:
        tree = supervised_tree(root) if MODE == "supervised" else None
        points = [(signal.SIGTERM, m) for m in MOMENTS[MODE]] + [(signal.SIGINT, m) for m in INTERRUPTS[MODE]]
        for number, (signum, moment) in enumerate(points):
            check_point(os.path.join(root, "run%d" % number), tree, bus, signum, moment)
    print("ok: %d points" % len(points))
    return 0


if __name__ == "__main__":
    sys.exit(main())
