import { QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, render, renderHook } from "@testing-library/react";
import { useState, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ToastCenter } from "../../src/kit/toast_center";
import { AppRoot } from "../../src/shell/app_root";
import { blockingStates, createBlockingStates } from "../../src/shell/blocking_states";
import { createDataCache } from "../../src/shell/data_cache";
import { useDaemonState } from "../../src/shell/daemon_state";
import type { DaemonStatus } from "../../src/shell/host_records";
import { StartupScreen } from "../../src/shell/startup_screen";
import { SystemArea, type SystemAreaDaemon } from "../../src/shell/system_area";

const BASE_URL = "http://127.0.0.1:27100";
/** How long the stand-in host takes to answer; a poll's interval counts from the
 *  previous answer, so calls are this much further apart. */
const HOST_MS = 80;

/** A host whose daemon is in `daemon.state`; the test changes it as it goes. */
interface FakeDaemon {
  state: DaemonStatus["state"];
  connection?: "never";
  status?: "refused";
  health?: "refused";
}

function fakeHost(daemon: FakeDaemon) {
  const calls: Array<[string, number]> = [];
  const reply = (cmd: string, args: { req?: { path: string } }): unknown => {
    switch (cmd) {
      case "daemon_status":
        if (daemon.status === "refused") throw { code: "command.unavailable", message: "daemon_status is not available", status: 0, details: null };
        return { state: daemon.state, version: null, base_url: null, pid: null, managed: true, message: null, code: null, detail: null, slow: false };
      case "daemon_connection":
        return daemon.connection === "never" ? new Promise(() => {}) : { base_url: BASE_URL, connected: true, generation: 7 };
      case "api_request":
        calls.push([`api ${args.req?.path}`, Date.now()]);
        if (daemon.health === "refused") return { status: 500, headers: [], body: "daemon broke" };
        return { status: 200, headers: [["content-type", "application/json"]], body: '{"version":"0.3.21"}' };
      case "session_state":
        return { state: "signed_out" };
      case "plugin:event|listen":
        return 1;
      default:
        if (cmd.startsWith("plugin:")) return null;
        throw { code: "command.unavailable", message: `${cmd} is not available`, status: 0, details: null };
    }
  };
  window.__VORN_IPC__ = {
    // Answers come back as later tasks, as the program's do.
    invoke: vi.fn(async (cmd: string, args: { req?: { path: string } }) => {
      calls.push([cmd, Date.now()]);
      await new Promise((resolve) => setTimeout(resolve, HOST_MS));
      return reply(cmd, args);
    }),
    transformCallback: vi.fn(() => 1), unregisterCallback: vi.fn(), event: { unregisterListener: vi.fn() },
  } as unknown as NonNullable<typeof window.__VORN_IPC__>;
  const times = (what: string) => calls.filter(([c]) => c === what).map(([, at]) => at);
  return {
    count: (what: string) => times(what).length,
    /** The time between the last `n` calls. */
    gaps: (what: string, n: number) => times(what).slice(-n - 1).map((at, i, all) => at - (all[i - 1] ?? at)).slice(1),
    reset: () => void calls.splice(0),
  };
}

function wrapper({ children }: { children: ReactNode }) {
  const [cache] = useState(createDataCache);
  return <QueryClientProvider client={cache}><ToastCenter>{children}</ToastCenter></QueryClientProvider>;
}

/** Moves the fake clock on in steps, letting React render between them. */
async function advance(ms: number) {
  for (let left = ms; left > 0; left -= 50) await act(() => vi.advanceTimersByTimeAsync(Math.min(50, left)));
}

/** Moves the fake clock on until `condition` holds, at most `limitMs`. */
async function advanceUntil(condition: () => boolean, limitMs = 5000) {
  for (let waited = 0; !condition(); waited += 50) {
    if (waited >= limitMs) throw new Error("the condition never held");
    await advance(50);
  }
}

