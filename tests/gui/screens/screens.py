"""What the screens' tests share: the real program beside a signed payload whose vornd
is the daemon test program serving the seed's model (seed.json), with a home, a data
folder, a daemon port and a model state of its own, driven through WebKit's
WebDriver; and the reads of both sides, the page and the daemon's record."""

import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import Driver, fresh_environment, free_port, wait_for  # noqa: E402

SEED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seed.json")
TOKEN = "7a1c3e5b9d0f2468ace0b2d4f6a8c1e3"

with open(SEED, encoding="utf-8") as f:
    SEEDED = json.load(f)
PROFILES = {item["profile"]["name"]: item["profile"]["id"] for item in SEEDED["profiles"]}


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Run:
    """One program started by the driver with the seed's daemon; `requests` reads what
    the daemon recorded."""

    def __init__(self, root, program, payload_tree, daemon, extra_env=None):
        tree = os.path.join(root, "apps", "vorn")
        made = json.loads(subprocess.run([payload_tree, tree, daemon], check=True, capture_output=True,
                                         text=True, timeout=60).stdout)
        shutil.copy(program, os.path.join(tree, "vorn_desktop"))
        os.chmod(tree, 0o700)
        self.stderr = os.path.join(root, "stderr.txt")
        wrapper = os.path.join(root, "vorn_desktop.sh")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nexec "%s" "$@" 2>>"%s"\n' % (os.path.join(tree, "vorn_desktop"), self.stderr))
        os.chmod(wrapper, 0o755)
        home = os.path.join(root, "user")
        os.mkdir(home)
        self.root = root
        self.record = os.path.join(root, "record.jsonl")
        self.data_home = os.path.join(root, "data", "Vorn")
        scenario = os.path.join(root, "scenario.json")
        with open(scenario, "w", encoding="utf-8") as f:
            json.dump({"plain": True, "token": TOKEN, "record": self.record, "model": SEED}, f)
        env = fresh_environment(home)
        del env["VORN_TEST_DAEMON_STOPPED"]
        env.update({"XDG_DATA_HOME": os.path.join(root, "data"), "VORN_TEST_RUNTIME_RELEASE_KEY": made["key"],
                    "VORND_PORT": str(free_port()), "VORND_TEST_SCENARIO": scenario})
        env.update(extra_env or {})
        self.driver = Driver(env)
        self.driver.start(wrapper)
        self.driver.wait_loaded()

    def requests(self, method=None, path=None):
        lines = [json.loads(line) for line in read(self.record).splitlines() if line.strip()]
        return [line for line in lines if "method" in line and (method is None or line["method"] == method)
                and (path is None or line["path"] == path)]

    def token(self):
        return read(os.path.join(self.data_home, "vornd.token"))

    def bearer(self, request):
        headers = {name.lower(): value for name, value in request["headers"]}
        return headers.get("authorization") == "Bearer " + self.token()

    def sent(self, method, path, count=1, what=None):
        """Waits until the daemon recorded `count` requests of `method path`; their bodies
        (parsed), each checked to carry the home's token."""
        found = wait_for(lambda: (lambda r: r if len(r) >= count else None)(self.requests(method, path)), 60,
                         what or "%s %s at the daemon" % (method, path))
        for request in found:
            assert self.bearer(request), (request, self.token())
        return [json.loads(r["body"]) if r["body"] else None for r in found]

    def model_state(self):
        return json.loads(read(os.path.join(self.root, "model-state.json")))

    def assert_clean(self):
        errors = read(self.stderr)
        assert "Sanitizer" not in errors and "runtime error" not in errors, errors


@contextlib.contextmanager
def running(program, payload_tree, daemon, extra_env=None):
    with tempfile.TemporaryDirectory() as root:
        run = None
        try:
            run = Run(root, program, payload_tree, daemon, extra_env)
            yield run
        finally:
            if run is not None:
                run.driver.close()


# ---- the page ----

def js(driver, script, *args):
    return driver.execute(script, *args)


ROWS = """return [...document.querySelectorAll(".profile-table tbody tr[data-id]")].map((r) => r.getAttribute("data-id"));"""
TOASTS = """return [...document.querySelectorAll(".toast-message")].map((t) => t.textContent);"""


def rows(driver):
    return driver.execute(ROWS)


def toasts(driver):
    return driver.execute(TOASTS)


def wait_toast(driver, text, seconds=60):
    return wait_for(lambda: text in toasts(driver), seconds, "the toast %r: %r" % (text, toasts(driver)))


def go(driver, hash_):
    driver.execute("location.hash = arguments[0];", hash_)


CLICK_TEXT = """const [selector, text] = arguments;
const found = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text &&
  !e.closest("[inert]") && e.getAttribute("aria-disabled") !== "true" && !e.disabled);
if (!found) return false;
found.click();
return true;"""


def click_text(driver, selector, text, what=None):
    """Clicks the first enabled element of `selector` whose text is `text`, once there is one."""
    wait_for(lambda: driver.execute(CLICK_TEXT, selector, text), 60, what or "%s %r to click" % (selector, text))


TYPE = """const [selector, value] = arguments;
const field = document.querySelector(selector);
if (!field) return false;
const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), "value").set;
field.focus();
setter.call(field, value);
field.dispatchEvent(new Event("input", {bubbles: true}));
field.dispatchEvent(new Event("change", {bubbles: true}));
return true;"""


def type_into(driver, selector, value):
    """Types `value` into the field as a person's typing reaches React: the value set,
    then its input event."""
    wait_for(lambda: driver.execute(TYPE, selector, value), 60, "the field " + selector)
