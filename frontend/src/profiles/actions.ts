// What one row does to its profile: start and stop through the run-state overlay,
// duplicate, note, pin, and the move to the trash with its undo. Each records the
// scope it began in; an answer that arrives under another scope ends quietly.

import type { QueryClient } from "@tanstack/react-query";
import { t } from "../i18n/translate";
import { undoAction, type ToastFunction } from "../kit/toast_center";
import { isApiError, unwrap } from "../shell/api_error";
import type { DaemonClient } from "../shell/daemon_client";
import type { RunBody, RunLifecycle } from "../shell/daemon_paths";
import { showErrorToast } from "../shell/error_toast";
import { inventoryKey, inventoryScopes, profileKey, trashCountKey, trashListKey } from "../shell/inventory";
import type { RunStateOverlay } from "../shell/run_states";
import { failureReason } from "./bulk_outcome";
import { runIdList } from "./bulk_runs";
import { copyName, type ProfileRow } from "./rows";

export const INSPECT_LIFECYCLE = "inspect lifecycle before retrying";

export interface RowActionContext {
  cache: QueryClient;
  client: DaemonClient | undefined;
  scope: string;
  toast: ToastFunction;
  overlay: RunStateOverlay;
}

/** The overlay rule for a lifecycle the daemon reported. */
export function applyLifecycle(overlay: RunStateOverlay, id: string, lifecycle: RunLifecycle | undefined): void {
  const state = lifecycle?.state;
  if (state === "starting" || state === "stopping") overlay.set(id, { kind: state });
  else if (state === "crashed") overlay.set(id, { kind: "error", exitCode: typeof lifecycle?.exit_code === "number" ? lifecycle.exit_code : undefined });
  else if (state === "running" || state === "stopped") overlay.clear(id);
}

/** What a request needs to run under the scope it began in. */
export type ScopedContext = Pick<RowActionContext, "cache" | "client" | "scope">;

/** Whether the scope a request began in still holds. */
export const scopeHolds = (context: ScopedContext) => inventoryScopes(context.cache).current() === context.scope;

function refresh(context: ScopedContext, ...ids: string[]) {
  void context.cache.invalidateQueries({ queryKey: inventoryKey });
  for (const id of ids) void context.cache.invalidateQueries({ queryKey: profileKey(context.scope, id) });
}

/** Runs `request` unless the scope changed; its outcome counts only if the scope
 *  still holds afterwards. */
export async function inScope<T>(context: ScopedContext, request: (client: DaemonClient) => Promise<T>):
  Promise<{ ok: true; value: T } | { ok: false; error: unknown } | undefined> {
  if (!scopeHolds(context) || !context.client) return undefined;
  try {
    const value = await request(context.client);
    return scopeHolds(context) ? { ok: true, value } : undefined;
  } catch (error) {
    return scopeHolds(context) ? { ok: false, error } : undefined;
  }
}

export async function startRow(context: RowActionContext, row: Pick<ProfileRow, "id" | "name">, body: RunBody = {}): Promise<void> {
  const { overlay, toast } = context;
  const path = { params: { path: { id: row.id } } };
  if (!scopeHolds(context)) return;
  overlay.set(row.id, { kind: "starting" });
  const outcome = await inScope(context, async (client) => unwrap(await client.POST("/v1/profiles/{id}/run", { ...path, body }))!);
  if (!outcome) return;
  if (outcome.ok) {
    const reply = outcome.value;
    const started = typeof reply.profile_id === "string" && reply.profile_id !== "" ? reply.profile_id : row.id;
    if (started !== row.id) overlay.clear(row.id);
    applyLifecycle(overlay, started, reply.lifecycle);
    toast(reply.redirected ? t("toast.started_redirected", { id: started.slice(0, 8) }) : t("toast.started", { name: row.name }), "ok");
    refresh(context, ...new Set([row.id, started]));
    return;
  }
  const error = outcome.error;
  if (isApiError(error) && error.message.includes(INSPECT_LIFECYCLE)) {
    const read = await inScope(context, async (client) => unwrap(await client.GET("/v1/profiles/{id}/run", path)));
    if (!read) return;
    if (read.ok) applyLifecycle(overlay, row.id, read.value);
  } else {
    overlay.clear(row.id);
  }
  showErrorToast(toast, error);
  refresh(context, row.id);
}

export async function stopRow(context: RowActionContext, row: Pick<ProfileRow, "id" | "name">): Promise<void> {
  if (!scopeHolds(context)) return;
  context.overlay.set(row.id, { kind: "stopping" });
  const outcome = await inScope(context, async (client) =>
    unwrap(await client.POST("/v1/profiles/{id}/stop", { params: { path: { id: row.id } }, body: {} })));
  context.overlay.clear(row.id);
  if (!outcome) return;
  if (outcome.ok) context.toast(t("toast.stopped", { name: row.name }), "ok");
  else showErrorToast(context.toast, outcome.error);
  refresh(context, row.id);
}

