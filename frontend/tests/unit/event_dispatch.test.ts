import { QueryClient, QueryObserver } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ToastKind } from "../../src/kit/toast_queue";
import { dispatchDaemonEvent } from "../../src/shell/event_dispatch";
import { profilesInventoryKey, proxiesInventoryKey } from "../../src/shell/inventory";
import { createOverlayStore, syncProgressStore, type Overlay } from "../../src/shell/run_states";

const T0 = Date.UTC(2026, 0, 5, 10, 0, 0);
const SCOPE = "[1,\"[]\"]";
const SHOP = "0b5c1e1d-7a2f-4c3e-9d1a-5f6e7d8c9b0a";
const OUTSIDE = "3f2a9c1e-8b3a-4d4f-8e2b-6a7f8e9d0c1b";
const WORKSPACE = "1c6d2f2e-8b3a-4d4f-8e2b-6a7f8e9d0c1b";
const PROXY = "px1";
const at = (msAgo = 0) => new Date(T0 - msAgo).toISOString();

afterEach(() => vi.useRealTimers());

/** A page's cache with the lists an event may touch, one dispatch, and what came of it
 *  once every debouncer has run. */
async function dispatch(event: Record<string, unknown> & { type: string }, replayed = false) {
  vi.useFakeTimers({ now: T0 });
  const cache = new QueryClient({ defaultOptions: { queries: { staleTime: Number.POSITIVE_INFINITY, retry: false } } });
  cache.setQueryData(profilesInventoryKey(SCOPE), {
    items: [{ profile: { id: SHOP, name: "Shop" }, lifecycle: { state: "running", started_at: at(60_000) } }], total: 1,
  });
  for (const key of [["api", "trash", SCOPE, "list"], ["api", "trash", SCOPE, "count"], ["api", "beta"], ["api", "browsers"], ["settings"]]) {
    cache.setQueryData(key, 1);
  }
  let proxyReads = 0;
  const proxies = new QueryObserver(cache, {
    queryKey: proxiesInventoryKey(SCOPE),
    queryFn: async () => (proxyReads++, [{ id: PROXY, name: "Home", last_check: { ok: false, at: at(3_600_000) } }]),
  });
  const stopProxies = proxies.subscribe(() => {});
  await vi.advanceTimersByTimeAsync(0);
  proxyReads = 0;
  syncProgressStore.set(SHOP, { direction: "upload", bytes: 1, total: 2, at: at() });
  const overlay = createOverlayStore<Overlay>();
  const toasts: Array<[string, ToastKind | undefined]> = [];
  const cancel = vi.spyOn(cache, "cancelQueries");
  dispatchDaemonEvent(
    { cache, scope: () => SCOPE, toast: (message, kind) => toasts.push([message, kind]), overlay },
    event as never,
    { replayed },
  );
  const proxyCheck = (cache.getQueryData(proxiesInventoryKey(SCOPE)) as Array<{ last_check: unknown }>)[0].last_check;
  await vi.advanceTimersByTimeAsync(2000);
  stopProxies();
  const shop = (cache.getQueryData(profilesInventoryKey(SCOPE)) as { items: Array<{ lifecycle: unknown }> }).items[0];
  return {
    toasts,
    overlay: Object.fromEntries(overlay.snapshot()),
    lifecycle: shop.lifecycle,
    proxyCheck,
    proxyReads,
    cancelled: cancel.mock.calls.length > 0,
    stale: cache.getQueryCache().getAll().filter((q) => q.state.isInvalidated).map((q) => q.queryKey.slice(0, 4).join(" ")).sort(),
    progress: syncProgressStore.get(SHOP) !== undefined,
  };
}

const crashed = (id: string, extra = {}) => ({ type: "profile.state", profile_id: id, state: "crashed", exit_code: null, ...extra });

describe("the daemon event dispatch", () => {
  it.each<[string, Record<string, unknown> & { type: string }, boolean, Record<string, unknown>]>([
    ["a crash without an exit code", crashed(SHOP), false, {
      toasts: [["Shop crashed.", "error"]], overlay: { [SHOP]: { kind: "error", exitCode: undefined } },
      lifecycle: { state: "crashed", started_at: null },
    }],
    ["a crash by its long name, with an exit code", crashed(SHOP, { type: "VornEventProfileState", exit_code: 139 }), false, {
      toasts: [["Shop crashed.", "error"]], overlay: { [SHOP]: { kind: "error", exitCode: 139 } },
    }],
    ["a crash of a profile outside the inventory", crashed(OUTSIDE), false, { toasts: [["3f2a9c1e crashed.", "error"]] }],
    ["a replayed crash", crashed(SHOP), true, { toasts: [], overlay: { [SHOP]: { kind: "error", exitCode: undefined } } }],
    ["a start without a start time", { type: "profile.state", profile_id: SHOP, state: "running" }, false, {
      toasts: [], overlay: {}, lifecycle: { state: "running", started_at: at(60_000) },
    }],
    ["a stop in progress", { type: "profile.state", profile_id: SHOP, state: "stopping" }, false, {
      overlay: { [SHOP]: { kind: "stopping" } }, lifecycle: { state: "stopping", started_at: at(60_000) },
    }],
    ["a team change with an invalid resource id", { type: "team.changed", workspace_id: WORKSPACE, resource: "member", resource_id: "abc", at: at() }, false, {
      cancelled: false, stale: [],
    }],
    ["a team change", { type: "team.changed", workspace_id: WORKSPACE, resource: "invite", resource_id: OUTSIDE, at: at() }, false, {
      // Cancelled and marked stale; the one on screen is read again by the inventory debouncer.
      cancelled: true, stale: [`api inventory ${SCOPE} profiles`], proxyReads: 1,
    }],
    ["a proxy check", { type: "proxy.check", proxy_id: PROXY, ok: true, at: at() }, false, {
      proxyCheck: { ok: true, at: at() }, proxyReads: 1,
    }],
    ["a UDP notice", { type: "daemon.log", level: "warn", message: "[udp.failed] x" }, false, {
      toasts: [["The proxy doesn't carry UDP. Video calls may not connect.", "warn"]],
    }],
    ["a UDP notice at level info", { type: "daemon.log", level: "info", message: "[udp.failed] x" }, false, { toasts: [] }],
    ["bulk changes of the trash", { type: "inventory.bulk_changed", kinds: ["trash", "other"], count: 3 }, false, {
      stale: [`api trash ${SCOPE} count`, `api trash ${SCOPE} list`],
    }],
    ["an install event six minutes old", { type: "browser.install", version: "131.0.1", phase: "done", auto: true, at: at(360_000) }, false, {
      toasts: [], stale: [],
    }],
    ["an automatic install done", { type: "browser.install", version: "131.0.1", phase: "done", auto: true, at: at() }, false, {
      toasts: [["Vorn Browser updated to 131.0.1. Profiles use it from their next start.", "ok"]], stale: ["api browsers"],
    }],
    ["a profile synced", {
      type: "sync.changed", local_profile_id: SHOP, profile_id: null, state: "current", dirty: false,
      change_seq: 4, synced_change_seq: 4, error_code: null, at: at(),
    }, false, { progress: false }],
    ["a profile still uploading", {
      type: "sync.changed", local_profile_id: SHOP, profile_id: null, state: "uploading", dirty: true,
      change_seq: 5, synced_change_seq: 4, error_code: null, at: at(),
    }, false, { progress: true }],
    ["a change of the beta channel", { type: "beta.channel" }, false, { stale: ["api beta"] }],
  ])("%s", async (_name, event, replayed, expected) => {
    expect(await dispatch(event, replayed)).toMatchObject(expected);
  });
});
