// What the Proxies screen asks of the daemon and what each answer changes in the
// caches: checks, new exit IPs, duplicates, saved and created proxies, and deletes.
// Each records the scope it began in; an answer that arrives under another scope
// changes nothing.

import type { QueryClient } from "@tanstack/react-query";
import { t } from "../i18n/translate";
import { isApiError, unwrap } from "../shell/api_error";
import { requireClient, type DaemonClient } from "../shell/daemon_client";
import type { ProfileInventoryItem, ProxyCheckReply, ProxyInventoryItem, ProxyRecord } from "../shell/daemon_paths";
import { errorText } from "../shell/error_texts";
import {
  inventoryDebouncers, inventoryScopes, profileInventoriesKey, profilesInventoryKey, proxiesInventoryKey, proxyKey,
  proxyListKey,
} from "../shell/inventory";
import { failureReason } from "../profiles/bulk_outcome";
import { runIdList } from "../profiles/bulk_runs";
import { proxyLabel } from "./describe";
import { readProxy, createProxy } from "./requests";
import { copyName, duplicateBody, inUseProfileIds, inUseText } from "./view";

/** How long a fetched record serves a duplicate, an edit or the details. */
export const RECORD_FRESH_MS = 30_000;
export const IN_USE = "proxy.in_use";

export interface ProxyActionContext {
  cache: QueryClient;
  client: DaemonClient | undefined;
  scope: string;
}

/** Raised when an answer came under another scope: the caller drops it quietly. */
export class ScopeChanged extends Error {
  override readonly name = "ScopeChanged";
}

export const isCurrent = (context: ProxyActionContext) => inventoryScopes(context.cache).current() === context.scope;

async function inScope<T>(context: ProxyActionContext, request: (client: DaemonClient) => Promise<T>): Promise<T> {
  const client = requireClient(context.client);
  if (!isCurrent(context)) throw new ScopeChanged();
  let value: T;
  try {
    value = await request(client);
  } catch (error) {
    if (!isCurrent(context)) throw new ScopeChanged();
    throw error;
  }
  if (!isCurrent(context)) throw new ScopeChanged();
  return value;
}

type Rows = ProxyInventoryItem[];

/** Changes the cached proxy list and the scope's proxy inventory where they are held. */
function changeLists(context: ProxyActionContext, list: (rows: Rows) => Rows, inventory: (rows: Rows) => Rows) {
  const { cache, scope } = context;
  cache.setQueryData<Rows>(proxyListKey(scope), (rows) => (Array.isArray(rows) ? list(rows) : rows));
  cache.setQueryData<Rows>(proxiesInventoryKey(scope), (rows) => (Array.isArray(rows) ? inventory(rows) : rows));
}

function rereadLists(context: ProxyActionContext, profiles = false) {
  const { cache, scope } = context;
  void cache.invalidateQueries({ queryKey: proxiesInventoryKey(scope) }, { cancelRefetch: false });
  void cache.invalidateQueries({ queryKey: ["api", "proxies", scope] }, { cancelRefetch: false });
  if (profiles) void cache.invalidateQueries({ queryKey: profileInventoriesKey(scope) }, { cancelRefetch: false });
}

const summaryCheck = (check: unknown) => {
  if (typeof check !== "object" || check === null) return null;
  const { ok, country, latency_ms, at } = check as ProxyCheckReply;
  return { ok, country, latency_ms, at };
};

/** A check's reply: the list's row takes it whole, the inventory's its summary fields. */
export function applyCheck(context: ProxyActionContext, id: string, reply: ProxyCheckReply): void {
  const summary = summaryCheck(reply);
  changeLists(
    context,
    (rows) => rows.map((row) => (row.id === id ? { ...row, last_check: reply } : row)),
    (rows) => rows.map((row) => (row.id === id ? { ...row, last_check: { ...(row.last_check ?? {}), ...summary } } : row)),
  );
}

/** A created or saved proxy replaces the row of its id or joins the lists; both are
 *  read again, and after an edit the profile lists too. */
export function applySaved(context: ProxyActionContext, record: ProxyRecord, edited: boolean): void {
  const summary = { id: record.id, type: record.type, name: record.name, last_check: summaryCheck(record.last_check) };
  const upsert = (fields: (row: ProxyInventoryItem | undefined) => ProxyInventoryItem) => (rows: Rows) =>
    rows.some((row) => row.id === record.id)
      ? rows.map((row) => (row.id === record.id ? fields(row) : row))
      : [...rows, fields(undefined)];
  changeLists(context, upsert(() => record as ProxyInventoryItem), upsert((row) => ({ ...row, ...summary })));
  context.cache.removeQueries({ queryKey: proxyKey(context.scope, record.id) });
  rereadLists(context, edited);
}

export function applyDeleted(context: ProxyActionContext, ids: readonly string[]): void {
  if (ids.length === 0) return;
  const gone = new Set(ids);
  const keep = (rows: Rows) => rows.filter((row) => !gone.has(row.id));
  changeLists(context, keep, keep);
  for (const id of ids) context.cache.removeQueries({ queryKey: proxyKey(context.scope, id) });
  rereadLists(context);
}

/** Checks one proxy; the caches take the answer, and the inventory is read again
 *  once a burst of checks is over. */
