// What the daemon's live events do to the page: notices, the cached lists they
// change, the transient run states and the queries they make stale. Events that
// fail their checks are ignored; replayed ones change what the page holds but
// announce nothing.

import type { QueryClient, QueryKey } from "@tanstack/react-query";
import { t } from "../i18n/translate";
import type { ToastFunction } from "../kit/toast_center";
import type { DaemonEvent, EventDelivery } from "./daemon_events";
import type { ProfileInventoryItem, ProxyInventoryItem } from "./daemon_paths";
import {
  BULK_KINDS, betaKey, browsersKey, inventoryDebouncers, inventoryKey, profileKey, proxyListKey, syncKey, teamKey,
  workspacesKey, type BulkKind,
} from "./inventory";
import { runStateOverlay, syncProgressStore, type RunStateOverlay, type SyncProgress } from "./run_states";

const ALIASES: Readonly<Record<string, string>> = {
  VornEventProfileState: "profile.state",
  VornEventProxyCheck: "proxy.check",
  VornEventInventoryBulkChanged: "inventory.bulk_changed",
  VornEventSyncChanged: "sync.changed",
  VornEventSyncProgress: "sync.progress",
  VornEventSyncConflict: "sync.conflict",
  VornEventTeamChanged: "team.changed",
  VornEventBrowserInstall: "browser.install",
};

const ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const isId = (value: unknown): value is string => typeof value === "string" && ID.test(value);
const isTime = (value: unknown): value is string =>
  typeof value === "string" && value !== "" && !Number.isNaN(Date.parse(value));
const isCount = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0;
const isText = (value: unknown): value is string => typeof value === "string" && value !== "";
const oneOf = <T extends string>(values: readonly T[]) => (value: unknown): value is T =>
  typeof value === "string" && (values as readonly string[]).includes(value);

const RUN_STATES = oneOf(["starting", "running", "stopping", "stopped", "crashed"] as const);
const TEAM_RESOURCES = oneOf(["folder", "member", "invite", "ownership"] as const);
const SYNC_STATES = oneOf(["current", "uploading", "downloading", "offline", "conflict", "pending_key", "locked", "error"] as const);
const CONFLICT_REASONS = oneOf(["offline_launch", "lease_lost", "cas_lost", "migration_running"] as const);
const INSTALL_PHASES = oneOf(["resolve", "download", "verify", "extract", "done", "error"] as const);
const DIRECTIONS = oneOf(["upload", "download"] as const);
const UDP_NOTICE = /^\[udp\.(engine|failed|mismatch|relay)\]/;

const INSTALL_EVENT_MAX_AGE_MS = 300_000;
const NAME_FROM_ID = 8;

/** The engine screens' tracker of a browser install: it takes every install event
 *  (a replayed one changes what it holds but announces nothing) and says whether an
 *  install is being followed. */
export interface InstallTracker {
  tracking(): boolean;
  update(event: DaemonEvent, delivery: EventDelivery): void;
}

let installTracker: InstallTracker | undefined;
export function registerInstallTracker(tracker: InstallTracker | undefined): void {
  installTracker = tracker;
}

export interface DispatchContext {
  cache: QueryClient;
  /** The current inventory scope. */
  scope: () => string;
  toast: ToastFunction;
  overlay?: RunStateOverlay;
  now?: () => number;
}

type ProfilesData = { items: ProfileInventoryItem[]; total: number };

const isProfilesKey = (key: QueryKey) => key[0] === "api" && key[1] === "inventory" && key[3] === "profiles";
const isProxiesKey = (key: QueryKey) => key[0] === "api" && key[1] === "inventory" && key[3] === "proxies";

function updateProfiles(cache: QueryClient, id: string, change: (item: ProfileInventoryItem) => ProfileInventoryItem) {
  for (const query of cache.getQueryCache().findAll({ predicate: (q) => isProfilesKey(q.queryKey) })) {
    const data = query.state.data as ProfilesData | undefined;
    if (!data?.items?.some((item) => item.profile?.id === id)) continue;
    cache.setQueryData(query.queryKey, {
      ...data,
      items: data.items.map((item) => (item.profile?.id === id ? change(item) : item)),
    });
  }
}

