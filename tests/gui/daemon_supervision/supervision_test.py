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

usage: supervision_test.py PROGRAM PAYLOAD_TREE DAEMON CLOSE_WINDOW
"""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import Driver, fresh_environment, free_port, gone, parent_of, run_check, wait_for  # noqa: E402

PROGRAM, PAYLOAD_TREE, DAEMON, CLOSE_WINDOW = sys.argv[1:5]
TOKEN = "5f1d0c8e2b7a49e6a3c4d5e6f7a8b9c0"

LISTEN = """const done = arguments[arguments.length - 1];
window.__seen = [];
const ipc = window.__VORN_IPC__;
const handler = ipc.transformCallback((e) => window.__seen.push(e.payload));
ipc.invoke("plugin:event|listen", {event: "daemon:status", target: {kind: "Any"}, handler})
  .then(() => done(true), (e) => done(e));"""


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Fixture:
    """The fixture tree, the environment and the files of one test."""

    def __init__(self, root):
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
        self.data_home = os.path.join(root, "data", "Vorn")
        self.events = os.path.join(root, "events.jsonl")
        self.record = os.path.join(root, "record.jsonl")
        scenario = os.path.join(root, "scenario.json")
        with open(scenario, "w", encoding="utf-8") as f:
            json.dump({"plain": True, "token": TOKEN, "record": self.record}, f)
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


def invoke(driver, command, args=None):
    ok, answer = driver.invoke(command, args or {})
    assert ok, "%s failed: %r" % (command, answer)
    return answer


def running(driver):
    status = invoke(driver, "daemon_status")
    return status if status["state"] == "running" else None


@contextlib.contextmanager
def running_program(root):
    """The program of a new fixture started by the driver, once its daemon runs:
    (fixture, driver, the running status); the driver closed on leaving."""
    fx = Fixture(root)
    driver = Driver(fx.env)
    try:
        driver.start(fx.program)
        driver.wait_loaded()
        yield fx, driver, wait_for(lambda: running(driver), 120, "the daemon running")
    finally:
        driver.close()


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
        starts = [json.loads(line)["args"] for line in read(fx.record).splitlines() if '"args"' in line]
        assert starts[-1][:2] == ["--home", new_home], starts

        subprocess.run([CLOSE_WINDOW, str(program)], check=True, timeout=60)
        wait_for(lambda: gone(program), 120, "the program's exit")
        assert gone(moved["pid"]), "the daemon outlived the program"
        log = fx.log()
        assert "daemon stop on exit: Graceful { stopping: 0 }" in log, log
        assert log.rstrip("\n").endswith("Vorn desktop exiting"), log
        shutdowns = [line for line in read(fx.record).splitlines() if "/v1/daemon/shutdown" in line]
        assert len(shutdowns) == 3, shutdowns  # the restart, the folder change and the exit
        assert all(("Bearer " + TOKEN) in line for line in shutdowns), shutdowns
        fx.assert_clean()


def a_killed_program_takes_its_daemon_along():
    with tempfile.TemporaryDirectory() as root, running_program(root) as (_, _, status):
        os.kill(parent_of(status["pid"]), signal.SIGKILL)
        wait_for(lambda: gone(status["pid"]), 60, "the daemon's end with its program")


def main():
    return run_check(lambda: (supervises_from_start_to_exit(), a_killed_program_takes_its_daemon_along()),
                     os.environ.get("VORN_ARTIFACT_DIR", tempfile.gettempdir()))


if __name__ == "__main__":
    sys.exit(main())
