"""The probe driven by WebKit's WebDriver, as end-to-end tests drive the program:
the driver starts the binary, and script run in the real page invokes a host
command through the page's bridge."""

import json
import os
import socket
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import end_group, start_group  # noqa: E402

PROBE = sys.argv[1]
SUPPRESSIONS = sys.argv[2]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(base, method, path, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=timeout) as response:
        return json.loads(response.read() or b"{}")


def main():
    if not os.environ.get("DISPLAY"):
        print("skipped: needs an X display")
        return 0
    port = free_port()
    env = dict(os.environ, LSAN_OPTIONS="suppressions=" + SUPPRESSIONS + ":print_suppressions=0")
    driver = start_group(["WebKitWebDriver", "--port=%d" % port], env)
    base = "http://127.0.0.1:%d" % port
    failures = []
    try:
        deadline = time.time() + 20
        while True:
            try:
                if call(base, "GET", "/status", timeout=2)["value"]["ready"]:
                    break
            except OSError:
                pass
            if time.time() > deadline:
                raise RuntimeError("the driver never got ready")
            time.sleep(0.2)
        session = call(base, "POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": PROBE, "args": ["--automation"]}}}})["value"]["sessionId"]
        try:
            # The probe page changes its own route while it runs: read the address
            # once the page says its run is over.
            state = ""
            deadline = time.time() + 60
            while state != "reported" and time.time() < deadline:
                try:
                    state = call(base, "POST", "/session/%s/execute/sync" % session, {
                        "script": "return document.documentElement.dataset.state || ''", "args": []})["value"]
                except urllib.error.HTTPError:
                    state = ""  # no document yet
                if state != "reported":
                    time.sleep(0.1)
            url = call(base, "GET", "/session/%s/url" % session)["value"]
            if state != "reported" or url != "vorn://localhost/index.html#/settings":
                failures.append("page state %r at address %r" % (state, url))
            script = ("const done = arguments[arguments.length - 1];"
                      "window.__VORN_IPC__.invoke('echo', {via: 'webdriver', n: 2})"
                      ".then(v => done({ok: true, value: v}), e => done({ok: false, value: e}));")
            answer = call(base, "POST", "/session/%s/execute/async" % session,
                          {"script": script, "args": []})["value"]
            if answer != {"ok": True, "value": {"via": "webdriver", "n": 2}}:
                failures.append("echo through the page's bridge: %r" % (answer,))
            refused = call(base, "POST", "/session/%s/execute/async" % session, {"script": (
                "const done = arguments[arguments.length - 1];"
                "window.__VORN_IPC__.invoke('plugin:shell|open', {path: '/'})"
                ".then(v => done({ok: true, value: v}), e => done({ok: false, value: e}));"), "args": []})["value"]
            if refused != {"ok": False, "value": "plugin:shell|open not allowed"}:
                failures.append("capability refusal: %r" % (refused,))
        finally:
            try:
                call(base, "DELETE", "/session/%s" % session)
            except OSError:
                pass  # the session may be gone with the browser
    finally:
        end_group(driver)
    for failure in failures:
        print("FAILED: " + failure)
    print("%d passed, %d failed" % (3 - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
