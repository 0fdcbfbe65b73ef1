import { describe, expect, it } from "vitest";
import { t } from "../../src/i18n/translate";
import { VornApiError } from "../../src/shell/api_error";
import { healthResultOf } from "../../src/shell/daemon_state";
import {
  bannerKey, blockingCode, daemonViewOf, healthPollMs, pageDiagnostics, restartErrorKey, statusPollMs, stripContent,
  type DaemonView, type HealthResult,
} from "../../src/shell/daemon_view";
import type { DaemonConnection, DaemonStatus } from "../../src/shell/host_records";

const status = (state: DaemonStatus["state"], code: string | null = null, extra: Partial<DaemonStatus> = {}): DaemonStatus => ({
  state, version: null, base_url: null, pid: null, managed: true, message: null, code, detail: null, slow: false, ...extra,
});
const connection: DaemonConnection = { base_url: "http://127.0.0.1:27100", connected: true, generation: 3 };
const ok: HealthResult = { kind: "ok", version: "0.3.21" };
const pending: HealthResult = { kind: "pending" };
const unavailable = { code: "command.unavailable", message: "daemon_status is not available in this build", status: 0, details: null };

type Strip = { title: string; body: string; actions: string[] };
const strip = (title: string, body: unknown, ...actions: string[]) => ({ title, body, actions }) as Strip;
const OFFLINE = ["Vorn's background service is not running", "Profiles and proxies won't work until it's back."] as const;
const TAMPERED = ["Vorn's installation was modified", "A file differs from the one that was installed. Reinstall Vorn from the official download."] as const;

const ACTION_LABELS = { restart: "Restart", reinstall: "Reinstall", diagnostics: "Copy diagnostics" } as const;

function shown(view: DaemonView, reportCode: string | null): Strip | undefined {
  const content = stripContent(view, reportCode);
  return content && {
    title: t(content.titleKey),
    body: t(content.bodyKey, content.bodyValues),
    actions: content.actions.map((a) => ACTION_LABELS[a]),
  };
}

describe("daemon view and strip", () => {
  it.each<[string, DaemonStatus | undefined, unknown, DaemonConnection | undefined, HealthResult, string, Strip | undefined]>([
    ["a fatal failure over an older healthy answer", status("failed", "runtime.payload_tampered"), undefined, connection, ok, "error", strip(...TAMPERED, "Reinstall", "Copy diagnostics")],
    ["a non-fatal failure under a healthy answer", status("failed", "daemon.exited"), undefined, connection, ok, "connected", undefined],
    ["running before the connection is known", status("running"), undefined, undefined, pending, "connecting", undefined],
    ["an unlisted runtime code", status("failed", "runtime.future_check"), undefined, undefined, pending, "error", strip("Vorn's background service could not start", "An unexpected check failed. Restart it, and copy diagnostics if it keeps happening.", "Restart", "Copy diagnostics")],
    ["stopped after a failed stop", status("stopped", "daemon.stop_failed"), undefined, undefined, pending, "not_running", strip("Vorn couldn't restart its background service", "Close Vorn completely, then open it again.", "Copy diagnostics")],
    ["set up for the command line", status("failed", "runtime.registered_manual"), undefined, undefined, pending, "error", strip("Vorn is set up for the command line", 'Start it with "vorn runtime start" in a terminal, then restart here.', "Restart", "Copy diagnostics")],
    ["the status query failing", undefined, unavailable, undefined, pending, "error", strip(...OFFLINE, "Restart")],
    ["a tampered sidecar", status("failed", "daemon.sidecar_tampered"), undefined, undefined, pending, "error", strip(...TAMPERED, "Reinstall")],
    ["an untrusted daemon", status("failed", "daemon.untrusted"), undefined, undefined, pending, "error", strip("Another program is blocking Vorn's background service", "If someone else on this computer has Vorn open, they need to close it first. Otherwise close other Vorn windows, then Restart.", "Restart")],
    ["a listed runtime code without a way to fix it here", status("failed", "runtime.home_unprotected"), undefined, undefined, pending, "error", strip("Vorn's data folder isn't protected", expect.stringMatching(/^Other users on this computer can read or change it/), "Copy diagnostics")],
    ["a start that failed", status("failed", "daemon.start_failed"), undefined, undefined, pending, "error", strip("Vorn's background service could not start", "Restart it. If that doesn't help, copy diagnostics for support.", "Restart", "Copy diagnostics")],
    ["stopped without a code", status("stopped"), undefined, undefined, pending, "not_running", strip(...OFFLINE, "Restart")],
    ["a failed health check once the connection is known", status("running"), undefined, connection,
      { kind: "error", message: "The background service stopped responding." }, "error", strip(...OFFLINE, "Restart")],
    ["a failed health check before the connection is known", status("running"), undefined, undefined,
      { kind: "error", message: "no" }, "connecting", undefined],
    ["starting", status("starting"), undefined, undefined, pending, "connecting", undefined],
    ["no status yet", undefined, undefined, undefined, pending, "connecting", undefined],
  ])("%s", (_name, s, statusError, conn, health, state, strip) => {
    const view = daemonViewOf(s, statusError, conn, health);
    expect(view.state).toBe(state);
    expect(shown(view, s?.code ?? null)).toEqual(strip);
  });

  it("keeps the failure's message, code and detail, and redacts a failed query's text", () => {
    const secret = "a".repeat(64);
    expect(daemonViewOf(status("failed", "daemon.exited", { detail: "exit code: 3" }), undefined, undefined, pending))
      .toEqual({ state: "error", message: "daemon failed", code: "daemon.exited", detail: "exit code: 3" });
    expect(daemonViewOf(undefined, new Error(`token ${secret} refused`), undefined, pending))
      .toEqual({ state: "error", message: "token <redacted> refused" });
    expect(daemonViewOf(status("running"), undefined, undefined, ok)).toEqual({ state: "connected", version: "0.3.21" });
  });

  it("looks up the error view's own code before the last status code", () => {
    const view: DaemonView = { state: "error", message: "x", code: "daemon.exited" };
    expect(shown(view, "runtime.payload_missing")?.title).toBe("Vorn's background service stopped");
    expect(shown({ state: "error", message: "x" }, "runtime.payload_missing")?.title).toBe("Vorn's installation is incomplete");
    // A not-running view never takes the fatal rows.
    expect(shown({ state: "not_running" }, "runtime.payload_missing")?.title).toBe("Vorn's background service is not running");
  });

  it("names a banner by the code after runtime. when the page knows it", () => {
    expect(["runtime.home_repair_denied", "runtime.downgrade_refused", "daemon.exited", "runtime."].map(bannerKey))
      .toEqual(["home_repair_denied", "unknown", "unknown", "unknown"]);
  });
});

