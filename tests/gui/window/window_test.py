"""The main window as the X server shows it, each scenario on a virtual display of its
own (so that no other test's window lies over this one), driven through WebKit's
WebDriver with a fresh home:

- title: the window's caption (WM_NAME) follows the page's title as the page moves
  between its pages.
- first-frame: under a saved dark theme, no frame that the server shows before the
  page's first paint is lighter than the theme's background: the window and its
  webview start on that background, not on the toolkit's light one.

usage: window_test.py PROGRAM FRAMES ARTIFACT_DIR SCENARIO
  FRAMES: the x11_frames helper; SCENARIO: title | first-frame
"""

import contextlib
import glob
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from webdriver import Driver, fresh_environment, own_display, wait_for  # noqa: E402

PROGRAM, FRAMES, ARTIFACTS, SCENARIO = sys.argv[1:5]

HEADING = 'return document.querySelector("#main h1")?.textContent ?? null;'


def environment(home, display):
    env = fresh_environment(home)
    env["DISPLAY"] = display
    env.pop("XAUTHORITY", None)
    return env


def window_titles(display):
    """WM_NAME of each viewable top-level window of a program (one with _NET_WM_PID)
    on `display`; the toolkit's unmapped helper windows carry the program's name."""
    tree = subprocess.run(["xwininfo", "-display", display, "-root", "-children"], check=True,
                          capture_output=True, text=True).stdout
    titles = []
    for line in tree.splitlines():
        words = line.split()
        if not words or not words[0].startswith("0x"):
            continue
        props = subprocess.run(["xprop", "-display", display, "-id", words[0], "_NET_WM_PID", "WM_NAME"],
                               capture_output=True, text=True).stdout
        shown = subprocess.run(["xwininfo", "-display", display, "-id", words[0]], capture_output=True,
                               text=True).stdout
        if "_NET_WM_PID(CARDINAL) = " not in props or "Map State: IsViewable" not in shown:
            continue
        for prop in props.splitlines():
            if prop.startswith("WM_NAME(") and " = " in prop:
                titles.append(json.loads(prop.split(" = ", 1)[1]))
    return titles


def title():
    """The caption is the page's title, "{page} - Vorn", on every page the user opens."""
    with own_display() as display, tempfile.TemporaryDirectory() as home:
        driver = Driver(environment(home, display))
        try:
            driver.start(PROGRAM)
            wait_for(lambda: driver.execute(HEADING) == "Profiles", 60, "the profiles page")
            for address, heading, caption in (("#/proxies", "Proxies", "Proxies - Vorn"),
                                              ("#/trash", "Trash", "Trash - Vorn"),
                                              ("#/profiles", "Profiles", "Profiles - Vorn")):
                driver.execute("location.hash = arguments[0];", address)
                wait_for(lambda: driver.execute(HEADING) == heading, 20, "the page of " + address)
                try:
                    wait_for(lambda: window_titles(display) == [caption], 20, "the caption " + caption)
                except AssertionError:
                    raise AssertionError("%s: page title %r, window captions %r" % (
                        address, driver.execute("return document.title"), window_titles(display))) from None
        finally:
            driver.close()


# The theme's background as the page resolves --bg (the way it reads its frame
# colours), and the earliest sign of the page's own drawing: its first contentful
# paint or the mark of its first frame, in milliseconds since the epoch.
PAGE = """
const canvas = document.createElement("canvas");
canvas.width = canvas.height = 1;
const g = canvas.getContext("2d");
g.fillStyle = getComputedStyle(document.documentElement).getPropertyValue("--bg").trim();
g.fillRect(0, 0, 1, 1);
const frame = performance.getEntriesByName("vorn:first-frame");
const marks = [...performance.getEntriesByType("paint"), ...frame];
return frame.length === 0 ? null : {
  theme: document.documentElement.getAttribute("data-theme"),
  background: [...g.getImageData(0, 0, 1, 1).data],
  painted: performance.timeOrigin + Math.min(...marks.map((m) => m.startTime))};
"""

# A pixel counts as lighter once its luma exceeds the background's by more than the
# rounding of the colour conversions.
TOLERANCE = 2