/** The run button's toggle: running stops, stopped or failed starts, a row on its
 *  way does nothing. */
export function toggleRow(context: RowActionContext, row: Pick<ProfileRow, "id" | "name" | "status">): Promise<void> | undefined {
  if (row.status === "running") return stopRow(context, row);
  if (row.status === "stopped" || row.status === "error") return startRow(context, row);
  return undefined;
}

export async function duplicateRow(context: RowActionContext, row: Pick<ProfileRow, "id" | "name">, listed: readonly { name: string }[]): Promise<void> {
  const copy = copyName(row.name, new Set(listed.map(({ name }) => name)));
  const outcome = await inScope(context, async (client) =>
    unwrap(await client.POST("/v1/profiles/{id}/duplicate", { params: { path: { id: row.id } }, body: { name: copy } })));
  if (!outcome) return;
  if (outcome.ok) context.toast(t("toast.duplicated", { name: row.name, copy }), "ok");
  else showErrorToast(context.toast, outcome.error);
  refresh(context);
}

async function patchRow(context: RowActionContext, id: string, body: { notes?: string; pinned?: boolean }) {
  const outcome = await inScope(context, async (client) => unwrap(await client.PATCH("/v1/profiles/{id}", { params: { path: { id } }, body })));
  if (outcome && !outcome.ok) showErrorToast(context.toast, outcome.error);
  if (outcome) refresh(context, id);
  return outcome?.ok === true;
}

/** Saves the trimmed note when it differs from the saved one. */
export async function saveNote(context: RowActionContext, row: Pick<ProfileRow, "id" | "name" | "notes">, text: string): Promise<void> {
  const notes = text.trim();
  if (notes === row.notes.trim()) return;
  if (await patchRow(context, row.id, { notes })) context.toast(t("toast.note_saved", { name: row.name }), "ok");
}

export const pinRow = (context: RowActionContext, row: Pick<ProfileRow, "id" | "pinned">) =>
  patchRow(context, row.id, { pinned: !row.pinned });

/** Why the row may not go to the trash, if it may not. */
export const trashBlocker = (row: Pick<ProfileRow, "status">): string | undefined =>
  row.status === "running" || row.status === "starting" || row.status === "stopping" ? t("menu.delete_stop_first") : undefined;

/** Why a single row may not be changed. */
export const editBlocker = (row: Pick<ProfileRow, "permissions">): string | undefined =>
  (row.permissions.edit === true ? undefined : t("inventory.restricted"));

/** Restores `ids` from the trash: one with its own request, several through the
 *  id-list runner; toasts the count restored and the first failure. */
export async function restoreIds(context: RowActionContext, ids: readonly string[]): Promise<void> {
  if (ids.length === 1) {
    const outcome = await inScope(context, async (client) =>
      unwrap(await client.POST("/v1/profiles/{id}/restore", { params: { path: { id: ids[0]! } }, body: {} })));
    if (!outcome) return;
    if (outcome.ok) context.toast(t("toast.restored", { count: 1 }), "ok");
    else showErrorToast(context.toast, outcome.error);
    refreshTrash(context);
    return;
  }
  if (!scopeHolds(context)) return;
  const run = await runIdList({ cache: context.cache, client: context.client, current: () => scopeHolds(context) }, "restore", ids);
  if (!scopeHolds(context)) return;
  if (run.ok.length > 0) context.toast(t("toast.restored", { count: run.ok.length }), "ok");
  const first = run.failed[0];
  if (first) context.toast(failureReason(first.code, first.message), "error");
}

/** Refreshes the profile inventories, the trash listing and its count. */
export function refreshTrash(context: ScopedContext) {
  refresh(context);
  void context.cache.invalidateQueries({ queryKey: trashListKey(context.scope) });
  void context.cache.invalidateQueries({ queryKey: trashCountKey(context.scope) });
}

/** Moves the row to the trash at once; the toast's "Undo" restores it. True when it went. */
export async function trashRow(context: RowActionContext, row: Pick<ProfileRow, "id" | "name" | "status">): Promise<boolean> {
  const blocked = trashBlocker(row);
  if (blocked) {
    context.toast(blocked, "error");
    return false;
  }
  const outcome = await inScope(context, async (client) => unwrap(await client.DELETE("/v1/profiles/{id}", { params: { path: { id: row.id } } })));
  if (!outcome) return false;
  if (!outcome.ok) {
    showErrorToast(context.toast, outcome.error);
    return false;
  }
  context.toast(t("toast.trashed", { name: row.name }), "ok", { action: undoAction(() => void restoreIds(context, [row.id])) });
  refreshTrash(context);
  return true;
}
