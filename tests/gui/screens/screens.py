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
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import Driver, free_port, fresh_environment, json_lines, read, wait_for  # noqa: E402

SEED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seed.json")
TOKEN = "7a1c3e5b9d0f2468ace0b2d4f6a8c1e3"

with open(SEED, encoding="utf-8") as f:
    SEEDED = json.load(f)
PROFILES = {item["profile"]["name"]: item["profile"]["id"] for item in SEEDED["profiles"]}


class Run:
    """One program started by the driver with the seed's daemon; `requests` reads what
    the daemon recorded."""

    def __init__(self, root, program, payload_tree, daemon, extra_env=None, scenario_members=None):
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
            json.dump(dict({"plain": True, "token": TOKEN, "record": self.record, "model": SEED},
                           **(scenario_members or {})), f)
        env = fresh_environment(home)
        del env["VORN_TEST_DAEMON_STOPPED"]
        self.port = free_port()
        env.update({"XDG_DATA_HOME": os.path.join(root, "data"), "VORN_TEST_RUNTIME_RELEASE_KEY": made["key"],
                    "VORND_PORT": str(self.port), "VORND_TEST_SCENARIO": scenario})
        env.update(extra_env or {})
        self.driver = Driver(env)
        self.driver.start(wrapper)
        self.driver.wait_loaded()

    def requests(self, method=None, path=None):
        lines = json_lines(self.record)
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

    def call_daemon(self, method, path, body):
        """A request straight to the daemon with the home's token, as another client of it
        would send it; the parsed answer."""
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), method=method,
                                         data=json.dumps(body).encode(),
                                         headers={"Authorization": "Bearer " + self.token(),
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read())

    def listen(self):
        """Once the host's event relay has its socket at the daemon, the page keeps every
        event frame the relay hands it from now on (listen_frames)."""
        wait_for(lambda: [r for r in self.requests("GET", "/v1/events") if self.bearer(r)], 120,
                 "the event relay's socket")
        listen_frames(self.driver)

    def model_state(self):
        return json.loads(read(os.path.join(self.root, "model-state.json")))

    def report(self):
        """What a failed check leaves to read: the page's text, the daemon's last requests
        and the program's last log lines."""
        with contextlib.suppress(Exception):
            print("page:", self.driver.execute("return [location.href, document.body.innerText.slice(0, 2000)]"))
        print("requests:", [(r["method"], r["target"]) for r in self.requests()][-30:])
        print("log:\n" + "\n".join(read(os.path.join(self.data_home, "logs", "desktop.log")).splitlines()[-60:]))

    def assert_clean(self):
        """Neither the program nor its daemon (whose output the program logs) met a sanitizer."""
        for errors in (read(self.stderr), read(os.path.join(self.data_home, "logs", "desktop.log"))):
            assert "Sanitizer" not in errors and "runtime error" not in errors, errors[-4000:]


@contextlib.contextmanager
def running(program, payload_tree, daemon, extra_env=None, scenario_members=None):
    """A Run in a temporary root; `extra_env` and `scenario_members` may be functions of
    the root."""
    with tempfile.TemporaryDirectory() as root:
        run = None
        of_root = lambda value: value(root) if callable(value) else value  # noqa: E731
        try:
            run = Run(root, program, payload_tree, daemon, of_root(extra_env), of_root(scenario_members))
            yield run
        except BaseException:
            if run is not None:
                run.report()
            raise
        finally:
            if run is not None:
                run.driver.close()


# ---- the page ----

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


# The value typed into `field`, as a person's typing reaches React: set, then its events.
SET_VALUE = """if (!field) return false;
const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), "value").set;
field.focus();
setter.call(field, value);
field.dispatchEvent(new Event("input", {bubbles: true}));
field.dispatchEvent(new Event("change", {bubbles: true}));
return true;"""
TYPE = """const [selector, value] = arguments;
const field = document.querySelector(selector);
""" + SET_VALUE


def type_into(driver, selector, value):
    """Types `value` into the field of `selector`."""
    wait_for(lambda: driver.execute(TYPE, selector, value), 60, "the field " + selector)


LISTEN_FRAMES = """const done = arguments[arguments.length - 1];
window.__frames = [];
const ipc = window.__VORN_IPC__;
const handler = ipc.transformCallback((e) => window.__frames.push(e.payload));
ipc.invoke("plugin:event|listen", {event: "daemon:event-frame", target: {kind: "Any"}, handler})
  .then(() => done(true), (e) => done(e));"""


