// The daemon's inventory as the lists read it: whole lists gathered page by page and
// checked for consistency, each kept under the signed-in identity it was read for
// (its scope), so that a list of one account or workspace never shows under another.

import type { QueryClient } from "@tanstack/react-query";
import { InventoryReadError, unwrap } from "./api_error";
import type { DaemonClient } from "./daemon_client";
import type { InventoryPage, ProfileInventoryItem, ProxyInventoryItem } from "./daemon_paths";
import type { DaemonConnection, SessionStatus } from "./host_records";
import { inventoryRetry } from "./retry_rules";

export const PAGE_LIMIT = 1000;
const MAX_PAGES = 100;
const SCOPES_KEPT = 32;
export const INVENTORY_FRESH_MS = 60_000;
export const PROXIES_REFRESH_MS = 30_000;
export const REVISION_POLL_MS = 10_000;

export const INVENTORY_CHANGED = "inventory changed";
export const INVENTORY_INCOMPLETE = "inventory incomplete";

/** The identity an inventory read belongs to, in a fixed order; null is unknown. */
export interface ScopeFields {
  inventoryEpoch: number;
  accountId: string | null;
  email: string | null;
  deviceId: string | null;
  signingKey: string | null;
  workspaceId: string | null;
  daemonAccountId: string | null;
  daemonEmail: string | null;
  daemonDeviceId: string | null;
  daemonSigningKey: string | null;
  daemonWorkspaceId: string | null;
  baseUrl: string | null;
  generation: number | null;
  listAccountId: string | null;
  listWorkspaceId: string | null;
}

const FIELD_ORDER: ReadonlyArray<keyof ScopeFields> = [
  "inventoryEpoch", "accountId", "email", "deviceId", "signingKey", "workspaceId", "daemonAccountId", "daemonEmail",
  "daemonDeviceId", "daemonSigningKey", "daemonWorkspaceId", "baseUrl", "generation", "listAccountId", "listWorkspaceId",
];

export type IdentityFields = Omit<ScopeFields, "inventoryEpoch">;

const text = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

/** The identity the page knows today: the host session's e-mail, device, signing
 *  key and workspace, the daemon's device, and the connection. */
export function scopeFieldsOf(session: SessionStatus | null | undefined, connection: DaemonConnection | undefined): IdentityFields {
  const workspace = session?.workspace;
  return {
    accountId: null,
    email: text(session?.email),
    deviceId: text(session?.device_id),
    signingKey: text(session?.sign_pub),
    workspaceId: text(workspace?.id),
    daemonAccountId: null,
    daemonEmail: null,
    daemonDeviceId: text(session?.daemon?.daemon_device_id),
    daemonSigningKey: null,
    daemonWorkspaceId: null,
    baseUrl: text(connection?.base_url),
    generation: typeof connection?.generation === "number" ? connection.generation : null,
    listAccountId: null,
    listWorkspaceId: null,
  };
}

const sameFields = (a: ScopeFields, b: ScopeFields) => FIELD_ORDER.every((name) => a[name] === b[name]);

/** Whether two scopes' fields agree wherever both are known. */
const compatible = (a: ScopeFields, b: ScopeFields) =>
  FIELD_ORDER.every((name) => a[name] === null || b[name] === null || a[name] === b[name]);

export interface InventoryScopes {
  /** The scope of these identity fields under the current inventory epoch. */
  scopeOf(identity: IdentityFields): string;
  fieldsOf(scope: string): ScopeFields | undefined;
  /** The scope most recently computed: a read of another scope is out of date. */
  current(): string | undefined;
  /** Makes every scope change: the reset of account data. */
  raiseEpoch(): void;
  /** The inventory epoch, raised by each reset. */
  epoch(): number;
  /** Whether data read under `from` may show while `to` loads. */
  mayCarry(from: string, to: string): boolean;
  subscribe(listener: () => void): () => void;
}

