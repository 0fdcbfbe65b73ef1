// What the lists show of a profile between the page's request and the daemon's
// answer: the transient run states, shared by every list; the sync progress the
// daemon reports; and the check a screen makes before acting on selected profiles.

import type { QueryClient } from "@tanstack/react-query";
import { t } from "../i18n/translate";
import type { ProfileInventoryItem, ProxyInventoryItem } from "./daemon_paths";
import { profilesInventoryKey } from "./inventory";

export type Overlay = { kind: "starting" } | { kind: "stopping" } | { kind: "error"; exitCode: number | undefined };

/** A map from profile id to its transient state, with change notifications. */
export function createOverlayStore<V>() {
  let entries = new Map<string, V>();
  const listeners = new Set<() => void>();
  const changed = () => {
    for (const listener of [...listeners]) listener();
  };
  return {
    get: (id: string): V | undefined => entries.get(id),
    /** The current map; a new one after every change. */
    snapshot: (): ReadonlyMap<string, V> => entries,
    set(id: string, value: V) {
      entries = new Map(entries).set(id, value);
      changed();
    },
    clear(id: string) {
      if (!entries.has(id)) return;
      entries = new Map(entries);
      entries.delete(id);
      changed();
    },
    clearAll() {
      if (entries.size === 0) return;
      entries = new Map();
      changed();
    },
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

export const runStateOverlay = createOverlayStore<Overlay>();
export type RunStateOverlay = typeof runStateOverlay;

export interface SyncProgress {
  direction: "upload" | "download";
  bytes: number;
  total: number;
  at: string;
}

export const syncProgressStore = createOverlayStore<SyncProgress>();

export type RunState = { kind: "starting" | "stopping" | "running" | "stopped" } | { kind: "error"; exitCode: number | undefined };

/** A profile's run state from the running ids and the overlay: the overlay's
 *  starting gives way once the profile runs. */
export function runStateOf(id: string, running: ReadonlySet<string>, overlay: ReadonlyMap<string, Overlay>): RunState {
  const over = overlay.get(id);
  if (over?.kind === "stopping") return { kind: "stopping" };
  if (over?.kind === "starting") return { kind: running.has(id) ? "running" : "starting" };
  if (running.has(id)) return { kind: "running" };
  if (over?.kind === "error") return { kind: "error", exitCode: over.exitCode };
  return { kind: "stopped" };
}

/** The running ids of a profiles inventory. */
export const runningIds = (items: readonly ProfileInventoryItem[]): Set<string> =>
  new Set(items.filter((item) => item.lifecycle?.state === "running").map((item) => item.profile.id));

/** "host:port" of a full record, an IPv6 host in brackets; empty for a summary. */
export function proxyAddress(proxy: { host?: unknown; port?: unknown }): string {
  if (typeof proxy.host !== "string" || proxy.host === "" || typeof proxy.port !== "number") return "";
  return `${proxy.host.includes(":") ? `[${proxy.host}]` : proxy.host}:${proxy.port}`;
}

/** A proxy's name, else its address, else the word for a proxy. */
export function proxyDisplayName(proxy: Pick<ProxyInventoryItem, "name" | "host" | "port">): string {
  const name = typeof proxy.name === "string" ? proxy.name.trim() : "";
  return name || proxyAddress(proxy) || t("inventory.proxy_label");
}

/** None when the action may go ahead on `ids`, else the sentence that says why not:
 *  the list must be loaded and current, hold every id, grant `permission` on each,
 *  and, when `mustRun`, show each running. */
export function checkBeforeActing(
  cache: QueryClient,
  scope: string,
  ids: readonly string[],
  permission: string,
  mustRun = false,
): string | undefined {
  const query = cache.getQueryCache().find<{ items: ProfileInventoryItem[] }>({ queryKey: profilesInventoryKey(scope), exact: true });
  const state = query?.state;
  if (!query || state?.status !== "success" || query.isStale() || state.fetchStatus !== "idle" || !state.data) {
    return t("inventory.unavailable");
  }
  const byId = new Map(state.data.items.map((item) => [item.profile.id, item]));
  if (byId.size === 0 || ids.some((id) => !byId.has(id))) return t("inventory.target_missing");
  const items = ids.map((id) => byId.get(id)!);
  if (items.some((item) => item.permissions?.[permission] !== true)) return t("inventory.restricted");
  if (mustRun && items.some((item) => item.lifecycle?.state !== "running")) return t("cookies.export.not_running");
  return undefined;
}

/** The check before acting, after reading the list again when it is stale, failed or
 *  being read: a list that stays on screen goes stale without changing, and a read
 *  under way is waited for rather than refused. */
export async function checkAfterReading(
  cache: QueryClient,
  scope: string,
  ids: readonly string[],
  permission: string,
  mustRun = false,
): Promise<string | undefined> {
  const query = cache.getQueryCache().find({ queryKey: profilesInventoryKey(scope), exact: true });
  if (query && (query.state.status !== "success" || query.isStale() || query.state.fetchStatus !== "idle")) {
    await query.fetch().catch(() => undefined);
  }
  return checkBeforeActing(cache, scope, ids, permission, mustRun);
}
