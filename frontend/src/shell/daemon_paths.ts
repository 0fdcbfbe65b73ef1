// The daemon routes the page calls, in the shape the typed client reads. Each screen
// adds the routes it uses.

/** The daemon's failure body. */
export interface ErrorEnvelope {
  error: string;
  message?: string;
  details?: unknown;
}

type Json<T> = { headers: Record<string, unknown>; content: { "application/json": T } };
type NoContent = { headers: Record<string, unknown>; content?: never };
type NoParameters = { query?: never; header?: never; path?: never; cookie?: never };
/** The parameters of a route: its query, and the values of its path's "{name}" parts. */
type Parameters<Query, Path> = {
  query?: [Query] extends [never] ? never : Query;
  header?: never;
  cookie?: never;
} & ([Path] extends [never] ? { path?: never } : { path: Path });

interface Responses<Reply> {
  responses: { 200: Reply extends void ? NoContent : Json<Reply>; 204: NoContent; default: Json<ErrorEnvelope> };
}

/** A read: no body. */
type Read<Reply, Query = never, Path = never> = Responses<Reply> & {
  parameters: Parameters<Query, Path>;
  requestBody?: never;
};

/** A write with a JSON body. */
type Write<Body, Reply, Query = never, Path = never> = Responses<Reply> & {
  parameters: Parameters<Query, Path>;
  requestBody: { content: { "application/json": Body } };
};

type Route<Methods, Path = never> = { parameters: [Path] extends [never] ? NoParameters : Parameters<never, Path> } & {
  [M in "get" | "put" | "post" | "delete" | "options" | "head" | "patch" | "trace"]: M extends keyof Methods
    ? Methods[M]
    : never;
};

export interface Health {
  version: string;
  home?: string;
}

export interface DisplayMetrics {
  width: number;
  height: number;
  scale?: number;
}

/** One page of an inventory list; `revision` changes whenever an inventory list does. */
export interface InventoryPage<Item> {
  items: Item[];
  total: number;
  revision: unknown;
}

/** What the lists read of a profile; the profile screens read further fields. */
export interface ProfileInventoryItem {
  profile: { id: string; name: string; proxy_id?: string | null } & Record<string, unknown>;
  lifecycle: { state: string; started_at?: string | null } & Record<string, unknown>;
  permissions?: Record<string, boolean>;
  [field: string]: unknown;
}

export interface ProxyInventoryItem {
  id: string;
  name?: string | null;
  host?: string | null;
  port?: number | null;
  last_check?: ({ ok?: boolean; at?: string } & Record<string, unknown>) | null;
  [field: string]: unknown;
}

/** A saved proxy, as the proxy routes answer it. */
export interface ProxyRecord {
  id: string;
  name: string;
  type: "http" | "https" | "socks5" | "socks4";
  host: string;
  port: number;
  username?: string | null;
  /** Null when no password is stored. */
  password_ref?: string | null;
  change_ip_url?: string | null;
  session_pattern?: string | null;
  provider?: string | null;
  udp?: boolean;
  tags?: string[];
  notes?: string;
  last_check?: unknown;
  [field: string]: unknown;
}

/** A proxy check's outcome: the proxy's new `last_check`. */
export interface ProxyCheckReply {
  ok?: boolean;
  at?: string;
  latency_ms?: number | null;
  country?: string | null;
  ip?: string;
  error?: string;
  udp?: { ok?: boolean; same_ip?: boolean; dns_ok?: boolean };
  [field: string]: unknown;
}

/** A new proxy from the fields form. */
export interface ProxyCreateBody {
  name: string;
  type: ProxyRecord["type"];
  host: string;
  port: number;
  username?: string;
  password?: string;
  change_ip_url?: string;
  session_pattern?: string;
  provider?: string;
  udp?: true;
  tags?: string[];
  notes?: string;
}

/** The changed fields of a saved proxy; an empty text clears, a null password removes it. */
export interface ProxyPatchBody {
  name?: string;
  type?: ProxyRecord["type"];
  host?: string;
  port?: number;
  username?: string;
  password?: string | null;
  change_ip_url?: string;
  session_pattern?: string;
  provider?: string;
  udp?: boolean;
  tags?: string[];
  notes?: string;
}

