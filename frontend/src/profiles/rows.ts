// The profile list's rows: each inventory item with its run state, its proxy as the
// proxies inventory completes it, and the keys search reads; views, search, filters
// and the sort order over them.

import { collator } from "../i18n/format";
import { t } from "../i18n/translate";
import type { ProfileInventoryItem, ProxyInventoryItem } from "../shell/daemon_paths";
import { proxyDisplayName, runStateOf, type Overlay } from "../shell/run_states";

export type RowStatus = "running" | "starting" | "stopping" | "stopped" | "error";
export type ProxyState = "none" | "missing" | "unchecked" | "ok" | "dead";

export interface ProxyCheck {
  ok?: boolean;
  country?: string | null;
  ip?: string | null;
  latency_ms?: number | null;
  at?: string | null;
}

export interface ProxySummary {
  id: string;
  type?: string;
  name?: string | null;
  host?: string | null;
  port?: number | null;
  last_check?: ProxyCheck | null;
}

export interface ProfileRow {
  id: string;
  name: string;
  item: ProfileInventoryItem;
  status: RowStatus;
  exitCode?: number;
  proxy: ProxySummary | null;
  proxyState: ProxyState;
  /** The proxy's name or address; empty without a proxy record. */
  proxyLabel: string;
  tags: string[];
  notes: string;
  pinned: boolean;
  folderId: string | null;
  platform: "windows" | "linux" | "unknown";
  createdAt: string | null;
  lastLaunchedAt: string | null;
  lifecycle: ProfileInventoryItem["lifecycle"] | undefined;
  permissions: Record<string, boolean>;
  nameKey: string;
  tagKeys: string[];
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const time = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

/** A row's status: the item's own lifecycle while the overlay holds nothing for it,
 *  else the run-state rule over the overlay and the running ids. */
export function rowStatus(
  item: ProfileInventoryItem,
  overlay: Overlay | undefined,
  running: ReadonlySet<string>,
): { status: RowStatus; exitCode?: number } {
  const id = item.profile.id;
  const state = item.lifecycle?.state;
  if (overlay === undefined && typeof state === "string") {
    if (state === "crashed") {
      const code = item.lifecycle.exit_code;
      return typeof code === "number" ? { status: "error", exitCode: code } : { status: "error" };
    }
    if (state === "running" || state === "starting" || state === "stopping") return { status: state };
    return { status: "stopped" };
  }
  const run = runStateOf(id, running, overlay ? new Map([[id, overlay]]) : new Map());
  if (run.kind === "error") return run.exitCode === undefined ? { status: "error" } : { status: "error", exitCode: run.exitCode };
  return { status: run.kind };
}

/** The item's proxy summary, its missing name, host or port taken from the saved proxy. */
function proxyOf(item: ProfileInventoryItem, saved: ProxyInventoryItem | undefined): ProxySummary | null {
  const summary = item.proxy as ProxySummary | undefined;
  if (!summary && !saved) return null;
  const merged: ProxySummary = { ...(saved as ProxySummary | undefined), ...summary } as ProxySummary;
  for (const field of ["name", "host", "port"] as const) {
    const own = summary?.[field];
    if ((own === undefined || own === null || own === "") && saved?.[field] !== undefined) {
      (merged as unknown as Record<string, unknown>)[field] = saved[field];
    }
  }
  if (merged.last_check === undefined && saved?.last_check !== undefined) merged.last_check = saved.last_check as ProxyCheck | null;
  return merged;
}

export function proxyStateOf(proxyId: string | null, proxy: ProxySummary | null): ProxyState {
  if (proxyId === null) return "none";
  if (!proxy) return "missing";
  if (!proxy.last_check) return "unchecked";
  return proxy.last_check.ok ? "ok" : "dead";
}

interface RowInputs {
  item: ProfileInventoryItem;
  saved: ProxyInventoryItem | undefined;
  overlay: Overlay | undefined;
  running: boolean;
}

function buildRow({ item, saved, overlay, running }: RowInputs): ProfileRow {
  const profile = item.profile;
  const proxyId = typeof profile.proxy_id === "string" && profile.proxy_id !== "" ? profile.proxy_id : null;
  const proxy = proxyId === null ? null : proxyOf(item, saved);
  const tags = Array.isArray(profile.tags) ? profile.tags.filter((tag): tag is string => typeof tag === "string") : [];
  const platform = profile.platform === "windows" || profile.platform === "linux" ? profile.platform : "unknown";
  const name = text(profile.name);
  return {
    id: profile.id,
    name,
    item,
    ...rowStatus(item, overlay, running ? new Set([profile.id]) : new Set()),
    proxy,
    proxyState: proxyStateOf(proxyId, proxy),
    proxyLabel: proxy ? proxyDisplayName(proxy) : "",
    tags,
    notes: text(profile.notes),
    pinned: profile.pinned === true,
    folderId: typeof profile.local_folder_id === "string" ? profile.local_folder_id : null,
    platform,
    createdAt: time(profile.created_at),
    lastLaunchedAt: time(profile.last_launched_at),
    lifecycle: item.lifecycle,
    permissions: item.permissions ?? {},
    nameKey: name.toLowerCase(),
    tagKeys: tags.map((tag) => tag.toLowerCase()),
  };
}

/** Builds rows, handing back the previous row object wherever none of its inputs
 *  changed, so that memoised row components skip their render. */
export function createRowBuilder() {
  let previous = new Map<string, { inputs: RowInputs; row: ProfileRow }>();
  return (
    items: readonly ProfileInventoryItem[],
    proxies: readonly ProxyInventoryItem[],
    overlay: ReadonlyMap<string, Overlay>,
  ): ProfileRow[] => {
    const proxyById = new Map(proxies.map((proxy) => [proxy.id, proxy]));
    const next = new Map<string, { inputs: RowInputs; row: ProfileRow }>();
    const rows = items.map((item) => {
      const id = item.profile.id;
      const proxyId = item.profile.proxy_id;
      const inputs: RowInputs = {
        item,
        saved: typeof proxyId === "string" ? proxyById.get(proxyId) : undefined,
        overlay: overlay.get(id),
        running: item.lifecycle?.state === "running",
      };
      const kept = previous.get(id);
      const same = kept && kept.inputs.item === inputs.item && kept.inputs.saved === inputs.saved
        && kept.inputs.overlay === inputs.overlay && kept.inputs.running === inputs.running;
      const row = same ? kept.row : buildRow(inputs);
      next.set(id, { inputs, row });
      return row;
    });
    previous = next;
    return rows;
  };
}

// Views

export type View = "all" | "running" | "pinned" | "recent" | "attention";
export const VIEWS: readonly View[] = ["all", "running", "pinned", "recent", "attention"];
export const RECENT_MS = 86_400_000;
export const NOW_REFRESH_MS = 30_000;

export function inView(row: ProfileRow, view: View, now: number): boolean {
  switch (view) {
    case "all": return true;
    case "running": {
      const state = row.lifecycle?.state;
      return typeof state === "string" ? state === "running" : row.status === "running" || row.status === "starting" || row.status === "stopping";
    }
    case "pinned": return row.pinned;
    case "recent": {
      const at = row.lastLaunchedAt === null ? NaN : Date.parse(row.lastLaunchedAt);
      return Number.isFinite(at) && now - at <= RECENT_MS;
    }
    case "attention": return row.status === "error" || row.proxyState === "dead" || row.proxyState === "missing";
  }
}

export function viewCounts(rows: readonly ProfileRow[], now: number): Record<View, number> {
  const counts = { all: 0, running: 0, pinned: 0, recent: 0, attention: 0 };
  for (const row of rows) for (const view of VIEWS) if (inView(row, view, now)) counts[view] += 1;
  return counts;
}

// Search

export interface SearchQuery {
  field: "all" | "name" | "tag" | "proxy";
  needle: string;
}

export function parseSearch(query: string): SearchQuery {
  const trimmed = query.trim();
  const prefix = /^(name|tag|proxy):\s*/i.exec(trimmed);
  if (!prefix) return { field: "all", needle: trimmed.toLowerCase() };
  return { field: prefix[1]!.toLowerCase() as SearchQuery["field"], needle: trimmed.slice(prefix[0].length).toLowerCase() };
}

function proxyKeys(row: ProfileRow): string[] {
  const proxy = row.proxy;
  if (!proxy) return [];
  const country = text(proxy.last_check?.country);
  if (typeof proxy.host === "string" && proxy.host !== "") {
    return [row.proxyLabel, `${proxy.host}:${proxy.port ?? ""}`, text(proxy.last_check?.ip), country];
  }
  return [row.proxyLabel, text(proxy.type), country];
}

export function matchesSearch(row: ProfileRow, { field, needle }: SearchQuery): boolean {
  if (needle === "") return true;
  const inName = () => row.nameKey.includes(needle);
  const inTags = () => row.tagKeys.some((tag) => tag.includes(needle));
  const inProxy = () => proxyKeys(row).some((key) => key !== "" && key.toLowerCase().includes(needle));
  switch (field) {
    case "name": return inName();
    case "tag": return inTags();
    case "proxy": return inProxy();
    default: return inName() || inTags() || inProxy();
  }
}

// Filters

/** The imported-folder groups' marker for rows in no folder. */
export const NO_FOLDER = "";

export interface RowFilters {
  /** "all", "ungrouped" or "folder:" and the folder's id. */
  folder: string;
  search: string;
  view: View;
  importedGroups: ReadonlySet<string>;
  tags: ReadonlySet<string>;
  proxyId: string | null;
  /** The profiles using the chosen extension; null without an extension filter. */
  extensionUsers: ReadonlySet<string> | null;
}

export const NO_FILTERS: RowFilters = {
  folder: "all", search: "", view: "all", importedGroups: new Set(), tags: new Set(), proxyId: null, extensionUsers: null,
};

export function inFolder(row: ProfileRow, folder: string): boolean {
  if (folder === "all") return true;
  if (folder === "ungrouped") return row.folderId === null;
  return folder.startsWith("folder:") && row.folderId === folder.slice("folder:".length);
}

export function filterRows(rows: readonly ProfileRow[], filters: RowFilters, now: number): ProfileRow[] {
  const query = parseSearch(filters.search);
  return rows.filter((row) =>
    inFolder(row, filters.folder)
    && matchesSearch(row, query)
    && inView(row, filters.view, now)
    && (filters.importedGroups.size === 0 || filters.importedGroups.has(row.folderId ?? NO_FOLDER))
    && (filters.tags.size === 0 || row.tags.some((tag) => filters.tags.has(tag)))
    && (filters.proxyId === null || row.item.profile.proxy_id === filters.proxyId)
    && (filters.extensionUsers === null || filters.extensionUsers.has(row.id)));
}

/** Whether anything narrows the list beyond the folder. */
export const filtersActive = (filters: RowFilters) =>
  filters.search.trim() !== "" || filters.view !== "all" || filters.importedGroups.size > 0 || filters.tags.size > 0
  || filters.proxyId !== null || filters.extensionUsers !== null;

// Sorting

export type SortKey = "name" | "status" | "proxy" | "tags" | "notes" | "sync" | "last" | "created";
export const SORT_KEYS: readonly SortKey[] = ["name", "status", "proxy", "tags", "notes", "sync", "last", "created"];
export interface Sort {
  key: SortKey;
  dir: "asc" | "desc";
}
export const DEFAULT_SORT: Sort = { key: "name", dir: "asc" };

/** The sort after activating `key`'s header. */
export function nextSort(current: Sort, key: SortKey): Sort {
  if (current.key === key) return { key, dir: current.dir === "asc" ? "desc" : "asc" };
  return { key, dir: key === "last" || key === "created" ? "desc" : "asc" };
}

const STATUS_RANK: Record<RowStatus, number> = { running: 0, starting: 1, stopping: 2, error: 3, stopped: 5 };

const names = () => collator({ sensitivity: "base", numeric: true });

function sortValue(row: ProfileRow, key: SortKey): string | number | undefined {
  switch (key) {
    case "status": return STATUS_RANK[row.status];
    case "proxy": return row.proxyState === "none" ? undefined : row.proxyLabel || t("proxy.missing");
    case "tags": return row.tags.length === 0 ? undefined : [...row.tags].sort(collator({ sensitivity: "base" }).compare).join(" ");
    case "notes": return row.notes.trim() === "" ? undefined : row.notes.trim();
    case "sync": return undefined;
    case "last":
    case "created": {
      const at = Date.parse((key === "last" ? row.lastLaunchedAt : row.createdAt) ?? "");
      return Number.isFinite(at) ? at : undefined;
    }
    default: return undefined;
  }
}

export function compareRows(a: ProfileRow, b: ProfileRow, { key, dir }: Sort): number {
  if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
  const sign = dir === "desc" ? -1 : 1;
  const byName = names();
  if (key !== "name") {
    const [va, vb] = [sortValue(a, key), sortValue(b, key)];
    if (va === undefined || vb === undefined) {
      if (va !== vb) return va === undefined ? 1 : -1;
    } else {
      const order = typeof va === "number" && typeof vb === "number" ? va - vb : byName.compare(String(va), String(vb));
      if (order !== 0) return sign * order;
    }
  }
  const nameOrder = byName.compare(a.name, b.name) * (key === "name" ? sign : 1);
  return nameOrder || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
}

export const sortRows = (rows: readonly ProfileRow[], sort: Sort): ProfileRow[] => [...rows].sort((a, b) => compareRows(a, b, sort));

// The row cells' own rules

/** The tags shown as chips and the hidden rest: two at most, one when both with
 *  the "+N" chip would pass nine characters. */
export function tagChips(tags: readonly string[]): { shown: string[]; hidden: string[] } {
  if (tags.length <= 1) return { shown: [...tags], hidden: [] };
  const more = tags.length > 2 ? 3 : 0;
  const count = tags[0]!.length + tags[1]!.length + more > 9 ? 1 : 2;
  return { shown: tags.slice(0, count), hidden: tags.slice(count) };
}

/** The copy's name: " (copy)", else the first free " (copy N)" from 2 to 999, else
 *  the current time in milliseconds as the number. */
export function copyName(name: string, taken: ReadonlySet<string>, now = Date.now()): string {
  const first = `${name} (copy)`;
  if (!taken.has(first)) return first;
  for (let number = 2; number <= 999; number += 1) {
    const candidate = `${name} (copy ${number})`;
    if (!taken.has(candidate)) return candidate;
  }
  return `${name} (copy ${now})`;
}

/** Why a profile may not start: a sync rule's reason, or the browser engines'. */
export interface StartBlock {
  reason: string;
  sync: boolean;
}

export type StartBlockers = (ids: readonly string[]) => { launchable: string[]; blocked: Map<string, StartBlock> };

/** Why each of `ids` may not start; the engine and sync rules add their reasons. */
export const startBlockers: StartBlockers = (ids) => ({ launchable: [...ids], blocked: new Map() });