def listen_frames(driver):
    """From now on the page keeps every event frame the host relays in window.__frames."""
    answer = driver.call("POST", "/session/%s/execute/async" % driver.session, {"script": LISTEN_FRAMES, "args": []})
    assert answer["value"] is True, answer


def events(driver, type_=None):
    """The daemon events relayed to the page so far (of `type_`)."""
    frames = driver.execute("return window.__frames")
    found = [f["frame"]["event"] for f in frames if f["kind"] == "frame" and f["frame"]["type"] == "event"]
    return [e for e in found if type_ is None or e["type"] == type_]


ROW_STATUS = """const row = document.querySelector(`.profile-table tbody tr[data-id="${arguments[0]}"]`);
const status = row && row.querySelector(".row-status");
return status ? [...status.classList].find((c) => c.startsWith("row-status-")).slice(11) : null;"""


def row_status(driver, id_):
    return driver.execute(ROW_STATUS, id_)


CLICK_IN_ROW = """const [id, selector] = arguments;
const row = document.querySelector(`.profile-table tbody tr[data-id="${id}"]`);
const target = row && row.querySelector(selector);
if (!target || target.getAttribute("aria-disabled") === "true" || target.disabled) return false;
target.click();
return true;"""


def click_in_row(driver, id_, selector):
    wait_for(lambda: driver.execute(CLICK_IN_ROW, id_, selector), 60, "%s in the row %s" % (selector, id_))


CLICK = """const found = document.querySelector(arguments[0]);
if (!found || found.closest("[inert]") || found.getAttribute("aria-disabled") === "true" || found.disabled) return false;
found.click();
return true;"""


def click(driver, selector, what=None):
    """Clicks the element of `selector` once it is there and enabled."""
    wait_for(lambda: driver.execute(CLICK, selector), 60, what or selector)


def label(text):
    """The selector of the element labelled `text`."""
    return '[aria-label="%s"]' % text.replace('"', '\\"')


CLICK_IN_DIALOG = """const [wanted, text] = arguments;
const dialog = [...document.querySelectorAll("dialog[open], [role=dialog], [role=alertdialog]")].find((d) => {
  const by = d.getAttribute("aria-labelledby");
  const title = by ? document.getElementById(by)?.textContent : d.getAttribute("aria-label");
  return title === wanted;
});
const button = dialog && [...dialog.querySelectorAll("button")].find((b) => b.textContent.trim() === text &&
  b.getAttribute("aria-disabled") !== "true" && !b.disabled);
if (!button) return false;
button.click();
return true;"""


def click_in_dialog(driver, title, text):
    wait_for(lambda: driver.execute(CLICK_IN_DIALOG, title, text), 60, "%r in the dialog %r" % (text, title))


CLICK_TOAST_ACTION = """const [message, text] = arguments;
const toast = [...document.querySelectorAll(".toast")].find((t) => t.querySelector(".toast-message")?.textContent === message);
const button = toast && [...toast.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
if (!button) return false;
button.click();
return true;"""


def click_toast_action(driver, message, text):
    wait_for(lambda: driver.execute(CLICK_TOAST_ACTION, message, text), 60, "%r on the toast %r" % (text, message))


BEGIN = """const [command, args, id] = arguments;
window.__calls = window.__calls || {};
window.__VORN_IPC__.invoke(command, args).then((value) => { window.__calls[id] = {ok: true, value}; },
                                               (error) => { window.__calls[id] = {ok: false, error}; });"""


def begin(driver, command, args, id_):
    """Starts a host command from the page; `answered` reads its answer once there is one."""
    driver.execute(BEGIN, command, args, id_)


def answered(driver, id_):
    return driver.execute("return (window.__calls || {})[arguments[0]] ?? null;", id_)


TYPE_LABELLED = """const [scope, text, value] = arguments;
const labelled = [...document.querySelectorAll(scope + " label")].find((l) => l.textContent.trim() === text);
const field = labelled && (labelled.control ?? document.getElementById(labelled.htmlFor));
""" + SET_VALUE


def type_labelled(driver, text, value, scope="dialog[open]"):
    """Types `value` into the field labelled `text` inside `scope`."""
    wait_for(lambda: driver.execute(TYPE_LABELLED, scope, text, value), 60, "the field labelled %r" % text)
