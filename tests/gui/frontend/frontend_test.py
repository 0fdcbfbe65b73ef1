"""The built front end in the real program, under a virtual X display and driven by
WebKit's WebDriver, with a fresh home: where the page is, its mount, platform and
language; the daemon queries against a host that does not offer the daemon's commands
yet; a console error reaching desktop.log without the data folder's path; screenshots;
the saved theme in the page and its storage across a restart; and the start-up figures.

usage: frontend_test.py PROGRAM ARTIFACT_DIR [RUNS]
  RUNS > 1 only prints the figures of that many starts (a benchmark, not a test).
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import Driver, fresh_environment, wait_for  # noqa: E402

PROGRAM, ARTIFACTS = sys.argv[1:3]
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 1

FIGURES = """
const mark = performance.getEntriesByName("vorn:first-frame")[0];
return mark ? {frame: mark.startTime, origin: performance.timeOrigin} : null;
"""


def read_log(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def start(home):
    """Starts the program; returns the driver, the wall-clock start and the figures."""
    driver = Driver(fresh_environment(home))
    try:
        started = driver.start(PROGRAM)
        figures = wait_for(lambda: driver.execute(FIGURES), 60, "the first frame after the first commit")
    except BaseException:
        driver.close()
        raise
    navigation_ms = figures["frame"]
    program_ms = figures["origin"] + figures["frame"] - started * 1000
    return driver, started, navigation_ms, program_ms


# The page's data cache, found through React's current root fiber (StrictMode, then the
# cache's provider): the test reads the daemon queries' states without any test
# code in the page.
QUERY_STATES = """
const root = document.getElementById("root");
let fiber = root[Object.keys(root).find((k) => k.startsWith("__reactContainer$"))]?.stateNode.current;
while (fiber && !fiber.memoizedProps?.client) fiber = fiber.child;
const cache = fiber?.memoizedProps.client;
const state = (key) => {
  const s = cache?.getQueryState(key);
  return s ? {status: s.status, fetchStatus: s.fetchStatus, data: s.dataUpdateCount, errors: s.errorUpdateCount,
              code: s.error?.code ?? null} : null;
};
return {status: state(["daemon", "status"]), connection: state(["daemon", "connection"]),
        heading: document.querySelector("#root h1")?.textContent ?? null};
"""


def webview_errors(log):
    return [l for l in read_log(log).splitlines() if "ERROR webview" in l]


def check_daemon_queries(driver, home, started):
    """No daemon is started (the test build reports it stopped): the status query reads
    again at its interval without failing, and the page logs no error in its first 10 s."""
    log = os.path.join(home, ".local", "share", "Vorn", "logs", "desktop.log")

    def observed():
        states = driver.execute(QUERY_STATES)
        polled = states["status"] and states["status"]["data"] >= 2
        return states if polled and time.time() - started >= 10 else None
    states = wait_for(observed, 30, "two status reads and 10 s since the start")
    assert states["status"]["status"] == "success" and states["status"]["errors"] == 0, states
    assert states["connection"] is None or states["connection"]["errors"] == 0, states
    assert states["heading"] == "Profiles", states
    assert webview_errors(log) == [], webview_errors(log)
    driver.screenshot(os.path.join(ARTIFACTS, "frontend-client.png"))


def check_page(driver, home):
    state = driver.execute("""return {href: location.href,
        platform: document.documentElement.getAttribute("data-platform"),
        heading: document.querySelector("#root > * h1, #root h1")?.textContent ?? null,
        bridge: typeof window.__VORN_IPC__, forwarded: console.__vornForwarded === true,
        lang: document.documentElement.getAttribute("lang"),
        dir: document.documentElement.getAttribute("dir"),
        direction: getComputedStyle(document.documentElement).direction};""")
    # English leaves the start page's language as it is and sets no direction.
    assert state == {"href": "vorn://localhost/index.html", "platform": "linux", "heading": "Profiles",
                     "bridge": "object", "forwarded": True, "lang": "en", "dir": None,
                     "direction": "ltr"}, state

    data_dir = os.path.join(home, ".local", "share", "Vorn")
    log = os.path.join(data_dir, "logs", "desktop.log")
    driver.execute("console.error('cannot open ' + arguments[0] + '/profiles.db');", data_dir)

    def forwarded():
        lines = [l for l in read_log(log).splitlines() if "ERROR webview: " in l]
        return lines if any("cannot open" in l for l in lines) else None
    lines = wait_for(forwarded, 20, "the forwarded console error in desktop.log")
    assert len(lines) == 1, lines
    assert "<data-dir>/profiles.db" in lines[0] and data_dir not in lines[0], lines[0]


THEME = """return {theme: document.documentElement.getAttribute("data-theme"),
                 stored: localStorage.getItem("vorn-theme")};"""


LOADED_FACES = """return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family)
                   .filter((name, i, all) => all.indexOf(name) === i);"""


def check_saved_theme():
    """settings.json's theme reaches the page and its storage key; the key outlives a
    restart of the program (the webview's storage is kept)."""
    with tempfile.TemporaryDirectory() as home:
        config = os.path.join(home, ".config", "com.vorn.desktop")
        os.makedirs(config)
        with open(os.path.join(config, "settings.json"), "w", encoding="utf-8") as f:
            f.write('{"theme": "light"}')
        for run in range(2):
            driver = start(home)[0]
            try:
                state = wait_for(lambda: (lambda s: s if s["stored"] == "light" else None)(driver.execute(THEME)),
                                 20, "the saved theme in page storage (start %d)" % (run + 1))
                assert state == {"theme": "light", "stored": "light"}, state
                if run == 0:
                    # The heading waits for its face, served from the program's assets.
                    faces = wait_for(lambda: driver.execute(LOADED_FACES) or None, 20, "a loaded typeface")
                    assert faces == ["Geist"], faces
                    driver.screenshot(os.path.join(ARTIFACTS, "frontend-theme-light.png"))
            finally:
                driver.close()


def main():
    if not os.environ.get("DISPLAY"):
        print("needs an X display (the test command runs under xvfb-run)")
        return 1
    os.makedirs(ARTIFACTS, exist_ok=True)
    figures = []
    for run in range(RUNS):
        with tempfile.TemporaryDirectory() as home:
            driver, started, navigation_ms, program_ms = start(home)
            try:
                if run == 0 and RUNS == 1:
                    check_daemon_queries(driver, home, started)
                    check_page(driver, home)
                    for name in ("frontend-start.png", "frontend-catalogs.png"):
                        driver.screenshot(os.path.join(ARTIFACTS, name))
            finally:
                driver.close()
            if run == 0 and RUNS == 1:
                check_saved_theme()
            figures.append((navigation_ms, program_ms))
            print("start-up: navigation to first frame %.0f ms, program start to first frame %.0f ms"
                  % (navigation_ms, program_ms))
    if RUNS > 1:
        nav = sorted(f[0] for f in figures)
        prog = sorted(f[1] for f in figures)
        print("median of %d: navigation to first frame %.0f ms (budget 300), program start to first frame "
              "%.0f ms (budget 2000)" % (RUNS, nav[RUNS // 2], prog[RUNS // 2]))
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
