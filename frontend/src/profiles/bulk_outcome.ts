// What a bulk action tells the user when it ends: the counted success toast, or the
// banner under the toolbar with its title, tone and the failures by name.

import { t } from "../i18n/translate";
import { codeText } from "../shell/error_texts";
import { fixActionFor } from "../shell/error_toast";
import { UNCONFIRMED, type BulkRun, type BulkUpdateResult } from "./bulk_runs";

export const FAILURES_SHOWN = 100;

export type CountedKind = "started" | "stopped" | "updated" | "duplicated" | "trashed";

export interface OutcomeFailure {
  id: string;
  name: string;
  message: string;
}

export interface BulkOutcome {
  title: string;
  tone: "warn" | "error";
  failures: OutcomeFailure[];
  /** The code whose fix the banner offers, when a failure has one. */
  fixCode?: string;
}

export type Report = { toast: string } | { banner: BulkOutcome };

interface Failed {
  id: string;
  code: string;
  message: string;
}

/** The sentence for one failed item: the catalog text of its code (for the trash,
 *  the trash's own reading first), else its message, else the internal-error text. */
export function failureReason(code: string, message: string, forTrash = false): string {
  const text = codeText(code, forTrash);
  if (text !== undefined) return text;
  return message !== "" ? message : t("api.internal");
}

const NO_TOAST = () => 0;

function banner(kind: CountedKind, ok: number, failed: readonly Failed[], names: ReadonlyMap<string, string>,
  cancelled: { done: number; total: number } | undefined, forTrash: boolean): BulkOutcome {
  const unconfirmed = failed.filter((f) => f.code === UNCONFIRMED).length;
  const refused = failed.length - unconfirmed;
  const counted = t(`bulk.result.${kind}`, { count: ok });
  const note = unconfirmed > 0 ? t("bulk.result.not_confirmed", { count: unconfirmed }) : "";
  let title: string;
  if (cancelled) title = t("bulk.stopped", cancelled);
  else if (refused > 0) title = note === "" ? t("bulk.result.mixed", { ok: counted, count: refused }) : `${t("bulk.result.mixed", { ok: counted, count: refused })} ${note}`;
  else title = t("bulk.result.partial", { ok: counted, note });
  return {
    title,
    tone: ok === 0 && refused > 0 && !cancelled ? "error" : "warn",
    failures: failed.map((f) => ({ id: f.id, name: names.get(f.id) ?? f.id, message: failureReason(f.code, f.message, forTrash) })),
    fixCode: failed.find((f) => fixActionFor(f.code, NO_TOAST) !== undefined)?.code,
  };
}

/** The outcome of an update, start, stop or duplication: the toast when everything
 *  went through, else the banner. */
export function countedOutcome(kind: CountedKind, result: BulkUpdateResult, names: ReadonlyMap<string, string>): Report {
  if (result.errors.length === 0) return { toast: t(`bulk.result.${kind}`, { count: result.updated }) };
  const failed = result.errors.map(({ id, error, message }) => ({ id, code: error, message }));
  return { banner: banner(kind, result.updated, failed, names, undefined, false) };
}

/** The outcome of an id-list action: nothing to show when all went through, else the
 *  banner, "Stopped after …" when it was cancelled. */
export function idListOutcome(kind: CountedKind, run: BulkRun, names: ReadonlyMap<string, string>): BulkOutcome | undefined {
  if (run.failed.length === 0 && !run.cancelled) return undefined;
  const cancelled = run.cancelled ? { done: run.processed, total: run.total } : undefined;
  return banner(kind, run.ok.length, run.failed, names, cancelled, kind === "trashed");
}
