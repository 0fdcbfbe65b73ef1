"""Start-up of the desktop program against a bare GTK + WebKitGTK program showing the
same page with the library's defaults. Run by hand, under a virtual display:

  xvfb-run -a -s "-screen 0 1920x1080x24" python3 tests/bench/startup/startup_bench.py \
      [--program build/release/apps/desktop/vorn_desktop] [--dist FOLDER] [--runs 20]

Each run starts both programs, one after the other in alternating order, each with a
fresh home folder. For each it takes, from the exec: the page's load event, and the
first paint of the page's content (the web view's last GTK draw within 2 s of the
load event: the UI process paints what the web process last sent, and a draw can
come before the compositor has anything to show); and the peak resident memory
(VmHWM) of the UI process, the web process and the network process; and, to tell
the program's own start-up from the web engine's, when the window is shown. It prints the
medians and the program's figures as a share of the bare program's.

The bare program and the preloaded tracer are compiled by this script.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
SETTLE_NS = 2_000_000_000  # the window after the load event in which the content is painted


def pkg_flags():
    return subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"],
                          check=True, capture_output=True, text=True).stdout.split()


def build(work):
    flags = pkg_flags()
    tracer = os.path.join(work, "paint_trace.so")
    bare = os.path.join(work, "bare_webview")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", tracer, os.path.join(HERE, "paint_trace.c")] + flags
                   + ["-ldl"], check=True)
    subprocess.run(["cc", "-O2", "-o", bare, os.path.join(HERE, "bare_webview.c")] + flags, check=True)
    return tracer, bare


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def peak_kib(pid):
    """(name, VmHWM in KiB) of a process, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return fields["Name"].strip(), int(fields["VmHWM"].split()[0])
    except (OSError, KeyError):
        return None


def measure(command, tracer, env_extra):
    with tempfile.TemporaryDirectory() as home:
        trace = os.path.join(home, "trace.txt")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("XDG_") and k not in ("VORN_HOME", "LD_PRELOAD")}
        env.update(HOME=home, LD_PRELOAD=tracer, PAINT_TRACE_FILE=trace, **env_extra)
        started = time.monotonic_ns()
        child = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            load = None
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                events = read_trace(trace)
                load = next((t for kind, t in events if kind == "load"), None)
                if load is not None and time.monotonic_ns() > load + SETTLE_NS + 200_000_000:
                    break
                time.sleep(0.05)
            if load is None:
                raise RuntimeError("no load event from %s" % command[0])
            memory = {"ui": peak_kib(child.pid)[1]}
            for pid in descendants(child.pid):
                got = peak_kib(pid)
                if got and got[0].startswith("WebKitWebProces"):
                    memory["web"] = got[1]
                elif got and got[0].startswith("WebKitNetworkPr"):
                    memory["network"] = got[1]
        finally:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        draws = [t for kind, t in events if kind == "draw" and t <= load + SETTLE_NS]
        shown = next(t for kind, t in events if kind == "show")
        return {"show": (shown - started) / 1e6, "load": (load - started) / 1e6, "paint": (max(draws) - started) / 1e6 if draws else float("nan"),
                **{k: v / 1024 for k, v in memory.items()}}


def read_trace(path):
    try:
        with open(path) as f:
            return [(kind, int(t)) for kind, t in (line.split() for line in f if line.strip())]
    except FileNotFoundError:
        return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "release", "apps", "desktop", "vorn_desktop"))
    default_dist = os.path.join(ROOT, "frontend", "dist")
    if not os.path.isfile(os.path.join(default_dist, "index.html")):
        default_dist = os.path.join(ROOT, "frontend", "placeholder")
    parser.add_argument("--dist", default=default_dist, help="the front-end folder the program embeds")
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs an X display: run under xvfb-run")

    work = tempfile.mkdtemp(prefix="vorn-startup-bench-")
    try:
        tracer, bare = build(work)
        subjects = {"program": [args.program], "bare": [bare, args.dist]}
        results = {name: [] for name in subjects}
        for run in range(args.runs):
            order = list(subjects) if run % 2 == 0 else list(reversed(list(subjects)))
            for name in order:
                results[name].append(measure(subjects[name], tracer, {}))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    keys = [("show", "window shown, ms"), ("load", "load event, ms"), ("paint", "first paint, ms"), ("ui", "UI process peak, MiB"),
            ("web", "web process peak, MiB"), ("network", "network process peak, MiB")]
    print("%d runs each; medians" % args.runs)
    print("%-28s %10s %10s %8s" % ("", "program", "bare", "ratio"))
    for key, label in keys:
        values = {name: statistics.median(r[key] for r in results[name] if key in r) for name in results}
        print("%-28s %10.1f %10.1f %8.2f" % (label, values["program"], values["bare"],
                                              values["program"] / values["bare"]))


if __name__ == "__main__":
    main()
