"""The real program's runtime diagnostics under a virtual X display: a copy of the
program in a fixture tree whose runtime/<version> folder holds a signed payload (the
resource folder is the executable's own folder), with a home and a data folder of
its own. Asked through its page, runtime_diagnostics answers the six checks in
order, and its report lists them.

usage: diagnostics_test.py PROGRAM PAYLOAD_TREE
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import Driver, fresh_environment  # noqa: E402

PROGRAM, PAYLOAD_TREE = sys.argv[1:3]


def diagnostics_from_a_fixture_tree():
    with tempfile.TemporaryDirectory() as root:
        tree = os.path.join(root, "apps", "vorn")
        made = json.loads(subprocess.run([PAYLOAD_TREE, tree], check=True, capture_output=True,
                                         text=True, timeout=60).stdout)
        program = os.path.join(tree, "vorn_desktop")
        shutil.copy(PROGRAM, program)
        os.chmod(tree, 0o700)
        home = os.path.join(root, "user")
        os.mkdir(home)
        env = fresh_environment(home)
        env["XDG_DATA_HOME"] = os.path.join(root, "data")
        env["VORN_TEST_RUNTIME_RELEASE_KEY"] = made["key"]

        driver = Driver(env)
        try:
            driver.start(program)
            driver.wait_loaded()
            ok, answer = driver.invoke("runtime_diagnostics", {})
        finally:
            driver.close()

    assert ok, "runtime_diagnostics failed: %r" % (answer,)
    expected = [
        {"id": "install_root", "ok": True},
        {"id": "install_ancestors", "ok": True},
        {"id": "payload", "ok": True},
        {"id": "version", "ok": True, "detail": made["version"]},
        {"id": "data_home", "ok": True, "detail": "not created yet"},
        {"id": "data_home_inheritance", "ok": True},
    ]
    assert answer.get("checks") == expected, "checks: %r" % (answer,)
    lines = answer.get("report", "").split("\n")
    assert "install folder: " + tree in lines, "report: %r" % lines
    assert [line for line in lines if line.startswith("[")] == [
        "[ok] install_root",
        "[ok] install_ancestors",
        "[ok] payload",
        "[ok] version: " + made["version"],
        "[ok] data_home: not created yet",
        "[ok] data_home_inheritance",
    ], "report: %r" % lines


def main():
    if not os.environ.get("DISPLAY"):
        print("needs an X display (the test command runs under xvfb-run)")
        return 1
    diagnostics_from_a_fixture_tree()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