function profileName(cache: QueryClient, id: string): string {
  for (const query of cache.getQueryCache().findAll({ predicate: (q) => isProfilesKey(q.queryKey) })) {
    const found = (query.state.data as ProfilesData | undefined)?.items?.find((item) => item.profile?.id === id);
    if (found && typeof found.profile.name === "string" && found.profile.name !== "") return found.profile.name;
  }
  return id.slice(0, NAME_FROM_ID);
}

function setProxyCheck(cache: QueryClient, scope: string, id: string, ok: boolean, at: string) {
  const check = (proxy: ProxyInventoryItem) =>
    proxy.id === id ? { ...proxy, last_check: { ...(proxy.last_check ?? {}), ok, at } } : proxy;
  for (const query of cache.getQueryCache().findAll({ predicate: (q) => isProxiesKey(q.queryKey) })) {
    const items = query.state.data as ProxyInventoryItem[] | undefined;
    if (Array.isArray(items)) cache.setQueryData(query.queryKey, items.map(check));
  }
  const list = cache.getQueryData<ProxyInventoryItem[]>(proxyListKey(scope));
  if (Array.isArray(list)) cache.setQueryData(proxyListKey(scope), list.map(check));
}

const markStale = (cache: QueryClient, ...keys: QueryKey[]) => {
  for (const queryKey of keys) void cache.invalidateQueries({ queryKey }, { cancelRefetch: false });
};

interface Checked {
  type: string;
  event: DaemonEvent;
}

/** The event under its short type name, when it passes the checks of its type. */
function checked(raw: DaemonEvent): Checked | undefined {
  const type = ALIASES[raw.type] ?? raw.type;
  const e = raw;
  const valid = (() => {
    switch (type) {
      case "team.changed":
        return isId(e.workspace_id) && TEAM_RESOURCES(e.resource) && isId(e.resource_id) && isTime(e.at);
      case "profile.state":
        return isText(e.profile_id) && RUN_STATES(e.state) && (e.exit_code === undefined || e.exit_code === null || typeof e.exit_code === "number");
      case "proxy.check":
        return isText(e.proxy_id) && typeof e.ok === "boolean" && (e.at === undefined || isTime(e.at));
      case "inventory.bulk_changed":
        return Array.isArray(e.kinds) && isCount(e.count);
      case "browser.install":
        return isText(e.version) && INSTALL_PHASES(e.phase) && (e.at === undefined || isTime(e.at));
      case "sync.progress":
        return isId(e.local_profile_id) && DIRECTIONS(e.direction) && isCount(e.bytes) && isCount(e.total) && isTime(e.at);
      case "sync.changed":
        return isId(e.local_profile_id) && (e.profile_id === null || isId(e.profile_id)) && SYNC_STATES(e.state)
          && typeof e.dirty === "boolean" && isCount(e.change_seq) && isCount(e.synced_change_seq)
          && (e.error_code === null || typeof e.error_code === "string") && isTime(e.at);
      case "sync.conflict":
        return isId(e.local_profile_id) && isId(e.source_profile_id) && isId(e.source_revision_id)
          && CONFLICT_REASONS(e.reason) && isTime(e.at);
      default:
        return true;
    }
  })();
  return valid ? { type, event: e } : undefined;
}

/** The queries an event names. */
function namedQueries({ type, event }: Checked, scope: string): QueryKey[] {
  switch (type) {
    case "sync.changed":
      return [syncKey("status"), syncKey("remote-profiles"), syncKey("conflicts"), profileKey(scope, event.local_profile_id as string)];
    case "sync.conflict":
      return [syncKey("status"), syncKey("conflicts"), profileKey(scope, event.local_profile_id as string)];
    case "team.changed":
      switch (event.resource) {
        case "folder": return [teamKey("folders"), syncKey("remote-profiles")];
        case "member": return [teamKey("members"), syncKey("recipients")];
        case "invite": return [teamKey("invites")];
        default: return [teamKey("ownership"), teamKey("members"), workspacesKey];
      }
    default:
      return [];
  }
}

