// The page-wide state of a browser install: one `InstallProgress`, kept outside any
// screen, merged from the page's own start, the job's replies and the daemon's
// install events; and the texts that describe it.

import { formatSize } from "../i18n/format";
import { t } from "../i18n/translate";
import { codeText, errorText } from "../shell/error_texts";

export type InstallPhase = "requested" | "resolve" | "download" | "verify" | "extract" | "done" | "error";

export interface InstallProgress {
  jobId?: string;
  version?: string;
  phase: InstallPhase;
  bytes?: number;
  total?: number;
  /** Bytes per second, only during "download". */
  speedBps?: number;
  message?: string;
  /** The text shown to the user. */
  error?: string;
  errorCode?: string;
  errorDetail?: string;
  startedAt: number;
  updatedAt: number;
  /** A reinstall of a damaged version. */
  replace?: boolean;
}

/** A "browser.install" event, as the dispatch hands it on. */
export interface InstallEvent {
  version: string;
  phase: Exclude<InstallPhase, "requested">;
  bytes?: number;
  total?: number;
  message?: string;
  code?: string;
  auto?: boolean;
  at?: string;
}

/** GET /v1/browsers/jobs/{id}. */
export interface InstallJob {
  job_id?: string;
  status: "running" | "done" | "error" | string;
  version?: string;
  phase?: string;
  bytes?: number;
  total?: number;
  browser?: { size_bytes?: number } | null;
  error?: { error?: string; message?: string; details?: { code?: string } | null } | null;
}

export type ActiveInstall = InstallProgress & { phase: Exclude<InstallPhase, "done" | "error"> };

export const isActive = (value: InstallProgress | undefined): value is ActiveInstall =>
  value !== undefined && value.phase !== "done" && value.phase !== "error";

const count = (value: unknown): number | undefined =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : undefined;
const text = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);

// Failures only an install reports; the error texts know the other browser codes.
const INSTALL_CODES = new Set(["browser.disk_full", "browser.signature_invalid", "browser.sdk_mismatch"]);

const knownText = (code: string | undefined): string | undefined =>
  code === undefined ? undefined : INSTALL_CODES.has(code) ? t(`api.${code}`) : codeText(code);

/** The sentence for an install failure's code: the error texts' one, else the generic. */
export const installErrorText = (code: string | undefined): string => knownText(code) ?? t("api.browser.install_failed");

/** None without a value or after an error, 100 when done, the share of the total
 *  when both are known, else indeterminate. */
export function progressPercent(value: InstallProgress | undefined): number | "indeterminate" | undefined {
  if (!value || value.phase === "error") return undefined;
  if (value.phase === "done") return 100;
  if (value.bytes !== undefined && value.total !== undefined && value.total > 0) {
    return Math.min(100, Math.max(0, Math.floor((value.bytes * 100) / value.total)));
  }
  return "indeterminate";
}

/** The value at the start of an install the page asked for. */
export const requested = (version: string, now: number, replace = false): InstallProgress =>
  ({ version, phase: "requested", startedAt: now, updatedAt: now, ...(replace ? { replace: true } : {}) });

/** An install that could not start: the text for the refusal's code when there is
 *  one, else the error's own text. */
export function startFailed(value: InstallProgress, error: unknown, now: number): InstallProgress {
  const fields = (error ?? {}) as { code?: unknown; message?: unknown; details?: { code?: unknown } | null };
  const code = text(fields.details?.code) ?? text(fields.code);
  return {
    ...value, phase: "error", speedBps: undefined, updatedAt: now,
    error: knownText(code) ?? errorText(error),
    errorCode: code, errorDetail: text(fields.message),
  };
}

