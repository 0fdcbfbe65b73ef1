"""The real program supervising its daemon from the first status to the stop on
exit, under a virtual X display and driven through WebKit's WebDriver: a copy of
the program in a fixture tree whose runtime/<version> folder holds a signed payload
with the daemon test program as vornd (the resource folder is the executable's own
folder), with a home, a data folder and a daemon port of its own.

- The start: "starting" then "running"; daemon_status and daemon_connection answer.
- daemon_restart: the page's daemon:status listener sees "starting" then "running",
  and the answer is "running" with a new pid.
- change_data_dir to a new folder: the daemon runs on it.
- Closing the window: "daemon stop on exit: Graceful { stopping: 0 }", the daemon
  gone.
- A second run killed with SIGKILL takes its daemon along.

The "exit" checks: an exit request while the start runs the set-up, and while it
waits for the daemon's health, ends the program with status 0 within the exit's
bounds and leaves no set-up or daemon process (by pid); two exit requests with a
daemon that never answers the shutdown cut the stop short. "Vorn desktop exiting"
is the last line of desktop.log every time.

The "events" checks: the page's own framed subscription at start is answered; a
page listener on "daemon:event-frame" sees a run's end ("disconnected"), the next
run's "connecting", its replay, "ready" and a live event, in order, each with
daemon_connection's generation; change_data_dir announces a new context; closing
the window stops the relay before the daemon, whose socket sees its end.

The "data-home-forms" and "data-home-moves" checks: a data folder written with a
trailing, doubled or "." separator or with ".." hosts the daemon in its canonical
form, through VORN_HOME and the data_dir setting, and through change_data_dir
(which saves that form).

usage: supervision_test.py PROGRAM PAYLOAD_TREE DAEMON CLOSE_WINDOW
         [supervision | exit | events | data-home-forms | data-home-moves]
"""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import (Driver, end_group, fresh_environment, free_port, gone, parent_of, read, run_check,  # noqa: E402
                       start_group, wait_for, whole_lines)

PROGRAM, PAYLOAD_TREE, DAEMON, CLOSE_WINDOW = sys.argv[1:5]
CHECKS = sys.argv[5] if len(sys.argv) > 5 else "supervision"
# The exit's bound: the shutdown request's 5 s and the 25 s wait for the daemon's end.
EXIT_BOUND_S = 30
LAST_LINE = "vorn_desktop_lib: Vorn desktop exiting"
TOKEN = "5f1d0c8e2b7a49e6a3c4d5e6f7a8b9c0"

LISTEN = """const done = arguments[arguments.length - 1];
window.__seen = [];
const ipc = window.__VORN_IPC__;
const handler = ipc.transformCallback((e) => window.__seen.push(e.payload));
ipc.invoke("plugin:event|listen", {event: "daemon:status", target: {kind: "Any"}, handler})
  .then(() => done(true), (e) => done(e));"""


