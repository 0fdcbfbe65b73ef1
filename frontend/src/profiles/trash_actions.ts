// What the Trash screen does to its rows: restore them, delete them permanently, and
// empty the trash. One row goes by its own request, several through the id-list
// runner; each records its scope and ends quietly once it changed.

import { t } from "../i18n/translate";
import type { ToastFunction } from "../kit/toast_center";
import { unwrap } from "../shell/api_error";
import { errorText } from "../shell/error_texts";
import { showErrorToast } from "../shell/error_toast";
import { trashCountKey, trashListKey } from "../shell/inventory";
import { inScope, refreshTrash, scopeHolds, type ScopedContext } from "./actions";
import { failureReason } from "./bulk_outcome";
import { runIdList, type BulkRun, type IdListOptions } from "./bulk_runs";
import type { TrashRow } from "./trash_rows";

export interface TrashContext extends ScopedContext {
  toast: ToastFunction;
}

export type TrashProgress = Pick<IdListOptions, "signal" | "onProgress">;

const runner = (context: TrashContext) => ({ cache: context.cache, client: context.client, current: () => scopeHolds(context) });

function refreshListing(context: ScopedContext) {
  void context.cache.invalidateQueries({ queryKey: trashListKey(context.scope) });
  void context.cache.invalidateQueries({ queryKey: trashCountKey(context.scope) });
}

/** The text of a run where nothing went: the request's failure, else the first id's. */
function runFailure(run: BulkRun): string {
  if (run.error !== undefined) return errorText(run.error);
  const first = run.failed[0];
  return first ? failureReason(first.code, first.message) : t("api.internal");
}

const stopped = (run: BulkRun) => t("bulk.stopped", { done: run.processed, total: run.total });

/** Restores the rows and toasts the outcome; a row that came from the cloud is
 *  named first, as it stays on this computer. */
export async function restoreRows(context: TrashContext, rows: readonly TrashRow[], progress: TrashProgress = {}): Promise<void> {
  const { toast } = context;
  const cloudNote = (restored: readonly TrashRow[]) => {
    if (restored.some((row) => row.fromCloud)) toast(t("trash.toast.restored_cloud"), "info");
  };
  if (rows.length === 1) {
    const row = rows[0]!;
    const outcome = await inScope(context, async (client) =>
      unwrap(await client.POST("/v1/profiles/{id}/restore", { params: { path: { id: row.id } }, body: {} })));
    if (!outcome) return;
    if (outcome.ok) {
      cloudNote(rows);
      toast(t("trash.toast.restored", { name: row.name }), "ok");
    } else {
      showErrorToast(toast, outcome.error);
    }
    refreshTrash(context);
    return;
  }
  if (rows.length === 0 || !scopeHolds(context)) return;
  const run = await runIdList(runner(context), "restore", rows.map((row) => row.id), progress);
  if (!scopeHolds(context)) return;
  refreshTrash(context);
  const ok = new Set(run.ok);
  cloudNote(rows.filter((row) => ok.has(row.id)));
  if (run.cancelled) toast(stopped(run), "warn");
  else if (run.failed.length === 0) toast(t("trash.toast.restored_n", { count: run.ok.length }), "ok");
  else if (run.ok.length === 0) toast(runFailure(run), "error");
  else toast(t("trash.toast.restored_some", { count: run.ok.length, failed: run.failed.length }), "warn");
}

export interface PurgeOutcome {
  deleted: string[];
  /** The ids still in the trash, with the reason the dialog shows for them. */
  remaining: string[];
  error?: string;
}

/** Deletes the rows permanently and toasts what went; answers what remains, or
 *  nothing once the scope changed. */
export async function purgeRows(context: TrashContext, rows: readonly TrashRow[], progress: TrashProgress = {}):
  Promise<PurgeOutcome | undefined> {
  let outcome: PurgeOutcome;
  if (rows.length === 1) {
    const row = rows[0]!;
    const reply = await inScope(context, async (client) =>
      unwrap(await client.DELETE("/v1/profiles/{id}", { params: { path: { id: row.id }, query: { permanent: true } } })));
    if (!reply) return undefined;
    outcome = reply.ok ? { deleted: [row.id], remaining: [] } : { deleted: [], remaining: [row.id], error: errorText(reply.error) };
  } else {
    if (!scopeHolds(context)) return undefined;
    const run = await runIdList(runner(context), "purge", rows.map((row) => row.id), progress);
    if (!scopeHolds(context)) return undefined;
    const ok = new Set(run.ok);
    const remaining = rows.filter((row) => !ok.has(row.id)).map((row) => row.id);
    outcome = { deleted: run.ok, remaining };
    if (remaining.length > 0) outcome.error = run.cancelled ? stopped(run) : runFailure(run);
  }
  refreshListing(context);
  const [only] = outcome.deleted;
  if (outcome.deleted.length === 1) {
    context.toast(t("trash.toast.purged", { name: rows.find((row) => row.id === only)?.name ?? "" }), "ok");
  } else if (outcome.deleted.length > 1) {
    context.toast(t("trash.toast.purged_n", { count: outcome.deleted.length }), "ok");
  }
  return outcome;
}

/** Empties the trash; answers the failure's text, if any, or nothing once the scope
 *  changed or when it went. */
export async function emptyTrash(context: TrashContext): Promise<{ error?: string } | undefined> {
  const reply = await inScope(context, async (client) => unwrap(await client.DELETE("/v1/trash", {})));
  if (!reply) return undefined;
  refreshListing(context);
  if (!reply.ok) return { error: errorText(reply.error) };
  const purged = typeof reply.value?.purged === "number" ? reply.value.purged : 0;
  context.toast(purged === 0 ? t("trash.toast.emptied_none") : t("trash.toast.emptied", { count: purged }), "ok");
  return {};
}