export function createInventoryScopes(): InventoryScopes {
  let inventoryEpoch = 0;
  let scopeEpoch = 0;
  const remembered: Array<{ scope: string; fields: ScopeFields }> = [];
  const listeners = new Set<() => void>();
  let latest: { scope: string; fields: ScopeFields } | undefined;
  return {
    scopeOf(identity) {
      const fields: ScopeFields = { inventoryEpoch, ...identity };
      if (latest && sameFields(latest.fields, fields)) return latest.scope;
      scopeEpoch += 1;
      const scope = JSON.stringify([scopeEpoch, JSON.stringify(FIELD_ORDER.map((name) => fields[name]))]);
      latest = { scope, fields };
      remembered.push(latest);
      if (remembered.length > SCOPES_KEPT) remembered.shift();
      return scope;
    },
    current: () => latest?.scope,
    fieldsOf: (scope) => remembered.find((r) => r.scope === scope)?.fields,
    raiseEpoch() {
      inventoryEpoch += 1;
      for (const listener of [...listeners]) listener();
    },
    epoch: () => inventoryEpoch,
    mayCarry(from, to) {
      const [a, b] = [remembered.find((r) => r.scope === from), remembered.find((r) => r.scope === to)];
      return a !== undefined && b !== undefined && compatible(a.fields, b.fields);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

// The scopes, the last known revision and the debouncers belong to one data cache.
const scopesByCache = new WeakMap<QueryClient, InventoryScopes>();
export function inventoryScopes(cache: QueryClient): InventoryScopes {
  let scopes = scopesByCache.get(cache);
  if (!scopes) scopesByCache.set(cache, (scopes = createInventoryScopes()));
  return scopes;
}

const revisions = new WeakMap<QueryClient, { known: unknown }>();
export function lastRevision(cache: QueryClient): { known: unknown } {
  let record = revisions.get(cache);
  if (!record) revisions.set(cache, (record = { known: undefined }));
  return record;
}

// Query keys. Every inventory key begins "api", "inventory".
export type ProfileFilters = Readonly<Record<string, string | number | boolean>>;
export const inventoryKey = ["api", "inventory"] as const;
export const profilesInventoryKey = (scope: string, parameters: ProfileFilters = {}) =>
  ["api", "inventory", scope, "profiles", parameters] as const;
export const profileInventoriesKey = (scope?: string) =>
  scope === undefined ? (["api", "inventory"] as const) : (["api", "inventory", scope, "profiles"] as const);
export const proxiesInventoryKey = (scope: string) => ["api", "inventory", scope, "proxies"] as const;
export const revisionKey = (scope: string) => ["api", "inventory-revision", scope] as const;
export const profileKey = (scope: string, id: string) => ["api", "profiles", scope, id] as const;
export const proxyListKey = (scope: string) => ["api", "proxies", scope, "list"] as const;
export const proxyKey = (scope: string, id: string) => ["api", "proxies", scope, "item", id] as const;
export const trashListKey = (scope: string) => ["api", "trash", scope, "list"] as const;
export const trashCountKey = (scope: string) => ["api", "trash", scope, "count"] as const;
export const browsersKey = ["api", "browsers"] as const;
export const extensionsKey = ["api", "extensions"] as const;
export const foldersKey = (scope: string) => ["api", "folders", scope] as const;
export const betaKey = ["api", "beta"] as const;
export const syncKey = (...sub: string[]) => ["api", "sync", ...sub] as const;
export const teamKey = (part: "folders" | "members" | "invites" | "ownership") => ["api", "team", part] as const;
export const workspacesKey = ["api", "workspaces"] as const;

export interface PagedReadOptions {
  /** The caller's own limit: one page only. */
  limit?: number;
  offset?: number;
  /** Whether a page that arrives now may still be used (not aborted, same scope). */
  current?: () => boolean;
}

type PageReader<Item> = (offset: number, limit: number) => Promise<InventoryPage<Item>>;

async function readOnce<Item>(read: PageReader<Item>, idOf: (item: Item) => string, options: PagedReadOptions) {
  const onePage = options.limit !== undefined;
  const limit = options.limit ?? PAGE_LIMIT;
  const start = options.offset ?? 0;
  const items: Item[] = [];
  const ids = new Set<string>();
  let first: InventoryPage<Item> | undefined;
  for (let pages = 0; pages < MAX_PAGES; pages++) {
    const page = await read(start + items.length, limit);
    if (options.current && !options.current()) throw new Error(INVENTORY_CHANGED);
    first ??= page;
    if (page.total !== first.total || page.revision !== first.revision) throw new Error(INVENTORY_CHANGED);
    for (const item of page.items) {
      const id = idOf(item);
      if (ids.has(id)) throw new Error(INVENTORY_CHANGED);
      ids.add(id);
      items.push(item);
    }
    if (onePage || items.length >= first.total) return { items, total: first.total, revision: first.revision };
    if (page.items.length === 0) break;
  }
  throw new Error(INVENTORY_INCOMPLETE);
}

const changed = (error: unknown) => error instanceof Error && error.message === INVENTORY_CHANGED;

/** A whole inventory list: repeated once from the start when it changed under the
 *  read; a second change is the read's failure. */
export async function readInventory<Item>(
  read: PageReader<Item>,
  idOf: (item: Item) => string,
  options: PagedReadOptions = {},
): Promise<InventoryPage<Item>> {
  try {
    return await readOnce(read, idOf, options);
  } catch (error) {
    if (!changed(error) || (options.current && !options.current())) throw error;
    return readOnce(read, idOf, options);
  }
}

const profileId = (item: ProfileInventoryItem) => item.profile.id;
const proxyId = (item: ProxyInventoryItem) => item.id;

const guarded = async <T>(read: () => Promise<T>): Promise<T> => {
  try {
    return await read();
  } catch (error) {
    throw new InventoryReadError(error);
  }
};

export interface InventoryContext {
  cache: QueryClient;
  client: DaemonClient | undefined;
  scope: string;
}

/** The options every inventory query shares: the paged read checked against the
 *  scope, its failures as `InventoryReadError`, freshness, retries, carry-over. */
function inventoryOptions<Item, Data, Key extends readonly unknown[]>(
  { cache, client, scope }: InventoryContext,
  queryKey: Key,
  readPage: (client: DaemonClient, signal: AbortSignal) => PageReader<Item>,
  idOf: (item: Item) => string,
  done: (page: InventoryPage<Item>) => Data,
  paging: { limit?: number; offset?: number } = {},
) {
  const scopes = inventoryScopes(cache);
  return {
    queryKey,
    queryFn: ({ signal }: { signal: AbortSignal }) =>
      guarded(async () => {
        const current = () => !signal.aborted && scopes.current() === scope;
        return done(await readInventory(readPage(client!, signal), idOf, { ...paging, current }));
      }),
    enabled: client !== undefined,
    staleTime: INVENTORY_FRESH_MS,
    retry: inventoryRetry.retry,
    retryDelay: inventoryRetry.retryDelay,
    placeholderData: carryOver(scopes, queryKey),
  };
}

/** The profiles inventory: `limit` reads one page. */
export function profilesInventoryQuery(
  context: InventoryContext,
  parameters: ProfileFilters = {},
  paging: { limit?: number; offset?: number } = {},
) {
  return inventoryOptions(
    context,
    profilesInventoryKey(context.scope, { ...parameters, ...paging }),
    (client, signal) => async (offset, limit) =>
      unwrap(await client.GET("/v1/inventory/profiles", { params: { query: { ...parameters, limit, offset } }, signal }))!,
    profileId,
    (page) => {
      if (paging.limit === undefined) lastRevision(context.cache).known = page.revision;
      return { items: page.items, total: page.total };
    },
    paging,
  );
}

export function proxiesInventoryQuery(context: InventoryContext, visible: boolean) {
  return {
    ...inventoryOptions(
      context,
      proxiesInventoryKey(context.scope),
      (client, signal) => async (offset, limit) =>
        unwrap(await client.GET("/v1/inventory/proxies", { params: { query: { limit, offset } }, signal }))!,
      proxyId,
      (page) => page.items,
    ),
    refetchInterval: visible ? PROXIES_REFRESH_MS : (false as const),
  };
}

/** Previous data may show while a new scope loads only when the keys differ in the
 *  scope alone and the two scopes' known fields agree. */
export function carryOver(scopes: InventoryScopes, key: readonly unknown[]) {
  const rest = (k: readonly unknown[]) => JSON.stringify([...k.slice(0, 2), ...k.slice(3)]);
  return <T>(previous: T | undefined, query: { queryKey: readonly unknown[] } | undefined): T | undefined => {
    if (previous === undefined || !query || rest(query.queryKey) !== rest(key)) return undefined;
    return scopes.mayCarry(String(query.queryKey[2]), String(key[2])) ? previous : undefined;
  };
}

export const QUIET_MS = 750;
export const BURST_MAX_MS = 2000;

export interface Debouncer<T> {
  trigger(item?: T): void;
  cancel(): void;
}

/** Runs `work` once a burst of triggers has been quiet for 750 ms, but never later
 *  than 2000 ms after the burst's first trigger; `work` gets what the burst collected. */
export function createDebouncer<T = never>(work: (collected: ReadonlySet<T>) => void): Debouncer<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let first: number | undefined;
  let collected = new Set<T>();
  const fire = () => {
    timer = undefined;
    first = undefined;
    const burst = collected;
    collected = new Set();
    work(burst);
  };
  return {
    trigger(item) {
      const now = Date.now();
      if (item !== undefined) collected.add(item);
      first ??= now;
      clearTimeout(timer);
      timer = setTimeout(fire, Math.max(0, Math.min(QUIET_MS, first + BURST_MAX_MS - now)));
    },
    cancel() {
      clearTimeout(timer);
      timer = undefined;
      first = undefined;
      collected = new Set();
    },
  };
}

const inventoryPart = (part: string) => (query: { queryKey: readonly unknown[] }) =>
  query.queryKey[0] === "api" && query.queryKey[1] === "inventory" && query.queryKey[3] === part;

/** Marks queries stale; the ones on screen read again, without cancelling a read
 *  already under way. */
const markStale = (cache: QueryClient, filters: Parameters<QueryClient["invalidateQueries"]>[0]) =>
  void cache.invalidateQueries(filters, { cancelRefetch: false });

export type BulkKind = "profiles" | "trash" | "proxies";
export const BULK_KINDS: readonly BulkKind[] = ["profiles", "trash", "proxies"];

export interface InventoryDebouncers {
  inventory: Debouncer<never>;
  bulk: Debouncer<BulkKind>;
  proxyChecks: Debouncer<never>;
  cancel(): void;
}

function createInventoryDebouncers(cache: QueryClient): InventoryDebouncers {
  const proxies = () => {
    markStale(cache, { predicate: inventoryPart("proxies") });
    markStale(cache, { queryKey: ["api", "proxies"] });
  };
  const debouncers = {
    inventory: createDebouncer(() => markStale(cache, { queryKey: inventoryKey })),
    bulk: createDebouncer<BulkKind>((kinds) => {
      // The profile list and the sessions list are the profile inventories.
      if (kinds.has("profiles")) markStale(cache, { predicate: inventoryPart("profiles") });
      if (kinds.has("trash")) markStale(cache, { queryKey: ["api", "trash"] });
      if (kinds.has("proxies")) proxies();
    }),
    proxyChecks: createDebouncer(proxies),
  };
  return {
    ...debouncers,
    cancel: () => Object.values(debouncers).forEach((d) => d.cancel()),
  };
}

const debouncersByCache = new WeakMap<QueryClient, InventoryDebouncers>();
export function inventoryDebouncers(cache: QueryClient): InventoryDebouncers {
  let found = debouncersByCache.get(cache);
  if (!found) debouncersByCache.set(cache, (found = createInventoryDebouncers(cache)));
  return found;
}