function setHidden(hidden: boolean) {
  Object.defineProperty(document, "visibilityState", { value: hidden ? "hidden" : "visible", configurable: true });
  document.dispatchEvent(new Event("visibilitychange"));
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal("matchMedia", (query: string) => ({ matches: false, media: query, addEventListener() {}, removeEventListener() {} }));
});
afterEach(() => {
  cleanup();
  setHidden(false);
  blockingStates.setReport(undefined);
  delete window.__VORN_IPC__;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("daemon state hook", () => {
  it("polls the status every 750 ms while running before the connection is known, every 3 s once stopped", async () => {
    const daemon: FakeDaemon = { state: "running", connection: "never" };
    const host = fakeHost(daemon);
    const { result } = renderHook(() => useDaemonState(), { wrapper });
    await advanceUntil(() => host.count("daemon_connection") === 1);
    await advance(3000);
    expect(result.current.state).toEqual({ state: "connecting" });
    expect(host.gaps("daemon_status", 3)).toEqual([750, 750, 750].map((ms) => ms + HOST_MS));
    daemon.state = "stopped";
    await advanceUntil(() => result.current.state.state === "not_running");
    await advance(9000);
    expect(host.gaps("daemon_status", 1)).toEqual([3000 + HOST_MS]);
  });

  it.each([
    ["the status query", { status: "refused" as const }, ["connecting", "error"]],
    ["the health check", { health: "refused" as const }, ["connecting", "error"]],
  ])("keeps a failure of %s while it polls again", async (_name, refusals, seen) => {
    fakeHost({ state: "running", ...refusals });
    const views: string[] = [];
    renderHook(() => {
      const daemon = useDaemonState();
      if (views[views.length - 1] !== daemon.state.state) views.push(daemon.state.state);
      return daemon;
    }, { wrapper });
    await advance(10_000);
    expect(views).toEqual(seen);
  });

  it("polls status and health every 60 s while the page is hidden, and re-reads both when it shows again", async () => {
    const host = fakeHost({ state: "running" });
    const { result } = renderHook(() => useDaemonState(), { wrapper });
    await advanceUntil(() => result.current.state.state === "connected");
    expect(result.current.state).toEqual({ state: "connected", version: "0.3.21" });
    expect(result.current.generation).toBe(7);
    setHidden(true);
    await advance(125_000);
    expect([host.gaps("daemon_status", 1), host.gaps("api /v1/health", 1)]).toEqual([[60_000 + HOST_MS], [60_000 + HOST_MS]]);
    host.reset();
    setHidden(false);
    await advance(200);
    expect([host.count("daemon_status"), host.count("api /v1/health")]).toEqual([1, 1]);
  });

  it("reports a start held 30 s more than 30 s once, and again only after the daemon ran", async () => {
    const reports: string[] = [];
    blockingStates.setReport((code, screen) => reports.push(`${code} ${screen}`));
    blockingStates.setPhase("running");
    const daemon: { state: DaemonStatus["state"] } = { state: "starting" };
    fakeHost(daemon);
    const { result } = renderHook(() => useDaemonState(), { wrapper });
    await advance(30_100);
    expect(blockingStates.held()).toEqual([{ code: "daemon.start_timeout", screen: "daemon" }]);
    await advance(31_000);
    expect(reports).toEqual(["daemon.start_timeout daemon"]);

    daemon.state = "stopped";
    await advanceUntil(() => result.current.state.state === "not_running");
    expect(blockingStates.held()).toEqual([{ code: "daemon.not_running", screen: "daemon" }]);
    daemon.state = "starting";
    await advanceUntil(() => result.current.state.state === "connecting");
    await advance(61_000);
    expect(reports).toEqual(["daemon.start_timeout daemon"]);

    daemon.state = "running";
    await advanceUntil(() => result.current.state.state === "connected");
    expect(blockingStates.held()).toEqual([]);
    daemon.state = "starting";
    await advanceUntil(() => result.current.state.state === "connecting", 70_000);
    await advance(61_000);
    expect(reports).toEqual(["daemon.start_timeout daemon", "daemon.start_timeout daemon"]);
  });
});

describe("start-up screen", () => {
  const heading = () => document.querySelector<HTMLElement>("[role=heading]")!;
  const visible = () => !heading().classList.contains("sr-only");

  it("shows its heading after 1.5 s, the slow text from 10 s", async () => {
    render(<StartupScreen awaiting="daemon" />);
    await advance(1499);
    expect([visible(), heading().textContent]).toEqual([false, "Starting Vorn…"]);
    await advance(1);
    expect([visible(), heading().textContent]).toEqual([true, "Starting Vorn…"]);
    await advance(8499);
    expect(heading().textContent).toBe("Starting Vorn…");
    await advance(1);
    expect(heading().textContent).toBe("Still starting. This can take a moment.");
  });

  it.each([
    ["a slow start", { awaiting: "daemon", slow: true }, true, "Still starting. This can take a moment."],
    ["the account state", { awaiting: "account" }, false, "Loading your account…"],
  ] as const)("for %s reads its text", async (_name, props, shownAtOnce, text) => {
    render(<StartupScreen {...props} />);
    expect([visible(), heading().textContent]).toEqual([shownAtOnce, text]);
  });

  it("loops the logo after its drawing, unless reduced motion is asked for", async () => {
    for (const reduced of [false, true]) {
      vi.stubGlobal("matchMedia", (query: string) => ({ matches: reduced && query.includes("reduce"), media: query }));
      const { unmount } = render(<StartupScreen awaiting="daemon" />);
      await advance(2000);
      expect(document.querySelector(".vorn-logo")?.getAttribute("data-state")).toBe(reduced ? "enter" : "loading");
      unmount();
    }
  });

  it("keeps its heading hidden when the daemon connects within 1.5 s", async () => {
    const daemon: { state: DaemonStatus["state"] } = { state: "starting" };
    fakeHost(daemon);
    render(<AppRoot />, { wrapper });
    let everShown = false;
    for (let at = 0; at < 1500; at += 50) {
      if (at === 600) daemon.state = "running";
      await advance(50);
      const shown = document.querySelector(".startup-heading:not(.sr-only)");
      everShown ||= shown !== null;
    }
    expect(everShown).toBe(false);
    expect(document.querySelector(".startup-screen")).toBeNull();
    expect(document.querySelector("main h1")?.textContent).toBe("Profiles");
  });
});

describe("system area", () => {
  const daemon = (state: SystemAreaDaemon["state"], slow = false): SystemAreaDaemon => ({ state, slow, restart: () => {}, restarting: false });
  // Each row's text, its tooltip (its description) and its action.
  const rows = () => [...document.querySelectorAll(".system-area > *")].map((row) => {
    const text = row.querySelector(".system-row-text");
    const tip = text && document.getElementById(text.getAttribute("aria-describedby") ?? "");
    return [text?.textContent ?? row.textContent, tip?.textContent, row.querySelector("button")?.textContent];
  });

  it.each<[string, SystemAreaDaemon, unknown[]]>([
    ["connecting", daemon({ state: "connecting" }), ["Reconnecting", "Connecting to the background service", undefined]],
    ["a slow start", daemon({ state: "connecting" }, true), ["Still starting. This can take a moment.", "Connecting to the background service", undefined]],
    ["not running", daemon({ state: "not_running" }), ["Background service is off", "Profiles and proxies won't work until it's back.", "Restart"]],
    ["an error", daemon({ state: "error", message: "x" }), ["Background service is off", "Profiles and proxies won't work until it's back.", "Restart"]],
    ["connected", daemon({ state: "connected", version: "1" }), ["Update ready", undefined, undefined]],
  ])("shows one row while %s", (_name, d, row) => {
    render(<SystemArea daemon={d} rows={[null, <span key="u">Update ready</span>, <span key="b">Installing browser</span>]} />);
    expect(rows()).toEqual([row]);
  });
});

describe("blocking states", () => {
  it("send a registration held 30 s once per code, per screen for other codes, and only while running for those", async () => {
    const states = createBlockingStates();
    const sent: string[] = [];
    states.setReport((code, screen) => sent.push(`${code} ${screen}`));
    states.setPhase("failed");
    const early = states.register("daemon.exited", "daemon");
    await advance(29_000);
    early();
    const shared = [states.register("runtime.payload_missing", "daemon"), states.register("runtime.payload_missing", "daemon")];
    const elsewhere = states.register("runtime.payload_missing", "profiles");
    const other = states.register("profiles.load_failed", "profiles");
    shared[0]();
    await advance(30_000);
    expect(sent).toEqual(["runtime.payload_missing daemon"]);
    [shared[1], elsewhere, other].forEach((release) => release());

    states.setPhase("running");
    const again = [states.register("runtime.payload_missing", "daemon"), states.register("profiles.load_failed", "profiles"),
      states.register("profiles.load_failed", "trash")];
    await advance(30_000);
    expect(sent).toEqual(["runtime.payload_missing daemon", "runtime.payload_missing daemon", "profiles.load_failed profiles", "profiles.load_failed trash"]);
    again.forEach((release) => release());
    expect(states.held()).toEqual([]);
  });
});
