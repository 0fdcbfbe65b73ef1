// The two request runners every bulk change of the page goes through: id lists in
// chunks of 500 (trash, restore, purge, proxy deletion) and updates, starts and stops
// in chunks of 50. Chunks go one after another; a failed chunk becomes per-id
// failures, so partial success is always reported. A request whose outcome is
// uncertain (a time-out, a lost connection) marks its ids unconfirmed and ends the
// run: the daemon may have applied it, and sending the rest blindly could repeat or
// compound it.

import type { QueryClient } from "@tanstack/react-query";
import { t } from "../i18n/translate";
import { isApiError, redact, unwrap } from "../shell/api_error";
import { requireClient, type DaemonClient } from "../shell/daemon_client";
import type { BulkPatch, BulkResults } from "../shell/daemon_paths";
import { isCommandUnavailable } from "../shell/host_bridge";
import { inventoryDebouncers, type BulkKind } from "../shell/inventory";

export const ID_LIST_CHUNK = 500;
export const UPDATE_CHUNK = 50;

export const NOT_ATTEMPTED = "bulk.not_attempted";
export const UNCONFIRMED = "bulk.unconfirmed";
export const REQUEST_FAILED = "request_failed";
export const ENGINE_BLOCKED = "desktop.engine_blocked";
export const SYNC_BLOCKED = "desktop.sync_blocked";

export interface BulkFailure {
  id: string;
  code: string;
  message: string;
}

export interface BulkRun {
  ok: string[];
  failed: BulkFailure[];
  processed: number;
  total: number;
  cancelled: boolean;
  error?: unknown;
}

export interface BulkUpdateError {
  id: string;
  error: string;
  message: string;
}

export interface BulkUpdateResult {
  updated: number;
  errors: BulkUpdateError[];
}

export type IdListAction = "trash" | "restore" | "purge" | "delete_proxies";

const ID_LIST_PATHS = {
  trash: "/v1/profiles/bulk-trash",
  restore: "/v1/trash/bulk-restore",
  purge: "/v1/trash/bulk-purge",
  delete_proxies: "/v1/proxies/bulk-delete",
} as const;

const TOUCHES: Record<IdListAction, BulkKind[]> = {
  trash: ["profiles", "trash"],
  restore: ["trash", "profiles"],
  purge: ["trash"],
  delete_proxies: ["proxies"],
};

export interface RunnerContext {
  cache: QueryClient;
  client: DaemonClient | undefined;
  /** False once the screen's scope changed: no further chunk is sent. */
  current?: () => boolean;
}

export function chunks<T>(items: readonly T[], size: number): T[][] {
  const out: T[][] = [];
  for (let at = 0; at < items.length; at += size) out.push(items.slice(at, at + size));
  return out;
}

/** How a failed request leaves its ids: refused (the daemon answered, or nothing
 *  was sent) with the error's code and text, or unconfirmed. */
export function chunkFailure(error: unknown): { code: string; message: string } {
  const answered = isApiError(error) && error.status > 0;
  const unsent = (error instanceof TypeError && error.message === "daemon not connected") || isCommandUnavailable(error);
  if (!answered && !unsent) return { code: UNCONFIRMED, message: t("bulk.unconfirmed") };
  const code = (error as { code?: unknown }).code;
  return { code: typeof code === "string" && code !== "" ? code : REQUEST_FAILED, message: redact(error) };
}

const notAttempted = (id: string) => ({ id, code: NOT_ATTEMPTED, message: t("bulk.not_attempted") });

export interface IdListOptions {
  signal?: AbortSignal;
  onProgress?: (done: number, total: number) => void;
  /** Any of the profiles is a cloud profile: the trash removes it from the cloud too. */
  cloud?: boolean;
}

/** Sends `ids` in chunks of 500; the kinds the action touched are refreshed once the
 *  run ends. */
export async function runIdList(context: RunnerContext, action: IdListAction, ids: readonly string[],
  options: IdListOptions = {}): Promise<BulkRun> {
  const run: BulkRun = { ok: [], failed: [], processed: 0, total: ids.length, cancelled: false };
  options.onProgress?.(0, run.total);
  const parts = chunks(ids, ID_LIST_CHUNK);
  let sent = false;
  for (const [index, part] of parts.entries()) {
    if (options.signal?.aborted || context.current?.() === false) {
      run.cancelled = true;
      break;
    }
    const body = action === "trash" && options.cloud ? { ids: part, cloud: "trash" as const } : { ids: part };
    let results: BulkResults["results"];
    try {
      const client = requireClient(context.client);
      sent = true;
      results = unwrap(await client.POST(ID_LIST_PATHS[action], { body }))?.results ?? [];
    } catch (error) {
      const failure = chunkFailure(error);
      run.failed.push(...part.map((id) => ({ id, ...failure })), ...parts.slice(index + 1).flat().map(notAttempted));
      run.processed += part.length;
      run.error = error;
      break;
    }
    const byId = new Map(results.map((result) => [result.id, result]));
    for (const id of part) {
      const result = byId.get(id);
      if (result?.ok === true) run.ok.push(id);
      else run.failed.push({ id, code: result?.error?.code || "internal", message: result?.error?.message ?? "" });
    }
    run.processed += part.length;
    options.onProgress?.(run.processed, run.total);
  }
  if (sent) for (const kind of TOUCHES[action]) inventoryDebouncers(context.cache).bulk.trigger(kind);
  return run;
}

export type UpdateAction = { kind: "update"; patch: BulkPatch } | { kind: "start" } | { kind: "stop" };

type UpdateReply = { updated?: number; errors?: Array<{ id: string; error?: string; code?: string; message?: string }> };

async function sendUpdate(client: DaemonClient, action: UpdateAction, ids: string[]): Promise<UpdateReply | undefined> {
  switch (action.kind) {
    case "update": return unwrap(await client.POST("/v1/profiles/bulk-update", { body: { ids, patch: action.patch } }));
    case "start": return unwrap(await client.POST("/v1/profiles/bulk-start", { body: { ids } }));
    case "stop": return unwrap(await client.POST("/v1/profiles/bulk-stop", { body: { ids } }));
  }
}

/** Sends a bulk update, start or stop in chunks of 50 and adds up the replies. */
export async function runUpdates(context: RunnerContext, action: UpdateAction, ids: readonly string[]): Promise<BulkUpdateResult> {
  const result: BulkUpdateResult = { updated: 0, errors: [] };
  const parts = chunks(ids, UPDATE_CHUNK);
  for (const [index, part] of parts.entries()) {
    const rest = () => parts.slice(index + 1).flat().map((id) => ({ id, error: NOT_ATTEMPTED, message: t("bulk.not_attempted") }));
    if (context.current?.() === false) {
      result.errors.push(...part.map((id) => ({ id, error: NOT_ATTEMPTED, message: t("bulk.not_attempted") })), ...rest());
      break;
    }
    let reply: UpdateReply | undefined;
    try {
      reply = await sendUpdate(requireClient(context.client), action, part);
    } catch (error) {
      const { code, message } = chunkFailure(error);
      result.errors.push(...part.map((id) => ({ id, error: code, message })), ...rest());
      break;
    }
    result.updated += typeof reply?.updated === "number" ? reply.updated : 0;
    for (const item of reply?.errors ?? []) {
      // A start names the code "code"; the others "error".
      result.errors.push({ id: item.id, error: item.error ?? item.code ?? "internal", message: item.message ?? "" });
    }
  }
  return result;
}
