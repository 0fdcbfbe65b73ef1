// One view of the daemon from the host's status, the connection and the page's own
// health check, and the rules that follow from it: poll intervals, the strip's texts
// and actions, the code a blocked screen reports and the page's diagnostics text.

import { redact } from "./api_error";
import type { DaemonConnection, DaemonStatus } from "./host_records";

export type HealthResult =
  | { kind: "pending" }
  | { kind: "ok"; version: string | undefined }
  | { kind: "error"; message: string };

export type DaemonView =
  | { state: "connecting" }
  | { state: "connected"; version: string | undefined }
  | { state: "not_running" }
  | { state: "error"; message: string; code?: string; detail?: string };

export type DaemonViewState = DaemonView["state"];

/** A failure no health answer can override: a payload or a daemon the desktop must
 *  not trust. */
export const isFatalCode = (code: string | null | undefined): code is string =>
  code === "daemon.sidecar_tampered" || code === "daemon.untrusted" || (code?.startsWith("runtime.") ?? false);

export const RUNTIME_BANNERS = [
  "install_unprotected", "path_redirected", "payload_missing", "payload_tampered", "signature_invalid",
  "version_mismatch", "home_unprotected", "home_repair_failed", "home_repair_denied", "home_registered_elsewhere",
  "registered_manual", "unknown",
] as const;

export type RuntimeBanner = (typeof RUNTIME_BANNERS)[number];

export function bannerKey(code: string): RuntimeBanner {
  const key = code.slice("runtime.".length);
  return code.startsWith("runtime.") && (RUNTIME_BANNERS as readonly string[]).includes(key)
    ? (key as RuntimeBanner)
    : "unknown";
}

const FAILED = "daemon failed";

function failedView(status: DaemonStatus): DaemonView {
  return {
    state: "error",
    message: status.message || FAILED,
    ...(status.code ? { code: status.code } : {}),
    ...(status.detail ? { detail: status.detail } : {}),
  };
}

/** The view, by the first of these that holds. */
export function daemonViewOf(
  status: DaemonStatus | undefined,
  statusError: unknown,
  connection: DaemonConnection | undefined,
  health: HealthResult,
): DaemonView {
  if (status?.state === "failed" && isFatalCode(status.code)) return failedView(status);
  if (health.kind === "ok") return { state: "connected", version: health.version };
  if (statusError !== undefined && statusError !== null) return { state: "error", message: redact(statusError) };
  if (!status) return { state: "connecting" };
  switch (status.state) {
    case "stopped":
      return { state: "not_running" };
    case "failed":
      return failedView(status);
    case "running":
      return connection && health.kind === "error" ? { state: "error", message: health.message } : { state: "connecting" };
    default:
      return { state: "connecting" };
  }
}

export const HIDDEN_POLL_MS = 60_000;

export function statusPollMs(view: DaemonView, hidden: boolean): number {
  if (hidden) return HIDDEN_POLL_MS;
  if (view.state === "connecting") return 750;
  return view.state === "connected" ? 60_000 : 3000;
}

export function healthPollMs(health: HealthResult, hidden: boolean): number {
  if (hidden) return HIDDEN_POLL_MS;
  return health.kind === "ok" ? 15_000 : 1500;
}

export type DaemonAction = "restart" | "reinstall" | "diagnostics";

export interface StripContent {
  titleKey: string;
  bodyKey: string;
  bodyValues?: Record<string, string>;
  /** The first is the strip's button, the others its links. */
  actions: DaemonAction[];
}

export const MANUAL_START_COMMAND = "vorn runtime start";

const bannerTexts = (name: string, actions: DaemonAction[]): StripContent => ({
  titleKey: `daemon.banner.${name}.title`,
  bodyKey: `daemon.banner.${name}.body`,
  actions,
});

const REINSTALL_BANNERS: readonly RuntimeBanner[] = ["payload_missing", "payload_tampered", "signature_invalid", "version_mismatch"];

function fatalStrip(code: string): StripContent {
  if (code === "daemon.sidecar_tampered") return bannerTexts("runtime.payload_tampered", ["reinstall"]);
  if (code === "daemon.untrusted") {
    return { titleKey: "daemon.strip.untrusted", bodyKey: "daemon.strip.untrusted_detail", actions: ["restart"] };
  }
  const key = bannerKey(code);
  if (REINSTALL_BANNERS.includes(key)) return bannerTexts(`runtime.${key}`, ["reinstall", "diagnostics"]);
  if (key === "registered_manual") {
    return { ...bannerTexts("runtime.registered_manual", ["restart", "diagnostics"]), bodyValues: { command: MANUAL_START_COMMAND } };
  }
  return bannerTexts(`runtime.${key}`, key === "unknown" ? ["restart", "diagnostics"] : ["diagnostics"]);
}

const STOPPED_BANNERS: Record<string, DaemonAction[]> = {
  "daemon.exited": ["restart", "diagnostics"],
  "daemon.start_failed": ["restart", "diagnostics"],
  "daemon.stop_failed": ["diagnostics"],
  "daemon.unavailable": ["restart", "diagnostics"],
};

/** What the strip says; none while the daemon is connecting or connected.
 *  `reportCode` is the code of the latest status the host gave. */
export function stripContent(view: DaemonView, reportCode: string | null | undefined): StripContent | undefined {
  if (view.state === "connected" || view.state === "connecting") return undefined;
  const code = (view.state === "error" ? view.code : undefined) ?? reportCode ?? undefined;
  if (view.state === "error" && isFatalCode(code)) return fatalStrip(code);
  const actions = code ? STOPPED_BANNERS[code] : undefined;
  if (code && actions) return bannerTexts(code.slice("daemon.".length), actions);
  return { titleKey: "daemon.strip.offline", bodyKey: "daemon.strip.offline_detail", actions: ["restart"] };
}

/** The code a screen blocked by the daemon registers, if it is blocked. */
export function blockingCode(view: DaemonView, reportCode: string | null | undefined): string | undefined {
  if (view.state === "not_running") return reportCode || "daemon.not_running";
  if (view.state === "error") return view.code || "daemon.error";
  return undefined;
}

export const START_TIMEOUT_CODE = "daemon.start_timeout";
export const START_TIMEOUT_MS = 30_000;

/** The daemon's phase as the error reports read it. */
export type BlockingPhase = "running" | "starting" | "failed";

export function phaseOf(view: DaemonView): BlockingPhase {
  if (view.state === "connected") return "running";
  return view.state === "connecting" ? "starting" : "failed";
}

/** The restart's failure in words: the page outside the desktop cannot restart. */
export function restartErrorKey(error: unknown): "daemon.restart.browser_only" | "daemon.restart.failed" {
  return /only available inside the desktop app/i.test(redact(error)) ? "daemon.restart.browser_only" : "daemon.restart.failed";
}

/** The diagnostics the page writes itself when the host gives none. */
export function pageDiagnostics(view: DaemonView, now: Date): string {
  const lines = ["=== Vorn runtime diagnostics ===", `Time:    ${now.toISOString()}`, `State:   ${view.state}`];
  if (view.state === "error") {
    lines.push(`Code:    ${view.code ?? "none"}`);
    if (view.detail) lines.push(`Detail:  ${view.detail}`);
    lines.push(`Message: ${redact(view.message)}`);
  }
  return lines.join("\n");
}