/** What POST /v1/proxies answers for sent lines. */
export interface ProxyLinesReply {
  created: ProxyRecord[];
  errors: Array<{ line: number; message: string }>;
}

/** A profile's run state as the run routes answer it. */
export interface RunLifecycle {
  profile_id?: string;
  state: string;
  exit_code?: number | null;
  [field: string]: unknown;
}

export interface RunReply {
  profile_id: string;
  lifecycle: RunLifecycle;
  redirected?: boolean;
}

export interface RunBody {
  timeout_s?: number;
  conflict_profile_id?: string;
}

type Id = { id: string };

/** What a bulk update may change. */
export type CookieFormat = "json" | "netscape";

/** An import's answer: how many cookies, and whether the running browser has them
 *  now or the profile gets them at its next start. */
export interface CookieImportResult {
  imported: number;
  applied: "now" | "next_start";
}

export interface BulkPatch {
  group?: string | null;
  pinned?: boolean;
  proxy_id?: string | null;
  tags_add?: string[];
  tags_remove?: string[];
}
/** The reply of an update, start or stop: a start names each error's code `code`. */
export interface BulkCounted<Field extends "error" | "code"> {
  updated: number;
  errors: Array<{ id: string; message?: string } & { [F in Field]?: string }>;
}
/** The reply of an id-list action. */
export interface BulkResults {
  results: Array<{ id: string; ok: boolean; error?: { code?: string; message?: string } }>;
}
type Ids = { ids: string[] };

/** One page of the trash listing. */
export interface TrashPage {
  items: Array<Record<string, unknown>>;
  total: number;
  trash_retention_days?: number;
}

/** One page of the local folder listing; the folder module checks every field. */
export interface FolderPage {
  items: unknown[];
  no_folder: unknown;
  total: unknown;
  [field: string]: unknown;
}
type FolderId = { local_folder_id: string };

export type PageQuery = { limit: number; offset: number };
/** The profiles page's filters travel as query parameters beside the paging. */
export type ProfilesQuery = PageQuery & Record<string, string | number | boolean>;

/** A library extension as the daemon sends it; the extensions library reads its fields. */
export type ExtensionRecord = { id: string } & Record<string, unknown>;

/** An installed browser version and the store's release; the engine screens type them. */
type BrowserRecord = { version: string } & Record<string, unknown>;
type BrowserFlags = { capabilities?: "true"; integrity?: "true" };
type Version = { version: string };

