"""The dialog and text-file plug-ins in the real program, under a virtual X display
and driven by WebKit's WebDriver, with a fresh home and no desktop portal.

chooser: GTK's own chooser answered by typing into it (x11_chooser_input): open,
  read and a second read; a folder; save of a new name and over an existing file,
  then writes; Escape; a second dialog while one shows; a message box; a chooser
  ended by a new document; a screenshot of the open chooser.
scripted: the choosers answered from VORN_TEST_DIALOG_ANSWERS: a reload drops the
  grants; a path never answered; a write to a file address.

usage: dialogs_test.py PROGRAM INPUT_HELPER ARTIFACT_DIR (chooser|scripted)
"""

import json
import os
import subprocess
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import Driver, fresh_environment, run_check, wait_for  # noqa: E402

PROGRAM, INPUT, ARTIFACTS, SCENARIO = sys.argv[1:5]

BEGIN = """const [command, args, id] = arguments;
window.__calls = window.__calls || {};
window.__VORN_IPC__.invoke(command, args).then((value) => { window.__calls[id] = {ok: true, value}; },
                                               (error) => { window.__calls[id] = {ok: false, error}; });"""

READ = """const done = arguments[arguments.length - 1];
window.__VORN_IPC__.invoke("plugin:fs|read_text_file", {path: arguments[0], options: {}})
  .then((buffer) => done({ok: true, value: new TextDecoder().decode(buffer)}),
        (error) => done({ok: false, error}));"""

WRITE = """const done = arguments[arguments.length - 1];
window.__VORN_IPC__.invoke("plugin:fs|write_text_file", new TextEncoder().encode(arguments[1]),
                           {headers: {path: encodeURIComponent(arguments[0]), options: JSON.stringify({})}})
  .then((value) => done({ok: true, value}), (error) => done({ok: false, error}));"""


TIMED_READ = """const done = arguments[arguments.length - 1];
const started = performance.now();
window.__VORN_IPC__.invoke("plugin:fs|read_text_file", {path: arguments[0], options: {}})
  .then((buffer) => done({ok: true, bytes: buffer.byteLength, last: new Uint8Array(buffer)[buffer.byteLength - 1],
                          ms: performance.now() - started}),
        (error) => done({ok: false, error}));"""


class Page:
    def __init__(self, driver):
        self.driver = driver

    def begin(self, command, args):
        """Starts a call that a dialog answers later; returns its id."""
        call = uuid.uuid4().hex
        self.driver.execute(BEGIN, command, args, call)
        return call

    def result(self, call):
        return wait_for(lambda: self.driver.execute("return (window.__calls || {})[arguments[0]] || null", call),
                        60, "the answer of " + call)

    def read(self, path):
        return self.driver.call("POST", "/session/%s/execute/async" % self.driver.session,
                                {"script": READ, "args": [path]})["value"]

    def write(self, path, text):
        return self.driver.call("POST", "/session/%s/execute/async" % self.driver.session,
                                {"script": WRITE, "args": [path, text]})["value"]

    def reload(self):
        self.driver.execute("window.__before_reload = true; location.reload();")
        wait_for(lambda: self.driver.execute(
            "return !window.__before_reload && document.readyState === 'complete'"), 60, "the reloaded page")


def refused(text):
    return {"ok": False, "error": text}


def answered(value):
    return {"ok": True, "value": value}


def run_program(env, body):
    driver = Driver(env)
    try:
        driver.start(PROGRAM)
        driver.wait_loaded()
        body(Page(driver))
    finally:
        driver.close()


def type_into(*steps):
    subprocess.run([INPUT] + list(steps), check=True, timeout=120)