def luma(rgb):
    return (2126 * rgb[0] + 7152 * rgb[1] + 722 * rgb[2] + 5000) // 10000


def write_settings(home, settings):
    folder = os.path.join(home, ".config", "com.vorn.desktop")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    with open(os.path.join(folder, "settings.json"), "w", encoding="utf-8") as f:
        json.dump(settings, f)


def stored_theme(home):
    """The page's "vorn-theme" as the webview's storage on disk holds it (read from a
    copy: the webview has the database open), or None."""
    for database in glob.glob(os.path.join(home, ".local", "share", "com.vorn.desktop", "**", "*.localstorage"),
                              recursive=True):
        with tempfile.TemporaryDirectory() as copy:
            try:
                for part in glob.glob(database + "*"):
                    shutil.copy(part, copy)
            except FileNotFoundError:
                continue  # a journal ended while copied: read again on the next call
            try:
                with contextlib.closing(sqlite3.connect(os.path.join(copy, os.path.basename(database)))) as db:
                    row = db.execute("SELECT value FROM ItemTable WHERE key = 'vorn-theme'").fetchone()
            except sqlite3.Error:
                continue  # copied while written
            if row:
                return bytes(row[0]).decode("utf-16-le")
    return None


def first_frame():
    """The second start under a saved dark theme (the first one leaves the theme in the
    page's storage on disk, so that the page itself draws dark from its first frame,
    as on every start but the very first on a light desktop): every
    frame read from the server before the page's first paint is at most as light as
    the theme's background."""
    with own_display() as display, tempfile.TemporaryDirectory() as home:
        write_settings(home, {"theme": "dark"})
        env = environment(home, display)
        driver = Driver(env)
        try:
            driver.start(PROGRAM)
            wait_for(lambda: stored_theme(home) == "dark", 60, "the saved theme in the page's storage on disk")
        finally:
            driver.close()

        frames_dir = os.path.join(home, "frames")
        os.mkdir(frames_dir)
        recorder = subprocess.Popen([FRAMES, frames_dir], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    text=True)
        driver = Driver(env)
        try:
            driver.start(PROGRAM)
            page = wait_for(lambda: driver.execute(PAGE), 60, "the page's first paint")
            wait_for(lambda: driver.execute(HEADING) == "Profiles", 60, "the profiles page")
            # Two animation frames: the page's current state has reached the window.
            driver.screenshot(os.path.join(ARTIFACTS, "window-first-final.png"))
        finally:
            recorder.stdin.close()
            lines = recorder.stdout.read().splitlines()
            recorder.wait(timeout=60)
            driver.close()

        assert page["theme"] == "dark", page
        ground = luma(page["background"])
        before, lighter = 0, []
        for number, line in enumerate(lines):
            fields = line.split()
            read_at, counts = float(fields[0]), [int(c) for c in fields[3:]]
            if read_at >= page["painted"]:
                break
            before += 1
            light = sum(counts[ground + TOLERANCE + 1:])
            if light:
                brightest = max(i for i, c in enumerate(counts) if c)
                lighter.append("frame %d, %.0f ms before the page's paint: %d pixels lighter (luma up to %d)"
                               % (number, page["painted"] - read_at, light, brightest))
        for stale in glob.glob(os.path.join(ARTIFACTS, "window-first-frame-*.png")):
            os.remove(stale)
        for kept in sorted(glob.glob(os.path.join(frames_dir, "frame-*.ppm"))):
            subprocess.run(["convert", kept, os.path.join(ARTIFACTS, "window-first-" + os.path.basename(kept)
                                                          .replace(".ppm", ".png"))], check=False)
        assert before > 0, "no frame of the window before the page's paint (%d frames in all)" % len(lines)
        assert not lighter, "background luma %d (%r):\n%s" % (ground, page["background"], "\n".join(lighter))
        print("%d frames before the page's first paint, none lighter than luma %d" % (before, ground))


def main():
    os.makedirs(ARTIFACTS, exist_ok=True)
    if not shutil.which("Xvfb"):
        print("needs Xvfb")
        return 1
    {"title": title, "first-frame": first_frame}[SCENARIO]()
    print("ok: " + SCENARIO)
    return 0


if __name__ == "__main__":
    sys.exit(main())