describe("poll intervals", () => {
  it.each<[DaemonView, boolean, number]>([
    [{ state: "connecting" }, false, 750],
    [{ state: "not_running" }, false, 3000],
    [{ state: "error", message: "x" }, false, 3000],
    [{ state: "connected", version: "1" }, false, 60_000],
    [{ state: "connecting" }, true, 60_000],
  ])("status of %o (hidden %s) every %i ms", (view, hidden, ms) => {
    expect(statusPollMs(view, hidden)).toBe(ms);
  });

  it("health every 15 s while healthy, 1.5 s otherwise, 60 s while hidden", () => {
    expect([healthPollMs(ok, false), healthPollMs({ kind: "error", message: "x" }, false), healthPollMs(pending, false), healthPollMs(ok, true)])
      .toEqual([15_000, 1500, 1500, 60_000]);
  });
});

describe("health result", () => {
  it("is pending without a client, the daemon's version when it answers, and a text when it fails", () => {
    const failed = (error: unknown) => healthResultOf({ version: "0.3.21" }, error, true);
    expect(healthResultOf({ version: "0.3.21" }, undefined, false)).toEqual({ kind: "pending" });
    expect(healthResultOf(undefined, undefined, true)).toEqual({ kind: "pending" });
    expect(healthResultOf({ version: "0.3.21" }, undefined, true)).toEqual({ kind: "ok", version: "0.3.21" });
    expect(failed(new Error("api_request failed: cannot connect to the daemon"))).toEqual({
      kind: "error", message: "The background service stopped responding. Restart it, or send the logs from Settings › About.",
    });
    expect(failed(new VornApiError(404, "not_found", `no route ${"b".repeat(64)}`))).toEqual({ kind: "error", message: "no route <redacted>" });
  });
});

describe("daemon rules for the other screens", () => {
  it("registers the blocking code of a view", () => {
    expect([
      blockingCode({ state: "not_running" }, "daemon.exited"),
      blockingCode({ state: "not_running" }, undefined),
      blockingCode({ state: "error", message: "x", code: "runtime.payload_missing" }, "daemon.exited"),
      blockingCode({ state: "error", message: "x" }, "daemon.exited"),
      blockingCode({ state: "connecting" }, "daemon.exited"),
      blockingCode({ state: "connected", version: "1" }, undefined),
    ]).toEqual(["daemon.exited", "daemon.not_running", "runtime.payload_missing", "daemon.error", undefined, undefined]);
  });

  it("tells a restart outside the desktop from one that failed", () => {
    expect([
      new Error("daemon_restart is only available inside the desktop app"),
      "Restart is ONLY AVAILABLE INSIDE THE DESKTOP APP",
      { code: "command.unavailable", message: "daemon_restart is not available in this build", status: 0 },
      { code: "daemon.stop_failed", message: "The background service could not be stopped.", status: 0 },
    ].map(restartErrorKey)).toEqual(["daemon.restart.browser_only", "daemon.restart.browser_only", "daemon.restart.failed", "daemon.restart.failed"]);
  });

  it("writes the page's own diagnostics, the error lines only for an error view", () => {
    const now = new Date("2026-12-17T08:30:00.000Z");
    expect(pageDiagnostics({ state: "error", message: `refused ${"c".repeat(64)}`, code: "daemon.exited", detail: "exit code: 3" }, now)).toBe([
      "=== Vorn runtime diagnostics ===",
      "Time:    2026-12-17T08:30:00.000Z",
      "State:   error",
      "Code:    daemon.exited",
      "Detail:  exit code: 3",
      "Message: refused <redacted>",
    ].join("\n"));
    expect(pageDiagnostics({ state: "error", message: "gone" }, now).split("\n").slice(3)).toEqual(["Code:    none", "Message: gone"]);
    expect(pageDiagnostics({ state: "not_running" }, now).split("\n")).toHaveLength(3);
  });
});