def check_chooser(home, files):
    # The chooser starts in a folder, not in its recent files: from there it takes
    # the location typed at once, where the switch away from the recent files would
    # drop it.
    settings = os.path.join(home, ".config", "glib-2.0", "settings")
    os.makedirs(settings)
    with open(os.path.join(settings, "keyfile"), "w", encoding="utf-8") as f:
        f.write("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
    env = fresh_environment(home)
    env["GSETTINGS_BACKEND"] = "keyfile"
    env["GTK_USE_PORTAL"] = "0"
    data = os.path.join(files, "data.json")
    with open(data, "w", encoding="utf-8") as f:
        f.write('{"name": "h\u00e9llo"}\n')
    existing = os.path.join(files, "existing.json")
    with open(existing, "w", encoding="utf-8") as f:
        f.write("the old content")
    folder = os.path.join(files, "folder")
    os.mkdir(folder)

    def body(page):
        # Open: the page gets the path and may read it once.
        title = "Open " + uuid.uuid4().hex
        call = page.begin("plugin:dialog|open", {"options": {"title": title, "multiple": False,
                                                             "filters": [{"name": "JSON", "extensions": ["json"]}]}})
        type_into("window=" + title)
        page.driver.screenshot(os.path.join(ARTIFACTS, "framework-file-chooser.png"))
        # One dialog at a time.
        assert page.result(page.begin("plugin:dialog|open", {"options": {}})) == \
            refused("a dialog is already open")
        type_into("window=" + title, "key=ctrl+l", "key=ctrl+a", "type=" + data, "key=Return")
        assert page.result(call) == answered(data)
        assert page.read(data) == answered('{"name": "h\u00e9llo"}\n')
        assert page.read(data) == refused("path not permitted")

        # A folder.
        title = "Folder " + uuid.uuid4().hex
        call = page.begin("plugin:dialog|open", {"options": {"title": title, "directory": True}})
        type_into("window=" + title, "key=ctrl+l", "key=ctrl+a", "type=" + folder, "key=Return")
        assert page.result(call) == answered(folder)

        # Save a new name, then write it.
        fresh = os.path.join(files, "fresh.json")
        title = "Save " + uuid.uuid4().hex
        call = page.begin("plugin:dialog|save", {"options": {"title": title, "defaultPath": "export.json"}})
        type_into("window=" + title, "key=ctrl+a", "type=" + fresh, "key=Return")
        assert page.result(call) == answered(fresh)
        text = '[{"domain": ".example.org", "value": "\u00e9\u00e8"}]'
        assert page.write(fresh, text) == answered(None)
        with open(fresh, "rb") as f:
            assert f.read() == text.encode(), "the page's bytes"

        # Save over an existing file: the chooser asks, and the answer replaces it.
        title = "Replace " + uuid.uuid4().hex
        # The suggested path opens its folder with its name filled in: nothing to type.
        call = page.begin("plugin:dialog|save", {"options": {"title": title, "defaultPath": existing}})
        type_into("window=" + title, "key=Return", "transient", "key=Return")
        assert page.result(call) == answered(existing)
        assert page.write(existing, "the new content") == answered(None)
        with open(existing, encoding="utf-8") as f:
            assert f.read() == "the new content"

        # Escape: nothing chosen, nothing granted.
        title = "Cancel " + uuid.uuid4().hex
        call = page.begin("plugin:dialog|open", {"options": {"title": title}})
        type_into("window=" + title, "key=Escape")
        assert page.result(call) == answered(None)
        assert page.read(data) == refused("path not permitted")

        # A message box.
        title = "Message " + uuid.uuid4().hex
        call = page.begin("plugin:dialog|message", {"message": "Imported 3 profiles", "title": title,
                                                    "kind": "info"})
        type_into("window=" + title, "key=Return")
        assert page.result(call) == answered(True)

        # A new document ends the chooser the old one showed, and the window takes a new dialog.
        title = "Left " + uuid.uuid4().hex
        page.begin("plugin:dialog|open", {"options": {"title": title}})
        type_into("window=" + title)
        page.reload()
        type_into("gone=" + title)
        title = "After " + uuid.uuid4().hex
        call = page.begin("plugin:dialog|open", {"options": {"title": title}})
        type_into("window=" + title, "key=Escape")
        assert page.result(call) == answered(None)

    run_program(env, body)


def check_scripted(home, files):
    opened = os.path.join(files, "opened.json")
    with open(opened, "w", encoding="utf-8") as f:
        f.write("{}")
    saved = os.path.join(files, "saved as \u00e9.json")
    large = os.path.join(files, "large.bin")
    with open(large, "wb") as f:
        f.write(b"x" * (16777216 - 1) + b"!")
    script = os.path.join(home, "answers.jsonl")
    with open(script, "w", encoding="utf-8") as f:
        f.write("".join(json.dumps(line) + "\n" for line in (opened, saved, large)))
    env = fresh_environment(home)
    env["VORN_TEST_DIALOG_ANSWERS"] = script

    def body(page):
        assert page.result(page.begin("plugin:dialog|open", {"options": {}})) == answered(opened)
        page.reload()
        assert page.read(opened) == refused("path not permitted"), "a new document has no grants"
        assert page.read(os.path.join(files, "never.json")) == refused("path not permitted")

        assert page.result(page.begin("plugin:dialog|save", {"options": {"defaultPath": "x.json"}})) == \
            answered(saved)
        address = page.driver.execute("return 'file://' + encodeURI(arguments[0])", saved)
        assert page.write(address, "written") == answered(None)
        with open(saved, encoding="utf-8") as f:
            assert f.read() == "written"

        # The largest file the page may read, from the call to its ArrayBuffer.
        assert page.result(page.begin("plugin:dialog|open", {"options": {}})) == answered(large)
        timed = page.driver.call("POST", "/session/%s/execute/async" % page.driver.session,
                                 {"script": TIMED_READ, "args": [large]})["value"]
        assert timed["ok"] and timed["bytes"] == 16777216 and timed["last"] == ord("!"), timed
        print("a 16 MiB read, from the call to the page's ArrayBuffer: %.0f ms" % timed["ms"])

    run_program(env, body)


def check():
    with tempfile.TemporaryDirectory() as home:
        files = os.path.join(home, "files")
        os.mkdir(files)
        {"chooser": check_chooser, "scripted": check_scripted}[SCENARIO](home, files)


if __name__ == "__main__":
    sys.exit(run_check(check, ARTIFACTS))