class Fixture:
    """The fixture tree, the environment and the files of one test."""

    def __init__(self, root, scenario_members=None):
        self.root = root
        tree = os.path.join(root, "apps", "vorn")
        made = json.loads(subprocess.run([PAYLOAD_TREE, tree, DAEMON], check=True, capture_output=True,
                                         text=True, timeout=60).stdout)
        self.version = made["version"]
        program = os.path.join(tree, "vorn_desktop")
        shutil.copy(PROGRAM, program)
        os.chmod(tree, 0o700)
        # The driver drops the program's output: a wrapper keeps its standard error
        # (exec keeps the program's own executable, and so its resource folder).
        self.stderr = os.path.join(root, "stderr.txt")
        self.program = os.path.join(root, "vorn_desktop.sh")
        with open(self.program, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nexec "%s" "$@" 2>>"%s"\n' % (program, self.stderr))
        os.chmod(self.program, 0o755)
        home = os.path.join(root, "user")
        os.mkdir(home)
        self.settings = os.path.join(home, ".config", "com.vorn.desktop", "settings.json")
        self.data_home = os.path.join(root, "data", "Vorn")
        self.events = os.path.join(root, "events.jsonl")
        self.record = os.path.join(root, "record.jsonl")
        scenario = os.path.join(root, "scenario.json")
        with open(scenario, "w", encoding="utf-8") as f:
            json.dump(dict({"plain": True, "token": TOKEN, "record": self.record}, **(scenario_members or {})), f)
        self.port = free_port()
        self.base_url = "http://127.0.0.1:%d" % self.port
        env = fresh_environment(home)
        del env["VORN_TEST_DAEMON_STOPPED"]
        env.update({"XDG_DATA_HOME": os.path.join(root, "data"), "VORN_TEST_RUNTIME_RELEASE_KEY": made["key"],
                    "VORND_PORT": str(self.port), "VORND_TEST_SCENARIO": scenario,
                    "VORN_TEST_STATUS_EVENTS": self.events})
        self.env = env

    def assert_clean(self):
        assert os.path.exists(self.stderr), "the wrapper did not run"
        errors = read(self.stderr)
        assert "Sanitizer" not in errors and "runtime error" not in errors, errors

    def log(self):
        return read(os.path.join(self.data_home, "logs", "desktop.log"))

    def statuses(self):
        return [json.loads(line) for line in read(self.events).splitlines()]

    def starts(self):
        """The command lines the daemon test program recorded, with their pids."""
        lines = [json.loads(line) for line in whole_lines(self.record)]
        return [line for line in lines if "args" in line]

    def start_of(self, first_arg):
        return next((s for s in self.starts() if s["args"][0] == first_arg), None)

    def run(self):
        """The program started without a driver, with a session bus of its own in a
        process group of its own; the bus runner's process, whose status is the
        program's. The program is the parent of the daemon and set-up children."""
        return start_group([self.program], self.env)

    def processes(self):
        """The pids of live processes that run in this fixture's home: the program,
        the web engine's helpers and the daemon children."""
        mark = ("HOME=" + os.path.join(self.root, "user")).encode() + b"\0"
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    held = mark in f.read() + b"\0"
            except OSError:
                continue
            if held and not gone(int(name)):
                found.append(int(name))
        return found

    def wait_all_ended(self, group=None):
        """Ends what is left of the run's process group (what its session bus
        started), then waits until no process of this fixture is left: the web
        engine's helpers end shortly after the program and may still write below the
        home. Only after the checks of what the program itself left."""
        if group is not None:
            end_group(group)
        wait_for(lambda: not self.processes(), 60, "the end of every process of the run: %r" % self.processes())

    def assert_last_line(self):
        lines = self.log().rstrip("\n").split("\n")
        assert lines[-1].endswith(LAST_LINE), "not the last line:\n" + "\n".join(lines[-12:])
        assert self.log().count(LAST_LINE) == 1, self.log()


def ended(child, seconds=120):
    """The exit status of `child` and the seconds it took from now; its group is
    ended if it outlives `seconds`."""
    began = time.monotonic()
    try:
        code = child.wait(timeout=seconds)
    finally:
        if child.poll() is None:
            end_group(child)
    return code, time.monotonic() - began


def invoke(driver, command, args=None):
    ok, answer = driver.invoke(command, args or {})
    assert ok, "%s failed: %r" % (command, answer)
    return answer


def running(driver):
    status = invoke(driver, "daemon_status")
    return status if status["state"] == "running" else None


@contextlib.contextmanager
def running_program(root, scenario_members=None):
    """The program of a new fixture started by the driver, once its daemon runs:
    (fixture, driver, the running status); the driver closed on leaving."""
    fx = Fixture(root, scenario_members)
    driver = Driver(fx.env)
    try:
        driver.start(fx.program)
        driver.wait_loaded()
        yield fx, driver, wait_for(lambda: running(driver), 120, "the daemon running")
    finally:
        driver.close()
        fx.wait_all_ended()


def supervises_from_start_to_exit():
    with tempfile.TemporaryDirectory() as root, running_program(root) as (fx, driver, first):
        assert first == {"state": "running", "version": fx.version, "base_url": fx.base_url,
                         "pid": first["pid"], "managed": True}, first
        # The events file is written as the event goes out, after the status is stored.
        wait_for(lambda: [s["state"] for s in fx.statuses()][:2] == ["starting", "running"] or None, 60,
                 "the first two status events: %r" % fx.statuses())
        program = parent_of(first["pid"])
        connection = invoke(driver, "daemon_connection")
        assert connection["base_url"] == fx.base_url and connection["connected"] is True, connection
        assert connection["version"] == fx.version, connection

        assert driver.call("POST", "/session/%s/execute/async" % driver.session,
                           {"script": LISTEN, "args": []})["value"] is True
        restarted = invoke(driver, "daemon_restart")
        assert restarted["state"] == "running" and restarted["pid"] != first["pid"], restarted
        assert gone(first["pid"]), "the first daemon still runs"
        seen = [s["state"] for s in driver.execute("return window.__seen")]
        assert seen[-2:] == ["starting", "running"] and "stopped" in seen, seen

        new_home = os.path.join(root, "elsewhere")
        changed = invoke(driver, "change_data_dir", {"newDir": new_home, "moveData": False})
        assert changed["home"]["path"] == new_home, changed
        assert changed["daemon"]["state"] == "running", changed
        moved = running(driver)
        assert moved and moved["pid"] not in (first["pid"], restarted["pid"]), moved
        starts = [json.loads(line)["args"] for line in whole_lines(fx.record) if '"args"' in line]
        assert starts[-1][:2] == ["--home", new_home], starts

        subprocess.run([CLOSE_WINDOW, str(program)], check=True, timeout=60)
        wait_for(lambda: gone(program), 120, "the program's exit")
        assert gone(moved["pid"]), "the daemon outlived the program"
        log = fx.log()
        assert "daemon stop on exit: Graceful { stopping: 0 }" in log, log
        assert log.rstrip("\n").endswith("Vorn desktop exiting"), log
        shutdowns = [line for line in whole_lines(fx.record) if "/v1/daemon/shutdown" in line]
        assert len(shutdowns) == 3, shutdowns  # the restart, the folder change and the exit
        assert all(("Bearer " + TOKEN) in line for line in shutdowns), shutdowns
        fx.assert_clean()


def a_killed_program_takes_its_daemon_along():
    with tempfile.TemporaryDirectory() as root, running_program(root) as (_, _, status):
        os.kill(parent_of(status["pid"]), signal.SIGKILL)
        wait_for(lambda: gone(status["pid"]), 60, "the daemon's end with its program")


def exit_during_the_start():
    """An exit request while the start runs the set-up (which never ends here) and
    while it waits for a daemon whose health check never passes: the start gives up,
    the exit ends in status 0 within its bounds, and the set-up child or the daemon
    child, by pid, is gone."""
    stages = [
        ("the set-up run", {"setup": {"exit": "never"}}, "--runtime-setup",
         "vornd could not be started: the program is exiting", "daemon stop on exit: NotManaged"),
        ("the health wait", {"health_after": "/nonexistent/never-ready"}, "--home",
         "health wait for vornd given up: the program is exiting", "daemon stop on exit: Killed"),
    ]
    for stage, members, first_arg, given_up, outcome in stages:
        with tempfile.TemporaryDirectory() as root:
            fx = Fixture(root, members)
            child = fx.run()
            try:
                started = wait_for(lambda: fx.start_of(first_arg), 120, "the start to reach " + stage)
                assert not gone(started["pid"]), stage
                os.kill(parent_of(started["pid"]), signal.SIGTERM)
                code, took = ended(child)
            finally:
                if child.poll() is None:
                    end_group(child)
            where = "%s: status %r after %.1f s\n%s" % (stage, code, took, fx.log())
            assert code == 0 and took < EXIT_BOUND_S, where
            assert gone(started["pid"]), "%s: pid %d left running" % (stage, started["pid"])
            fx.wait_all_ended(child)
            assert all(gone(s["pid"]) for s in fx.starts()), where
            if first_arg == "--runtime-setup":
                assert fx.start_of("--home") is None, "a daemon started after the exit request: " + where
            log = fx.log()
            assert given_up in log and outcome in log, where
            fx.assert_last_line()
            fx.assert_clean()


def two_exit_requests_with_a_daemon_that_never_answers():
    """A daemon that reads the shutdown request and never answers it: a second exit
    request, sent once the request has reached the daemon or right after the first,
    cuts the stop short; the status is 0, the daemon is gone and the supervisor's
    lines all come before the last line."""
    never = {"routes": [{"method": "POST", "path": "/v1/daemon/shutdown", "no_answer": True}]}
    shutdown_asked = "asking vornd (pid %d) to shut down gracefully"
    variants = [("once the request reached the daemon", True), ("right after the first", False)]
    for name, after_request in variants:
        with tempfile.TemporaryDirectory() as root:
            fx = Fixture(root, never)
            child = fx.run()
            try:
                running_now = wait_for(lambda: next((s for s in fx.statuses() if s["state"] == "running"), None),
                                       120, "the daemon running")
                pid = running_now["pid"]
                program = parent_of(pid)
                os.kill(program, signal.SIGTERM)
                if after_request:
                    wait_for(lambda: "/v1/daemon/shutdown" in read(fx.record), 30, "the shutdown request")
                else:
                    time.sleep(0.001)
                os.kill(program, signal.SIGTERM)
                code, took = ended(child)
            finally:
                if child.poll() is None:
                    end_group(child)
            log = fx.log()
            where = "%s: status %r after %.1f s\n%s" % (name, code, took, log)
            assert code == 0 and took < EXIT_BOUND_S, where
            assert gone(pid), "%s: the daemon outlived the program" % name
            fx.wait_all_ended(child)
            assert "daemon stop on exit: Killed" in log, where
            if after_request:
                assert shutdown_asked % pid in log, where
                assert "graceful shutdown request failed (the program is exiting); falling back to a hard kill" \
                    in log, where
            fx.assert_last_line()
            fx.assert_clean()


LISTEN_FRAMES = LISTEN.replace("daemon:status", "daemon:event-frame").replace("__seen", "__frames")
GENERATION = "9f0c1d2e-3b4a-4c5d-8e6f-708192a3b4c5"


def event_frame(seq, message):
    return json.dumps({"event": {"at": "2024-05-01T10:00:00Z", "level": "info", "message": message,
                                 "type": "daemon.log"}, "generation": GENERATION, "protocol": "vorn-events/v1",
                       "seq": seq, "type": "event"}, separators=(",", ":"), sort_keys=True)


def replay(kind, through):
    frame = {"generation": GENERATION, "protocol": "vorn-events/v1", "through_seq": through, "type": kind}
    if kind == "replay.begin":
        frame.update({"from_seq": 1, "oldest_seq": 1, "reset": "none", "truncated": False})
    return json.dumps(frame, separators=(",", ":"), sort_keys=True)


def shown(payload):
    """A frame payload as "state[/code]" or "frame TYPE[ SEQ]"."""
    if payload["kind"] == "state":
        return payload["state"] + ("/" + payload["code"] if payload["code"] else "")
    frame = payload["frame"]
    return "frame " + frame["type"] + (" %d" % frame["seq"] if "seq" in frame else "")


def events_reach_the_page():
    with tempfile.TemporaryDirectory() as root:
        released = os.path.join(root, "released")
        context = {"protocol": "vorn-events-context/v1", "generation": GENERATION,
                   "principal": {"state": "confirmed_signed_out"}}
        members = {
            "routes": [{"method": "GET", "path": "/v1/events/context", "body": json.dumps(context)}],
            "events": {"connections": [
                [{"hold_until": released}, {"close": 1000}],
                [{"text": replay("replay.begin", 1)}, {"text": event_frame(1, "replayed")},
                 {"text": replay("replay.end", 1)}, {"text": event_frame(2, "live")}],
            ]},
        }
        with running_program(root, members) as (fx, driver, _):
            def upgrades():
                return [line for line in map(json.loads, whole_lines(fx.record))
                        if line.get("path") == "/v1/events" and line.get("method") == "GET"]
            wait_for(lambda: upgrades() or None, 60, "the page's own subscription")
            assert driver.call("POST", "/session/%s/execute/async" % driver.session,
                               {"script": LISTEN_FRAMES, "args": []})["value"] is True
            with open(released, "w", encoding="utf-8"):
                pass
            expected = ["disconnected", "connecting", "frame replay.begin", "frame event 1", "frame replay.end",
                        "ready", "frame event 2"]
            frames = wait_for(lambda: (lambda seen: seen if len(seen) >= len(expected) else None)(
                driver.execute("return window.__frames")), 60, "the frames of two runs")
            assert [shown(f) for f in frames] == expected, frames
            generation = invoke(driver, "daemon_connection")["generation"]
            assert all(f["connection_generation"] == generation for f in frames), (generation, frames)
            assert frames[-1]["frame"]["event"]["message"] == "live", frames
            first_context = frames[0]["context_id"]

            new_home = os.path.join(root, "elsewhere")
            changed = invoke(driver, "change_data_dir", {"newDir": new_home, "moveData": False})
            assert changed["daemon"]["state"] == "running", changed
            resets = wait_for(lambda: [f for f in driver.execute("return window.__frames")
                                       if f["kind"] == "state" and f["state"] == "reset"] or None, 60, "the reset")
            assert len(resets) == 1 and resets[0]["code"] == "events.context_changed", resets
            assert resets[0]["context_revision"] == 1 and resets[0]["context_id"] != first_context, resets
            # The relay reaches the new daemon: its live event arrives in the new view.
            wait_for(lambda: [f for f in driver.execute("return window.__frames")
                              if f["kind"] == "frame" and f["context_id"] == resets[0]["context_id"] and
                              f["frame"].get("seq") == 2] or None, 60, "the new daemon's live event")

            program = parent_of(running(driver)["pid"])
            subprocess.run([CLOSE_WINDOW, str(program)], check=True, timeout=60)
            wait_for(lambda: gone(program), 120, "the program's exit")
            log = fx.log()
            assert "daemon stop on exit: Graceful { stopping: 0 }" in log, log
            assert "daemon event subscription refused" not in log, log
            ends = [json.loads(line) for line in whole_lines(fx.record) if '"SOCKET_END"' in line]
            assert ends and ends[-1]["body"] == "client", ends
            fx.assert_clean()


# Written forms of one folder below the test's root, and the canonical form.
FORMS = [("%s/f1/home/", "%s/f1/home"), ("%s/f2/./home", "%s/f2/home"), ("%s/f3/x//home", "%s/f3/x/home"),
         ("%s/f4/a/../home", "%s/f4/home")]


def data_home_forms():
    """Each written form of the data folder starts the daemon on its canonical form,
    through VORN_HOME and through the data_dir setting."""
    for route in ("VORN_HOME", "setting"):
        for written, canonical in FORMS:
            with tempfile.TemporaryDirectory() as root:
                fx = Fixture(root)
                written, canonical = written % root, canonical % root
                if route == "VORN_HOME":
                    fx.env["VORN_HOME"] = written
                else:
                    os.makedirs(os.path.dirname(fx.settings))
                    with open(fx.settings, "w", encoding="utf-8") as f:
                        json.dump({"data_dir": written}, f)
                fx.data_home = canonical
                child = fx.run()
                try:
                    wait_for(lambda: any(s["state"] == "running" for s in fx.statuses()) or
                             any(s["state"] == "failed" for s in fx.statuses()), 120, "the start's end")
                    where = "%s %r: %r\n%s" % (route, written, fx.statuses(), fx.log())
                    assert [s for s in fx.statuses() if s["state"] in ("running", "failed")][0]["state"] == \
                        "running", where
                    daemon = fx.start_of("--home")
                    assert daemon and daemon["args"][1] == canonical, where
                    assert fx.start_of("--runtime-setup")["args"][4] == canonical, where
                    source = "Env" if route == "VORN_HOME" else "Setting"
                    assert "data folder = %s (%s)" % (canonical, source) in fx.log(), where
                    os.kill(parent_of(daemon["pid"]), signal.SIGTERM)
                    code, _ = ended(child)
                finally:
                    if child.poll() is None:
                        end_group(child)
                assert code == 0, where
                assert gone(daemon["pid"]), where
                fx.assert_last_line()
                fx.wait_all_ended(child)


def data_home_moves():
    """change_data_dir to each written form moves to its canonical folder, starts the
    daemon there and saves that form."""
    with tempfile.TemporaryDirectory() as root, running_program(root) as (fx, driver, _):
        for written, canonical in FORMS:
            written, canonical = written % root, canonical % root
            changed = invoke(driver, "change_data_dir", {"newDir": written, "moveData": False})
            where = "%r: %r" % (written, changed)
            assert changed["home"]["path"] == canonical and changed["home"]["source"] == "setting", where
            assert changed["daemon"]["state"] == "running", where
            assert fx.starts()[-1]["args"][:2] == ["--home", canonical], where
            with open(fx.settings, encoding="utf-8") as f:
                assert json.load(f)["data_dir"] == canonical, where
            assert invoke(driver, "data_dir_info")["path"] == canonical, where


def main():
    checks = {
        "supervision": lambda: (supervises_from_start_to_exit(), a_killed_program_takes_its_daemon_along()),
        "exit": lambda: (exit_during_the_start(), two_exit_requests_with_a_daemon_that_never_answers()),
        "events": events_reach_the_page,
        "data-home-forms": data_home_forms,
        "data-home-moves": data_home_moves,
    }
    return run_check(checks[CHECKS], os.environ.get("VORN_ARTIFACT_DIR", tempfile.gettempdir()))


if __name__ == "__main__":
    sys.exit(main())
