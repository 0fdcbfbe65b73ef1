"""The desktop program as a user starts it, under a virtual X display: it opens its
window with the embedded page, logs its start-up to desktop.log in the data home,
and exits in order on a window close and on SIGTERM, also on signals in quick
succession. It also starts with a broken settings.json, with a data home it cannot
create, with each saved theme, and without a home folder; and its own commands
answer its page; the team ownership acceptance's save dialog, closed by the window
manager, answers the page as cancelled.

usage: startup_test.py PROGRAM CLOSE_HELPER SCENARIO
  SCENARIO: sigterm | double-sigterm | close | first-load | bad-settings | data-home-refused | theme
            | no-home | shell-commands | acceleration | ownership-dialog
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import Driver, gone, wait_for  # noqa: E402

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
           if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "VORN_HOME", "VORND_PORT")}
    env["HOME"] = home
    # GTK and WebKit keep caches that outlive the process; they are not ours to report.
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    # No daemon start: the status is "stopped" from the set-up step on.
    env["VORN_TEST_DAEMON_STOPPED"] = "1"
    return env


def log_path(home):
    return os.path.join(home, ".local", "share", "Vorn", "logs", "desktop.log")


def read_log(home):
    try:
        with open(log_path(home), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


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


def double_sigterm():
    """Two SIGTERMs 1 ms apart, with the daemon stop taking 2 s (a test build's seam)
    and with no stop at all: status 0 every time, the exit lines in order, "Vorn
    desktop exiting" last, no sanitizer report. A second request while the stop
    runs is not held back; a signal during teardown or a stream of them ends nothing."""
    variants = [
        ("1 ms apart while a 2 s stop runs", "2000", lambda child, home: time.sleep(0.001)),
        ("the second once the first is held back", "2000",
         lambda child, home: wait_for(lambda: EXIT_LINES[0] in read_log(home), 30, "the held exit")),
        ("1 ms apart, then one every 1 ms until the end", None, lambda child, home: time.sleep(0.001)),
    ]
    for name, stop_ms, between in variants:
        with tempfile.TemporaryDirectory() as home:
            env = environment(home)
            if stop_ms:
                env["VORN_TEST_DAEMON_STOP_MS"] = stop_ms
            out_path = os.path.join(home, "output.txt")
            with open(out_path, "wb") as out:
                child = subprocess.Popen([PROGRAM], env=env, stdout=out, stderr=subprocess.STDOUT)
            try:
                wait_for(lambda: START_LINES[-1] in read_log(home), 60, "the start-up lines")
                child.send_signal(signal.SIGTERM)
                between(child, home)
                child.send_signal(signal.SIGTERM)
                if stop_ms is None:
                    while child.poll() is None:
                        child.send_signal(signal.SIGTERM)
                        time.sleep(0.001)
                code = child.wait(timeout=60)
            finally:
                if child.poll() is None:
                    child.kill()
            with open(out_path, encoding="utf-8", errors="replace") as f:
                output = f.read()
            text = read_log(home)
            where = "%s: exit status %d\n%s\n%s" % (name, code, text, output)
            assert code == 0, where
            assert "AddressSanitizer" not in output, where
            assert_in_order(text, START_LINES + [EXIT_LINES[0], EXIT_LINES[2]])
            assert text.rstrip("\n").endswith(EXIT_LINES[2]), "not the last line: " + where
            assert text.count(EXIT_LINES[0]) == 1 and text.count(EXIT_LINES[2]) == 1, where


def close_window(child):
    subprocess.run([CLOSE_HELPER, str(child.pid)], check=True)


def program_of(driver):
    """The program's pid: the process of that executable name in the driver's group."""
    found = subprocess.run(["pgrep", "-g", str(driver.process.pid), "-x", os.path.basename(PROGRAM)[:15]],
                           capture_output=True, text=True).stdout.split()
    return int(found[0]) if len(found) == 1 else None


def ownership_dialog():
    """team_accept_ownership with valid arguments and no scripted answers opens the
    program's own save dialog; the window manager's close of only that window answers
    the page {"cancelled": true}."""
    with tempfile.TemporaryDirectory() as home:
        env = environment(home)
        env.pop("VORN_TEST_DIALOG_ANSWERS", None)
        driver = Driver(env)
        try:
            driver.start(PROGRAM)
            driver.wait_loaded()
            pid = program_of(driver)
            assert pid, "the program's process"
            # The answer waits for the user: no script time-out of the driver's own.
            driver.call("POST", "/session/%s/timeouts" % driver.session, {"script": None})
            answers = []
            invoking = threading.Thread(target=lambda: answers.append(driver.invoke("team_accept_ownership", {
                "token": "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde",
                "expectedWorkspaceId": "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b"})))
            invoking.start()

            def closed():
                if not invoking.is_alive():
                    raise AssertionError("answered before its dialog was closed: %r" % answers)
                return subprocess.run([CLOSE_HELPER, str(pid), "Save the Vorn recovery file"]).returncode == 0
            wait_for(closed, 120, "the save dialog's window, then its close")
            invoking.join(120)
            assert not invoking.is_alive(), "no answer after the close"
            assert answers == [(True, {"cancelled": True})], answers
            assert not gone(pid), "only the dialog closed"
        finally:
            driver.close()


def settings_file(home):
    return os.path.join(home, ".config", "com.vorn.desktop", "settings.json")


def write_settings(home, text):
    os.makedirs(os.path.dirname(settings_file(home)), mode=0o700)
    with open(settings_file(home), "w", encoding="utf-8") as f:
        f.write(text)


def run_until_started(home, env, started, while_running=None):
    """Starts the program, waits until `started(stdout)` holds, runs `while_running`,
    stops it with SIGTERM and returns the standard output (standard error merged)."""
    out_path = os.path.join(home, "stdout.txt")
    with open(out_path, "wb") as out:
        child = subprocess.Popen([PROGRAM], env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        def output():
            with open(out_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        wait_for(lambda: started(output()), 60, "the start-up lines")
        if while_running:
            while_running(child)
        child.send_signal(signal.SIGTERM)
        code = child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    text = output()
    assert code == 0, "exit status %d\n%s\n%s" % (code, read_log(home), text)
    return text


def bad_settings():
    """A settings.json that is not JSON: the defaults apply and the log holds exactly
    one warning (start-up's own read happens before the log exists)."""
    with tempfile.TemporaryDirectory() as home:
        write_settings(home, "{not json")
        run_until_started(home, environment(home), lambda _: START_LINES[-1] in read_log(home))
        text = read_log(home)
        assert_in_order(text, START_LINES)
        count = text.count("settings.json unreadable (")
        assert count == 1, "%d settings.json warnings\n%s" % (count, text)
        assert "WARN  vorn_desktop_lib::settings: settings.json unreadable (" in text, text


def data_home_refused():
    """A data home below a regular file cannot be created: the program still starts,
    logs to standard output and says why, and writes no log file."""
    with tempfile.TemporaryDirectory() as home:
        blocker = os.path.join(home, "blocker")
        open(blocker, "w").close()
        env = environment(home)
        env["VORN_HOME"] = os.path.join(blocker, "vorn")
        output = run_until_started(home, env, lambda out: START_LINES[-1] in out)
        assert_in_order(output, [
            "vorn_desktop_lib: Vorn desktop 0.3.21 (production) starting; log file <none>",
            "vorn_desktop_lib: no log file; logging to stdout only: ",
            "vorn_desktop_lib: could not make the data folder private: ",
        ] + START_LINES[1:] + EXIT_LINES)
        assert not os.path.exists(log_path(home)), "a log file was written"


def window_properties(pid, name):
    """The non-empty values of X property `name` on the top-level windows of process
    `pid` (GTK writes an empty theme variant for "none"); None while it has no window."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], check=True,
                          capture_output=True, text=True).stdout
    values, found = [], False
    for line in tree.splitlines():
        words = line.split()
        if not words or not words[0].startswith("0x"):
            continue
        props = subprocess.run(["xprop", "-id", words[0], "_NET_WM_PID", name],
                               capture_output=True, text=True).stdout
        if "_NET_WM_PID(CARDINAL) = %d\n" % pid not in props:
            continue
        found = True
        for prop in props.splitlines():
            if prop.startswith(name + "(") and " = " in prop:
                value = prop.split(" = ", 1)[1].strip('"')
                if value:
                    values.append(value)
    return values if found else None


def theme():
    """The saved theme reaches the window: "dark" and "light" set the frame's theme
    variant, "system" leaves it to the desktop."""
    for saved, variants in (("dark", ["dark"]), ("light", ["light"]), ("system", [])):
        with tempfile.TemporaryDirectory() as home:
            write_settings(home, json.dumps({"theme": saved}))
            seen = []

            def check(child):
                time.sleep(1.0)  # the window is mapped and its properties flushed by now

                def settled():
                    seen[:] = [window_properties(child.pid, "_GTK_THEME_VARIANT")]
                    return seen == [variants]
                try:
                    wait_for(settled, 10, "the theme variant")
                except AssertionError:
                    raise AssertionError("theme %s gave %r" % (saved, seen)) from None
            run_until_started(home, environment(home), lambda _: START_LINES[-1] in read_log(home), check)


def no_home():
    """Without a home folder the program stops with a clear error, and never falls back
    to the shared temporary folder."""
    with tempfile.TemporaryDirectory() as root:
        temp = os.path.join(root, "tmp")
        os.mkdir(temp)
        base = environment(root)
        del base["HOME"]
        base["TMPDIR"] = temp
        # Neither a settings folder nor a data home.
        cases = [(dict(base), "error while building the Vorn desktop app: "
                  "cannot determine the user's configuration folder (HOME is not set)")]
        # A settings folder but no data home: the set-up step fails the build. A relative
        # XDG_DATA_HOME is no data home (the XDG rules want it absolute), yet it keeps the
        # web engine's files, which follow it, out of the account's real home.
        config = dict(base)
        config["XDG_CONFIG_HOME"] = os.path.join(root, "config")
        config["XDG_DATA_HOME"] = "data"
        config["XDG_CACHE_HOME"] = os.path.join(root, "cache")
        cases.append((config, "error while building the Vorn desktop app: "
                      "cannot determine the user's home directory (set VORN_HOME)"))
        for env, message in cases:
            done = subprocess.run([PROGRAM], env=env, cwd=root, capture_output=True, text=True, timeout=60)
            assert done.returncode == 101, "exit status %d\n%s%s" % (done.returncode, done.stdout, done.stderr)
            assert message + "\n" in done.stderr, done.stderr
        left = [name for name in os.listdir(temp) if "vorn" in name.lower()]
        assert not left, "left in the temporary folder: %r" % left


def acceleration():
    """The webview's hardware acceleration is chosen once at start and logged: never on
    a machine without a GPU render node, the library's own choice when the user set
    WebKit's compositing variable."""
    no_gpu = not any(name.startswith("renderD") for name in
                     (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []))
    prefix = "INFO  vorn_desktop_lib::window: webview hardware acceleration: "
    cases = [("0", "library default (WEBKIT_DISABLE_COMPOSITING_MODE=0 set by the user)")]
    if no_gpu:
        cases.append((None, "never (no GPU render node)"))
    for value, choice in cases:
        with tempfile.TemporaryDirectory() as home:
            env = environment(home)
            env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
            if value is not None:
                env["WEBKIT_DISABLE_COMPOSITING_MODE"] = value
            run_until_started(home, env, lambda _: START_LINES[-1] in read_log(home))
            text = read_log(home)
            assert text.count(prefix) == 1, text
            assert prefix + choice + "\n" in text, text


def first_load():
    """Time from the program's start to the page's load event, through WebDriver."""
    with tempfile.TemporaryDirectory() as home:
        driver = Driver(environment(home))
        try:
            started = driver.start(PROGRAM)
            script = "return [document.readyState, document.title, location.href]"
            state = None

            def loaded():
                nonlocal state
                state = driver.execute(script)
                return state[0] == "complete"
            wait_for(loaded, 60, "the page's load event")
            elapsed_ms = (time.time() - started) * 1000
            assert state[2] == "vorn://localhost/index.html", state
            print("first load of %s (%s) %.0f ms after the program was started" % (state[2], state[1], elapsed_ms))
        finally:
            driver.close()


def shell_commands():
    """The shipped program's own services answer the page: a log record with a line
    feed or a carriage return stays one line; change_data_dir checks its argument in
    order, moves the data while no daemon is managed, saves the data_dir setting and
    starts the daemon again, whose runtime check fails in a build tree (no payload);
    runtime_diagnostics runs its checks, reports that failure and masks the profile."""
    with tempfile.TemporaryDirectory() as home:
        data = os.path.join(home, ".local", "share", "Vorn")
        os.makedirs(os.path.join(data, "profiles", "p1"))
        for name, text in (("vorn.db", "database"), ("vornd.pid", "{}"),
                           (os.path.join("profiles", "p1", "cookies"), "cookies")):
            with open(os.path.join(data, name), "w", encoding="utf-8") as f:
                f.write(text)
        a_file = os.path.join(home, "a-file")
        open(a_file, "w").close()
        full = os.path.join(home, "full")
        os.makedirs(os.path.join(full, "x"))
        target = os.path.join(home, "moved here")
        os.mkdir(target)

        driver = Driver(environment(home))
        failures = []
        try:
            driver.start(PROGRAM)
            driver.wait_loaded()
            for message in ("a\nb", "a\rb"):
                answer = driver.invoke("plugin:log|log", {"level": 3, "message": message})
                if answer != (True, None):
                    failures.append("log %r: %r" % (message, answer))
            wait_for(lambda: "webview: a\\rb" in read_log(home), 30, "the page's records")
            records = [line for line in read_log(home).splitlines() if "webview: a" in line or line in ("b", "rb")]
            if [line.split(" ", 1)[1] for line in records] != ["INFO  webview: a\\nb", "INFO  webview: a\\rb"]:
                failures.append("page records: %r" % records)

            refusals = [
                ({"newDir": "   ", "moveData": True}, "choose a folder first"),
                ({"newDir": "relative/dir", "moveData": True}, "the new data folder must be an absolute path"),
                ({"newDir": data + "/", "moveData": True}, "that is already the data folder"),
                ({"newDir": os.path.join(data, "inner"), "moveData": True},
                 "the new data folder cannot be inside the current one"),
                ({"newDir": os.path.dirname(data), "moveData": True}, "the new data folder cannot contain the current one"),
                ({"newDir": a_file, "moveData": True}, a_file + " is a file, not a folder"),
                ({"newDir": full, "moveData": True}, full + " is not empty; choose an empty or new folder"),
                ({"newDir": target}, "invalid args `moveData` for command `change_data_dir`: "
                                     "command change_data_dir missing required key moveData"),
            ]
            for args, message in refusals:
                answer = driver.invoke("change_data_dir", args)
                if answer != (False, message):
                    failures.append("change_data_dir %r: %r" % (args, answer))

            moved = driver.invoke("change_data_dir", {"newDir": "  " + target + " ", "moveData": True})
            expected_home = {"path": target, "source": "setting",
                             "platform_default": data, "logs_path": os.path.join(target, "logs")}
            payload_missing = {"state": "failed", "managed": False, "code": "runtime.payload_missing",
                               "message": "Vorn's runtime did not pass its startup security checks; the runtime "
                                          "diagnostics report says which one",
                               "detail": os.path.join(os.path.dirname(PROGRAM), "runtime")}
            if moved != (True, {"home": expected_home, "daemon": payload_missing}):
                failures.append("the move: %r" % (moved,))
            copied = sorted(os.path.relpath(os.path.join(d, n), target)
                            for d, dirs, files in os.walk(target) for n in dirs + files)
            if copied != ["profiles", "profiles/p1", "profiles/p1/cookies", "vorn.db"]:
                failures.append("copied: %r" % copied)
            with open(settings_file(home), encoding="utf-8") as f:
                saved = json.load(f).get("data_dir")
            if saved != target:
                failures.append("saved data_dir: %r" % saved)
            info = driver.invoke("data_dir_info", {})
            if info != (True, expected_home):
                failures.append("data_dir_info after the move: %r" % (info,))

            status = driver.invoke("daemon_status", {})
            if status != (True, payload_missing):
                failures.append("daemon_status: %r" % (status,))
            connection = driver.invoke("daemon_connection", {})
            # The epoch moved at set-up ("stopped") and with the start's "starting" and "failed".
            if connection != (True, {"base_url": "http://127.0.0.1:27100", "connected": False, "generation": 3}):
                failures.append("daemon_connection: %r" % (connection,))

            ok, report = driver.invoke("runtime_diagnostics", {})
            lines = report.get("report", "").split("\n") if ok else []
            ids = [check.get("id") for check in report.get("checks", [])] if ok else []
            if ids != ["install_root", "install_ancestors", "payload", "version", "data_home",
                       "data_home_inheritance"]:
                failures.append("runtime_diagnostics: %r" % ((ok, report),))
            if "daemon: Failed [runtime.payload_missing]" not in lines:
                failures.append("no daemon line 'daemon: Failed [runtime.payload_missing]': %r" % lines)
            if "data folder: %USERPROFILE%/moved here" not in lines or home in report.get("report", home):
                failures.append("profile not masked: %r" % lines)
        finally:
            driver.close()
        assert not failures, "\n".join(failures)


def main():
    if not os.environ.get("DISPLAY"):
        print("needs an X display (the test command runs under xvfb-run)")
        return 1
    if SCENARIO == "sigterm":
        run_and_stop(sigterm)
    elif SCENARIO == "double-sigterm":
        double_sigterm()
    elif SCENARIO == "close":
        run_and_stop(close_window)
    elif SCENARIO == "first-load":
        first_load()
    elif SCENARIO == "bad-settings":
        bad_settings()
    elif SCENARIO == "data-home-refused":
        data_home_refused()
    elif SCENARIO == "theme":
        theme()
    elif SCENARIO == "no-home":
        no_home()
    elif SCENARIO == "shell-commands":
        shell_commands()
    elif SCENARIO == "acceleration":
        acceleration()
    elif SCENARIO == "ownership-dialog":
        ownership_dialog()
    else:
        raise SystemExit("unknown scenario " + SCENARIO)
    print("ok: " + SCENARIO)
    return 0


if __name__ == "__main__":
    sys.exit(main())
