// Checking proxies: a queue of at most eight checks in flight, its progress and
// cancel, and the summary a run the user started ends with.

import { t } from "../i18n/translate";

export const CHECKS_IN_FLIGHT = 8;
const NAMES_SHOWN = 3;

export type CheckOutcome = "ok" | "failed" | "skipped";

export interface CheckRunSummary {
  total: number;
  ok: number;
  /** Labels of the proxies whose check answered not ok. */
  failed: string[];
  /** Labels of the proxies whose check request failed. */
  skipped: string[];
}

export interface CheckProgress {
  done: number;
  total: number;
}

export interface CheckRunHooks {
  /** Sends one check; its reply's `ok` must be true for the proxy to pass. A
   *  rejected promise counts as skipped. */
  check(id: string): Promise<{ ok?: unknown }>;
  label(id: string): string;
  onStart?(id: string): void;
  onFinish?(id: string, outcome: CheckOutcome, reply: unknown): void;
  onProgress?(progress: CheckProgress): void;
}

export interface CheckRun {
  /** Stops handing out ids; the checks in flight finish. */
  cancel(): void;
  done: Promise<CheckRunSummary>;
}

/** Checks `ids` with at most eight in flight, each worker taking the next id until
 *  none is left or the run is cancelled. The summary counts finished checks only. */
export function runChecks(ids: readonly string[], hooks: CheckRunHooks): CheckRun {
  const queue = [...new Set(ids)];
  const outcomes = new Map<number, CheckOutcome>();
  let next = 0;
  let cancelled = false;

  const checkOne = async (id: string, index: number) => {
    hooks.onStart?.(id);
    let outcome: CheckOutcome;
    let reply: unknown;
    try {
      reply = await hooks.check(id);
      outcome = (reply as { ok?: unknown } | null)?.ok === true ? "ok" : "failed";
    } catch (error) {
      reply = error;
      outcome = "skipped";
    }
    outcomes.set(index, outcome);
    hooks.onFinish?.(id, outcome, reply);
    hooks.onProgress?.({ done: outcomes.size, total: queue.length });
  };

  // Names in list order, whatever order the replies came in.
  const summarize = (): CheckRunSummary => {
    const summary: CheckRunSummary = { total: outcomes.size, ok: 0, failed: [], skipped: [] };
    queue.forEach((id, index) => {
      const outcome = outcomes.get(index);
      if (outcome === "ok") summary.ok += 1;
      else if (outcome) summary[outcome].push(hooks.label(id));
    });
    return summary;
  };

  const worker = async () => {
    while (!cancelled && next < queue.length) {
      const index = next;
      next += 1;
      await checkOne(queue[index], index);
    }
  };

  hooks.onProgress?.({ done: 0, total: queue.length });
  const workers = Array.from({ length: Math.min(CHECKS_IN_FLIGHT, queue.length) }, worker);
  return {
    cancel: () => {
      cancelled = true;
    },
    done: Promise.all(workers).then(summarize),
  };
}

/** Up to three labels joined by ", ", more as "{list} and {count} more". */
export function namesText(labels: readonly string[]): string {
  const list = labels.slice(0, NAMES_SHOWN).join(", ");
  return labels.length > NAMES_SHOWN ? t("proxies.check.names_more", { list, count: labels.length - NAMES_SHOWN }) : list;
}

export interface CheckBanner {
  /** The sentences, in order: all working, or the not responding and the couldn't check. */
  lines: string[];
  /** Whether "Show them" is offered. */
  showFailed: boolean;
}

export function checkBanner(summary: CheckRunSummary): CheckBanner {
  const { total, failed, skipped } = summary;
  if (failed.length === 0 && skipped.length === 0) {
    return { lines: [t("proxies.check.all_ok", { count: total })], showFailed: false };
  }
  const lines: string[] = [];
  if (failed.length > 0) lines.push(t("proxies.check.failed", { count: failed.length, total, names: namesText(failed) }));
  if (skipped.length > 0) lines.push(t("proxies.check.skipped", { names: namesText(skipped) }));
  return { lines, showFailed: failed.length > 0 };
}