/** The value after an install event; the same value when the event changes nothing. */
export function mergeEvent(value: InstallProgress | undefined, event: InstallEvent, now: number): InstallProgress | undefined {
  if (event.auto === true) return value;
  let base = value;
  if (!isActive(value) || event.phase === "resolve") {
    // A new run. Only an active run's job and reinstall carry over: a finished job
    // polled again would end the new run with its own outcome.
    const carried = isActive(value) ? { jobId: value.jobId, ...(value.replace ? { replace: true } : {}) } : {};
    base = { ...carried, version: event.version, phase: "requested", startedAt: now, updatedAt: now };
  } else if (value.version !== undefined && value.version !== event.version) {
    return value;
  }
  const old = base!;
  const samePhase = old.phase === event.phase;
  const bytes = count(event.bytes) ?? (samePhase ? old.bytes : undefined);
  const total = count(event.total) ?? (samePhase ? old.total : undefined);
  const elapsed = now - old.updatedAt;
  const grew = bytes !== undefined && old.bytes !== undefined && bytes > old.bytes && elapsed > 0;
  const speed = grew ? ((bytes - old.bytes!) * 1000) / elapsed : old.speedBps;
  const next: InstallProgress = {
    ...old, version: event.version, phase: event.phase, bytes, total,
    speedBps: event.phase === "download" ? speed : undefined,
    message: text(event.message) ?? old.message, updatedAt: now,
  };
  if (event.phase === "error") {
    const code = text(event.code);
    Object.assign(next, { error: installErrorText(code), errorCode: code, errorDetail: text(event.message) });
  }
  return next;
}

/** The value after a job reply; "running" changes nothing. */
export function mergeJob(value: InstallProgress, job: InstallJob, now: number): InstallProgress {
  const version = text(job.version) ?? value.version;
  if (job.status === "done") {
    const size = count(job.browser?.size_bytes);
    return {
      ...value, version, phase: "done", bytes: size ?? value.bytes, total: size ?? value.total, updatedAt: now,
      speedBps: undefined, error: undefined, errorCode: undefined, errorDetail: undefined,
    };
  }
  if (job.status === "error") {
    const code = text(job.error?.details?.code) ?? text(job.error?.error);
    return {
      ...value, version, phase: "error", speedBps: undefined, updatedAt: now,
      error: installErrorText(code), errorCode: code, errorDetail: text(job.error?.message),
    };
  }
  return value;
}

/** The phase as words; download with its sizes as far as they are known. */
export function phaseText(value: Pick<InstallProgress, "phase" | "bytes" | "total">): string {
  switch (value.phase) {
    case "requested": return t("engine.progress.phase.download_only");
    case "download":
      if (value.bytes !== undefined && value.total !== undefined) {
        return t("engine.progress.phase.download", { done: formatSize(value.bytes), total: formatSize(value.total) });
      }
      return value.bytes !== undefined
        ? t("engine.progress.phase.download_bytes", { done: formatSize(value.bytes) })
        : t("engine.progress.phase.download_only");
    default: return t(`engine.progress.phase.${value.phase}`);
  }
}

/** The progress line: the phase, in download the percent, and the speed. */
export function progressLine(value: InstallProgress): string {
  const parts = [phaseText(value)];
  const percent = progressPercent(value);
  if (value.phase === "download" && typeof percent === "number") parts.push(t("engine.progress.percent", { percent }));
  if (value.speedBps !== undefined && value.speedBps > 0) parts.push(t("engine.progress.speed", { rate: formatSize(value.speedBps) }));
  return parts.join(" · ");
}

/** What a screen reader hears: the version, the phase, the percent in steps of 25. */
export function spokenStatus(value: InstallProgress): string {
  const label = value.version ? t("engine.progress.label", { version: value.version }) : t("engine.progress.label_resolving");
  const phase = value.phase === "download" ? t("engine.progress.phase.download_only") : phaseText(value);
  const percent = progressPercent(value);
  const step = typeof percent === "number" ? ` ${t("engine.progress.percent", { percent: Math.floor(percent / 25) * 25 })}` : "";
  return `${label}: ${phase}${step}`;
}

export type Transition = (before: InstallProgress | undefined, after: InstallProgress | undefined) => void;

/** The one value of the page, with change notifications; `announce` false (a replayed
 *  event) changes the value without telling the transition listeners. */
export function createInstallStore() {
  let value: InstallProgress | undefined;
  const listeners = new Set<() => void>();
  const transitions = new Set<Transition>();
  return {
    get: () => value,
    set(next: InstallProgress | undefined, announce = true) {
      if (next === value) return;
      const before = value;
      value = next;
      for (const listener of [...listeners]) listener();
      if (announce) for (const listener of [...transitions]) listener(before, next);
    },
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    onTransition(listener: Transition) {
      transitions.add(listener);
      return () => void transitions.delete(listener);
    },
  };
}

export type InstallStore = ReturnType<typeof createInstallStore>;

export const installProgress = createInstallStore();
