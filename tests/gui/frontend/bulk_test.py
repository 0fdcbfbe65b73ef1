"""A bulk stop in the real program, under a virtual X display and driven by WebKit's
WebDriver: a copy of the program beside a signed payload whose vornd is the daemon
test program, serving three profiles (two running) and the bulk stop. All three
selected by the header's check box, the selection bar's "Stop" sends one bulk stop
of the two running ids through the host's daemon API relay, with the daemon's token
in place of the page's placeholder; the page toasts "2 stopped"; a screenshot.

usage: bulk_test.py PROGRAM PAYLOAD_TREE DAEMON ARTIFACT_DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import Driver, fresh_environment, free_port, run_check, wait_for  # noqa: E402

PROGRAM, PAYLOAD_TREE, DAEMON, ARTIFACTS = sys.argv[1:5]
TOKEN = "3c5e7a9b1d2f4a6c8e0b2d4f6a8c0e1f"
IDS = ["0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f", "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a"]


def item(id_, name, state):
    return {"profile": {"id": id_, "name": name, "proxy_id": None}, "lifecycle": {"state": state},
            "permissions": {"edit": True}}


PROFILES = [item(IDS[0], "Ads", "running"), item(IDS[1], "Mail", "running"), item(IDS[2], "Shop", "stopped")]


def route(method, path, body):
    return {"method": method, "path": path, "status": 200, "headers": [["content-type", "application/json"]],
            "body": json.dumps(body)}


ROUTES = [
    route("GET", "/v1/inventory/profiles", {"items": PROFILES, "total": 3, "revision": 1}),
    route("GET", "/v1/inventory/proxies", {"items": [], "total": 0, "revision": 1}),
    route("GET", "/v1/inventory/revision", {"revision": 1}),
    route("POST", "/v1/profiles/bulk-stop", {"updated": 2, "errors": []}),
]

ROWS = """return [...document.querySelectorAll(".profile-table tbody tr[data-id]")].map((r) => r.getAttribute("data-id"));"""
SELECT_ALL = """document.querySelector(".profile-table thead input[type=checkbox]").click();"""
BAR = """const bar = document.querySelector('[role=toolbar][aria-label="Bulk actions"]');
return bar && bar.querySelector(".selection-count").textContent;"""
STOP = """[...document.querySelectorAll('[role=toolbar][aria-label="Bulk actions"] button')]
  .find((b) => b.textContent === "Stop").click();"""
TOASTS = """return [...document.querySelectorAll(".toast-message")].map((t) => t.textContent);"""


def requests(record, method, path):
    try:
        with open(record, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []
    return [line for line in lines if line.get("method") == method and line.get("path") == path]


def check():
    with tempfile.TemporaryDirectory() as root:
        tree = os.path.join(root, "apps", "vorn")
        made = json.loads(subprocess.run([PAYLOAD_TREE, tree, DAEMON], check=True, capture_output=True,
                                         text=True, timeout=60).stdout)
        shutil.copy(PROGRAM, os.path.join(tree, "vorn_desktop"))
        os.chmod(tree, 0o700)
        home = os.path.join(root, "user")
        os.mkdir(home)
        record = os.path.join(root, "record.jsonl")
        scenario = os.path.join(root, "scenario.json")
        with open(scenario, "w", encoding="utf-8") as f:
            json.dump({"plain": True, "token": TOKEN, "record": record, "routes": ROUTES}, f)
        env = fresh_environment(home)
        del env["VORN_TEST_DAEMON_STOPPED"]
        env.update({"XDG_DATA_HOME": os.path.join(root, "data"), "VORN_TEST_RUNTIME_RELEASE_KEY": made["key"],
                    "VORND_PORT": str(free_port()), "VORND_TEST_SCENARIO": scenario})
        driver = Driver(env)
        try:
            driver.start(os.path.join(tree, "vorn_desktop"))
            driver.wait_loaded()
            driver.execute("location.hash = '#/profiles';")
            wait_for(lambda: driver.execute(ROWS) == IDS, 120, "the three rows from the daemon")
            driver.execute(SELECT_ALL)
            wait_for(lambda: driver.execute(BAR) == "3 selected", 30, "the selection bar")
            driver.screenshot(os.path.join(ARTIFACTS, "frontend-bulk-program.png"))
            driver.execute(STOP)
            wait_for(lambda: "2 stopped" in driver.execute(TOASTS), 60, "the stop's toast: %r" % driver.execute(TOASTS))
            sent = requests(record, "POST", "/v1/profiles/bulk-stop")
            assert [json.loads(r["body"]) for r in sent] == [{"ids": IDS[:2]}], sent
            headers = {name.lower(): value for name, value in sent[0]["headers"]}
            assert headers.get("authorization") == "Bearer " + TOKEN, headers
        finally:
            driver.close()


if __name__ == "__main__":
    sys.exit(run_check(check, ARTIFACTS))
