// What the Profiles screen does to several selected profiles at once: start, stop,
// pin, change the proxy, duplicate and move to the trash. One such action runs at a
// time per screen; each records its scope and ends quietly once it changed.

import { t } from "../i18n/translate";
import { undoAction } from "../kit/toast_center";
import { unwrap } from "../shell/api_error";
import { requireClient } from "../shell/daemon_client";
import type { BulkPatch } from "../shell/daemon_paths";
import { inventoryKey, inventoryScopes } from "../shell/inventory";
import { restoreIds, type RowActionContext } from "./actions";
import { countedOutcome, idListOutcome, type BulkOutcome, type Report } from "./bulk_outcome";
import {
  chunkFailure, ENGINE_BLOCKED, NOT_ATTEMPTED, runIdList, runUpdates, SYNC_BLOCKED, UNCONFIRMED,
  type BulkRun, type BulkUpdateResult, type RunnerContext,
} from "./bulk_runs";
import { copyName, startBlockers, type ProfileRow, type StartBlockers } from "./rows";

/** The screen-wide flag of the one bulk action that may run. */
export function createBusyFlag() {
  let held = false;
  const listeners = new Set<() => void>();
  const changed = () => listeners.forEach((listener) => listener());
  return {
    held: () => held,
    /** False when another action holds it. */
    take(): boolean {
      if (held) return false;
      held = true;
      changed();
      return true;
    },
    release() {
      held = false;
      changed();
    },
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}
export type BusyFlag = ReturnType<typeof createBusyFlag>;

export interface BulkContext extends RowActionContext {
  busy: BusyFlag;
  /** Shows the banner, or clears it (null). */
  setBanner: (outcome: BulkOutcome | null) => void;
}

/** Runs `work` holding the busy flag; while another action holds it, says so and
 *  does nothing. */
export async function exclusive(context: Pick<BulkContext, "busy" | "toast">, work: () => Promise<void>): Promise<void> {
  if (!context.busy.take()) {
    context.toast(t("bulk.busy"), "info");
    return;
  }
  try {
    await work();
  } finally {
    context.busy.release();
  }
}

const current = (context: BulkContext) => inventoryScopes(context.cache).current() === context.scope;
const runner = (context: BulkContext): RunnerContext => ({ cache: context.cache, client: context.client, current: () => current(context) });
const namesOf = (rows: readonly Pick<ProfileRow, "id" | "name">[]) => new Map(rows.map((row) => [row.id, row.name]));
const refreshList = (context: BulkContext) => void context.cache.invalidateQueries({ queryKey: inventoryKey });

/** The toast of a full success (which clears the banner), else the banner. */
export function report(context: BulkContext, outcome: Report): void {
  if ("toast" in outcome) {
    context.setBanner(null);
    context.toast(outcome.toast, "ok");
  } else {
    context.setBanner(outcome.banner);
  }
}

const canStart = (row: Pick<ProfileRow, "status">) => row.status === "stopped" || row.status === "error";

/** Starts the selected stopped or failed rows that no rule blocks; the blocked ones
 *  join the outcome as failures. */
export function bulkStart(context: BulkContext, rows: readonly ProfileRow[], blockers: StartBlockers = startBlockers): Promise<void> {
  return exclusive(context, async () => {
    const candidates = rows.filter(canStart);
    if (candidates.length === 0) return;
    const { launchable, blocked } = blockers(candidates.map((row) => row.id));
    if (launchable.length === 0) {
      const first = candidates.find((row) => blocked.has(row.id));
      context.toast(first ? blocked.get(first.id)!.reason : t("engine.block.none"), "error");
      return;
    }
    for (const id of launchable) context.overlay.set(id, { kind: "starting" });
    const result = await runUpdates(runner(context), { kind: "start" }, launchable);
    for (const id of launchable) context.overlay.clear(id);
    if (!current(context)) return;
    refreshList(context);
    for (const row of candidates) {
      const block = blocked.get(row.id);
      if (block) result.errors.push({ id: row.id, error: block.sync ? SYNC_BLOCKED : ENGINE_BLOCKED, message: block.reason });
    }
    report(context, countedOutcome("started", result, namesOf(rows)));
  });
}

export function bulkStop(context: BulkContext, rows: readonly ProfileRow[]): Promise<void> {
  return exclusive(context, async () => {
    const ids = rows.filter((row) => row.status === "running").map((row) => row.id);
    if (ids.length === 0) return;
    for (const id of ids) context.overlay.set(id, { kind: "stopping" });
    const result = await runUpdates(runner(context), { kind: "stop" }, ids);
    for (const id of ids) context.overlay.clear(id);
    if (!current(context)) return;
    refreshList(context);
    report(context, countedOutcome("stopped", result, namesOf(rows)));
  });
}

export function bulkUpdate(context: BulkContext, rows: readonly ProfileRow[], patch: BulkPatch): Promise<void> {
  return exclusive(context, async () => {
    const result = await runUpdates(runner(context), { kind: "update", patch }, rows.map((row) => row.id));
    if (!current(context)) return;
    refreshList(context);
    if (rows.length === 1 && result.errors.length === 0) report(context, { toast: t("toast.updated", { name: rows[0]!.name }) });
    else report(context, countedOutcome("updated", result, namesOf(rows)));
  });
}

/** Pins all, or unpins all when every one is pinned already. */
export const pinRows = (context: BulkContext, rows: readonly ProfileRow[]) =>
  bulkUpdate(context, rows, { pinned: !rows.every((row) => row.pinned) });

/** Duplicates one row after another, each copy's name joining the names taken. An
 *  uncertain outcome ends the run: the rest are not attempted. */
export function duplicateRows(context: BulkContext, rows: readonly ProfileRow[], listed: readonly { name: string }[]): Promise<void> {
  return exclusive(context, async () => {
    const taken = new Set(listed.map(({ name }) => name));
    const result: BulkUpdateResult = { updated: 0, errors: [] };
    for (const [index, row] of rows.entries()) {
      if (!current(context)) return;
      const copy = copyName(row.name, taken);
      taken.add(copy);
      try {
        const client = requireClient(context.client);
        unwrap(await client.POST("/v1/profiles/{id}/duplicate", { params: { path: { id: row.id } }, body: { name: copy } }));
        result.updated += 1;
      } catch (error) {
        const { code, message } = chunkFailure(error);
        result.errors.push({ id: row.id, error: code, message });
        if (code === UNCONFIRMED) {
          result.errors.push(...rows.slice(index + 1).map(({ id }) => ({ id, error: NOT_ATTEMPTED, message: t("bulk.not_attempted") })));
          break;
        }
      }
    }
    if (!current(context)) return;
    refreshList(context);
    report(context, countedOutcome("duplicated", result, namesOf(rows)));
  });
}

export interface TrashProgress {
  signal: AbortSignal;
  onProgress: (done: number, total: number) => void;
}

/** Moves several rows to the trash through the id-list runner. Answers the run, or
 *  nothing once the scope changed. The caller holds the busy flag. */
export async function trashRows(context: BulkContext, rows: readonly ProfileRow[], progress: TrashProgress): Promise<BulkRun | undefined> {
  const run = await runIdList(runner(context), "trash", rows.map((row) => row.id), progress);
  return current(context) ? run : undefined;
}

/** What a finished trash run leaves: the toast with its undo for what went, and the
 *  banner for the rest. */
export function reportTrashed(context: BulkContext, run: BulkRun, rows: readonly ProfileRow[]): void {
  if (run.ok.length > 0) {
    const ids = [...run.ok];
    context.toast(t("toast.trashed_many", { count: ids.length }), "ok", {
      action: undoAction(() => void exclusive(context, () => restoreIds(context, ids))),
    });
  }
  context.setBanner(idListOutcome("trashed", run, namesOf(rows)) ?? null);
}