export interface DaemonPaths {
  "/v1/health": Route<{ get: Read<Health> }>;
  "/v1/display": Route<{ put: Write<DisplayMetrics, void> }>;
  "/v1/inventory/profiles": Route<{ get: Read<InventoryPage<ProfileInventoryItem>, ProfilesQuery> }>;
  "/v1/inventory/proxies": Route<{ get: Read<InventoryPage<ProxyInventoryItem>, PageQuery> }>;
  "/v1/inventory/revision": Route<{ get: Read<{ revision: unknown }> }>;
  "/v1/proxies": Route<{ post: Write<{ lines: string } | ProxyCreateBody, ProxyRecord | ProxyLinesReply> }>;
  "/v1/proxies/{id}": Route<{
    get: Read<ProxyRecord, never, Id>;
    patch: Write<ProxyPatchBody, ProxyRecord, never, Id>;
    delete: Read<void, never, Id>;
  }, Id>;
  "/v1/proxies/{id}/check": Route<{ post: Read<ProxyCheckReply, never, Id> }, Id>;
  "/v1/proxies/{id}/change-ip": Route<{ post: Read<{ status?: string }, never, Id> }, Id>;
  "/v1/profiles": Route<{ post: Write<Record<string, unknown>, { id: string; name: string }> }>;
  "/v1/profiles/{id}": Route<{
    get: Read<Record<string, unknown>, never, Id>;
    patch: Write<{ notes?: string; pinned?: boolean } & Record<string, unknown>, { name?: string }, never, Id>;
    delete: Read<void, { cloud?: "trash"; permanent?: boolean }, Id>;
  }, Id>;
  "/v1/profiles/{id}/run": Route<{ post: Write<RunBody, RunReply, never, Id>; get: Read<RunLifecycle, never, Id> }, Id>;
  "/v1/profiles/{id}/launch-args": Route<{ get: Read<{ ignored?: unknown; retained?: unknown }, never, Id> }, Id>;
  "/v1/profiles/{id}/identity": Route<{ get: Read<Record<string, unknown>, never, Id> }, Id>;
  "/v1/profiles/{id}/stop": Route<{ post: Write<Record<string, never>, void, never, Id> }, Id>;
  "/v1/profiles/{id}/cookies": Route<{
    post: Write<{ format: "auto"; data: string }, CookieImportResult, never, Id>;
    get: Read<string, { format: CookieFormat }, Id>;
    delete: Read<void, never, Id>;
  }, Id>;
  "/v1/profiles/{id}/duplicate": Route<{ post: Write<{ name?: string }, void, never, Id> }, Id>;
  "/v1/profiles/{id}/restore": Route<{ post: Write<Record<string, never>, void, never, Id> }, Id>;
  "/v1/profiles/{id}/identity/reclaim": Route<{ post: Write<{ platform: string; brand: string | null }, { name?: string }, never, Id> }, Id>;
  "/v1/profiles/bulk/preview": Route<{ post: Write<Record<string, unknown>, unknown> }>;
  "/v1/profiles/bulk": Route<{ post: Write<{ items: unknown[] }, unknown> }>;
  "/v1/profiles/bulk-start": Route<{ post: Write<Ids, BulkCounted<"code">> }>;
  "/v1/profiles/bulk-stop": Route<{ post: Write<Ids, BulkCounted<"error">> }>;
  "/v1/profiles/bulk-update": Route<{ post: Write<Ids & { patch: BulkPatch }, BulkCounted<"error">> }>;
  "/v1/profiles/bulk-trash": Route<{ post: Write<Ids & { cloud?: "trash" }, BulkResults> }>;
  "/v1/trash/bulk-restore": Route<{ post: Write<Ids, BulkResults> }>;
  "/v1/trash/bulk-purge": Route<{ post: Write<Ids, BulkResults> }>;
  "/v1/proxies/bulk-delete": Route<{ post: Write<Ids, BulkResults> }>;
  "/v1/trash": Route<{ get: Read<TrashPage, Partial<PageQuery>>; delete: Read<{ purged?: number }> }>;
  "/v1/browsers": Route<{ get: Read<{ items: BrowserRecord[] }, BrowserFlags> }>;
  "/v1/browsers/available": Route<{ get: Read<BrowserRecord, { channel: "stable" }> }>;
  "/v1/browsers/install": Route<{ post: Write<{ channel: "stable"; version?: string; replace?: true }, { job_id: string }> }>;
  "/v1/browsers/jobs/{id}": Route<{ get: Read<Record<string, unknown>, never, Id> }, Id>;
  "/v1/browsers/updates": Route<{ get: Read<{ enabled: boolean }>; put: Write<{ enabled: boolean }, { enabled: boolean }> }>;
  "/v1/browsers/{version}": Route<{ delete: Read<void, never, Version> }, Version>;
  "/v1/local/folders": Route<{ get: Read<FolderPage, PageQuery>; post: Write<{ name: string }, Record<string, unknown>> }>;
  "/v1/local/folders/{local_folder_id}": Route<{
    patch: Write<{ name: string; expected_metadata_version: number }, unknown, never, FolderId>;
    delete: Write<{ expected_metadata_version: number }, unknown, never, FolderId>;
  }, FolderId>;
  "/v1/profiles/{id}/local-folder": Route<{
    put: Write<{ local_folder_id: string | null; expected_profile_updated_at: string }, unknown, never, Id>;
  }, Id>;
  "/v1/extensions": Route<{
    get: Read<{ items: ExtensionRecord[] }>;
    post: Write<{ path: string }, ExtensionRecord & { existing?: boolean }>;
  }>;
  "/v1/extensions/{id}": Route<{ delete: Read<{ id?: string; updated_profiles?: string[] }, { force?: boolean }, Id> }, Id>;
}