export async function checkProxy(context: ProxyActionContext, id: string): Promise<ProxyCheckReply> {
  const reply = await inScope(context, async (client) =>
    unwrap(await client.POST("/v1/proxies/{id}/check", { params: { path: { id } } })) ?? {});
  applyCheck(context, id, reply);
  inventoryDebouncers(context.cache).proxyChecks.trigger();
  return reply;
}

export async function requestNewIp(context: ProxyActionContext, id: string): Promise<void> {
  await inScope(context, async (client) => unwrap(await client.POST("/v1/proxies/{id}/change-ip", { params: { path: { id } } })));
}

/** The full saved record, kept 30 s per id and never retried. */
export function fetchRecord(context: ProxyActionContext, id: string): Promise<ProxyRecord> {
  return inScope(context, (client) =>
    context.cache.fetchQuery({
      queryKey: proxyKey(context.scope, id),
      queryFn: async () => {
        const record = await readProxy(client, id);
        if (!record) throw new Error("empty proxy record");
        return record;
      },
      staleTime: RECORD_FRESH_MS,
      retry: false,
    }));
}

/** Saves a copy of the proxy under the first free copy name; the toast's text. */
export async function duplicateProxy(context: ProxyActionContext, id: string, labels: readonly string[]): Promise<string> {
  const record = await fetchRecord(context, id);
  const name = proxyLabel(record);
  const body = duplicateBody(record, copyName(name, labels));
  const created = await inScope(context, (client) => createProxy(client, body));
  applySaved(context, created, false);
  const copy = proxyLabel(created);
  return record.password_ref ? t("proxies.toast.duplicated_secret", { name, copy }) : t("proxies.toast.duplicated", { name, copy });
}

type ProfilesData = { items: ProfileInventoryItem[] };

function profileItems(context: ProxyActionContext): ProfileInventoryItem[] | undefined {
  return context.cache.getQueryData<ProfilesData>(profilesInventoryKey(context.scope))?.items;
}

/** The names of profiles by id, from the profile inventory. */
function profileNames(context: ProxyActionContext): Map<string, string> {
  return new Map((profileItems(context) ?? []).map((item) => [item.profile.id, item.profile.name]));
}

/** Why a proxy is still in use, naming the profiles; the profile list is read again
 *  first when it does not know one of them. */
async function inUseReason(context: ProxyActionContext, profileIds: readonly string[]): Promise<string> {
  let names = profileNames(context);
  if (profileIds.some((id) => !names.has(id))) {
    await context.cache.refetchQueries({ queryKey: profilesInventoryKey(context.scope) }).catch(() => undefined);
    names = profileNames(context);
  }
  return inUseText(profileIds, (id) => names.get(id));
}

/** The profiles of the inventory that use a proxy. */
const usersOf = (context: ProxyActionContext, proxyId: string) =>
  (profileItems(context) ?? []).filter((item) => item.profile.proxy_id === proxyId).map((item) => item.profile.id);

export interface DeleteOutcome {
  deleted: string[];
  failed: string[];
  /** Each failure's sentence, and a stopped run's. */
  messages: string[];
}

export async function deleteProxy(context: ProxyActionContext, row: ProxyInventoryItem): Promise<DeleteOutcome> {
  try {
    await inScope(context, async (client) => unwrap(await client.DELETE("/v1/proxies/{id}", { params: { path: { id: row.id } } })));
  } catch (error) {
    if (error instanceof ScopeChanged) throw error;
    const inUse = isApiError(error) && error.code === IN_USE;
    const message = inUse ? await inUseReason(context, inUseProfileIds(error.details)) : errorText(error);
    return { deleted: [], failed: [row.id], messages: [message] };
  }
  applyDeleted(context, [row.id]);
  return { deleted: [row.id], failed: [], messages: [] };
}

export interface BulkDeleteOptions {
  signal?: AbortSignal;
  onProgress?: (done: number, total: number) => void;
}

/** Deletes several proxies in chunks; a stopped run counts what it did not reach as failed. */
export async function deleteProxies(context: ProxyActionContext, rows: readonly ProxyInventoryItem[],
  options: BulkDeleteOptions = {}): Promise<DeleteOutcome> {
  const ids = rows.map((row) => row.id);
  const labels = new Map(rows.map((row) => [row.id, proxyLabel(row)]));
  const run = await runIdList({ ...context, current: () => isCurrent(context) }, "delete_proxies", ids, options);
  if (!isCurrent(context)) throw new ScopeChanged();
  const messages: string[] = [];
  for (const failure of run.failed) {
    // A failed request fails every id with its own text.
    const reason = run.error !== undefined ? errorText(run.error)
      : failure.code === IN_USE ? inUseText(usersOf(context, failure.id), (id) => profileNames(context).get(id))
        : failureReason(failure.code, failure.message);
    messages.push(`${labels.get(failure.id)}: ${reason}`);
  }
  const settled = new Set([...run.ok, ...run.failed.map((failure) => failure.id)]);
  const unprocessed = ids.filter((id) => !settled.has(id));
  if (run.cancelled) messages.push(t("bulk.stopped", { done: run.processed, total: run.total }));
  applyDeleted(context, run.ok);
  return { deleted: run.ok, failed: [...run.failed.map((failure) => failure.id), ...unprocessed], messages };
}

/** The toast of a delete that removed some proxies. */
export const deletedText = (count: number) => (count === 1 ? t("proxies.toast.deleted") : t("proxies.toast.deleted_n", { count }));