/** Handles one daemon event. */
export function dispatchDaemonEvent(context: DispatchContext, raw: DaemonEvent, { replayed }: EventDelivery): void {
  const { cache, toast } = context;
  const overlay = context.overlay ?? runStateOverlay;
  const now = context.now ?? Date.now;
  const say: ToastFunction = (...args) => (replayed ? 0 : toast(...args));
  const debouncers = inventoryDebouncers(cache);

  // 1. Notices of the UDP relay.
  if (raw.type === "daemon.log") {
    const kind = raw.level === "warn" && typeof raw.message === "string" ? UDP_NOTICE.exec(raw.message)?.[1] : undefined;
    if (kind) say(t(`udp.notice.${kind}`), "warn");
    return;
  }
  // A beta channel change: the beta record is read again.
  if (raw.type === "beta.channel") {
    markStale(cache, betaKey);
    return;
  }
  const found = checked(raw);
  if (!found) return;
  const { type, event } = found;
  const scope = context.scope();

  // 2. The cached lists.
  switch (type) {
    case "team.changed":
      void cache.cancelQueries({ queryKey: inventoryKey });
      void cache.invalidateQueries({ queryKey: inventoryKey, refetchType: "none" });
      break;
    case "profile.state": {
      const state = event.state as string;
      updateProfiles(cache, event.profile_id as string, (item) => {
        const startedAt = item.lifecycle?.started_at;
        const started_at = state === "running" ? startedAt ?? new Date(now()).toISOString()
          : state === "stopped" || state === "crashed" ? null : startedAt;
        return { ...item, lifecycle: { ...item.lifecycle, state, started_at } };
      });
      break;
    }
    case "proxy.check":
      setProxyCheck(cache, scope, event.proxy_id as string, event.ok as boolean,
        isTime(event.at) ? event.at : new Date(now()).toISOString());
      debouncers.proxyChecks.trigger();
      break;
    case "inventory.bulk_changed":
      for (const kind of event.kinds as unknown[]) {
        if ((BULK_KINDS as readonly unknown[]).includes(kind)) debouncers.bulk.trigger(kind as BulkKind);
      }
      break;
  }
  if (["profile.trashed", "profile.restored", "profile.purged"].includes(type) || namedQueries(found, scope).length > 0) {
    debouncers.inventory.trigger();
  }

  switch (type) {
    // 3. Run states, and the crash notice.
    case "profile.state": {
      const id = event.profile_id as string;
      const state = event.state as string;
      if (state === "starting" || state === "stopping") overlay.set(id, { kind: state });
      else if (state === "crashed") overlay.set(id, { kind: "error", exitCode: typeof event.exit_code === "number" ? event.exit_code : undefined });
      else overlay.clear(id);
      if (state === "running" || state === "stopped" || state === "crashed") {
        // The sessions list is the profiles inventory: its debouncer, not a read per event.
        debouncers.inventory.trigger();
        markStale(cache, profileKey(scope, id));
      }
      if (state === "crashed") {
        const name = profileName(cache, id);
        say(typeof event.exit_code === "number" ? t("toast.crashed", { name, code: event.exit_code }) : t("toast.crashed_unknown", { name }), "error");
      }
      return;
    }
    // 4.
    case "proxy.check":
    case "inventory.bulk_changed":
      return;
    // 5. The trash and the profile list (the latter through the inventory debouncer).
    case "profile.trashed":
    case "profile.restored":
    case "profile.purged":
      markStale(cache, ["api", "trash"]);
      return;
    // 6. Browser installs.
    case "browser.install": {
      const tracked = installTracker?.tracking() === true;
      if (!tracked && isTime(event.at) && now() - Date.parse(event.at) > INSTALL_EVENT_MAX_AGE_MS) return;
      installTracker?.update(event, { replayed });
      if (event.phase === "done" && event.auto === true) say(t("engine.toast.updated", { version: event.version }), "ok");
      if (event.phase === "done" || event.phase === "error") markStale(cache, browsersKey);
      return;
    }
    // 7. Sync progress.
    case "sync.progress": {
      const progress = event as unknown as SyncProgress & { local_profile_id: string };
      syncProgressStore.set(progress.local_profile_id, {
        direction: progress.direction, bytes: progress.bytes, total: progress.total, at: progress.at,
      });
      return;
    }
    // 8.
    case "sync.changed":
      if (event.state !== "uploading" && event.state !== "downloading") syncProgressStore.clear(event.local_profile_id as string);
      break;
  }
  // 9. The queries the event names.
  markStale(cache, ...namedQueries(found, scope));
}
