// The inventory work the application root keeps for the page's lifetime: the
// current scope, the profiles and proxies inventories, the revision poll and the
// event dispatch; and the reset of every account's data after an identity change.

import { partialMatchKey, useQuery, useQueryClient, type Query, type QueryClient, type QueryKey } from "@tanstack/react-query";
import { useEffect, useRef, useSyncExternalStore } from "react";
import type { ToastFunction } from "../kit/toast_center";
import { unwrap } from "./api_error";
import { subscribeDaemonEvents } from "./daemon_events";
import { useDaemon, usePageHidden, type DaemonLink } from "./daemon_state";
import { dispatchDaemonEvent } from "./event_dispatch";
import { isHost } from "./host_bridge";
import { sessionKey, sessionQuery, type SessionStatus } from "./host_records";
import {
  scopeFieldsOf, inventoryDebouncers, inventoryKey, inventoryScopes, lastRevision, profilesInventoryQuery,
  proxiesInventoryKey, proxiesInventoryQuery, REVISION_POLL_MS, revisionKey, workspacesKey,
} from "./inventory";
import { runStateOverlay, syncProgressStore } from "./run_states";

/** The families of every account's data. */
const ACCOUNT_FAMILIES: readonly QueryKey[] = [
  sessionKey,
  ["api", "automation-keys"],
  inventoryKey,
  ["api", "proxies"],
  ["api", "profiles"],
  ["api", "trash"],
  workspacesKey,
  ["api", "sync"],
  ["api", "team"],
  ["shell", "me"],
  ["shell", "devices"],
];

const ofAccount = (query: Query) => ACCOUNT_FAMILIES.some((family) => partialMatchKey(query.queryKey, family));
const isSession = (query: Query) => partialMatchKey(query.queryKey, sessionKey);

/** Whether the account's data can be read: signed in, in a workspace, and handed
 *  over to the daemon. Without the account state it never is. */
export function accountReady(session: SessionStatus | null | undefined): boolean {
  return !!session && session.state !== "signed_out" && typeof session.workspace?.id === "string"
    && session.workspace.id !== "" && session.daemon?.session === "handed_over";
}

/** Forgets every account's data after a workspace switch or a sign-out: nothing of
 *  the old identity shows while the new one loads. */
export async function resetAccountData(cache: QueryClient): Promise<void> {
  inventoryScopes(cache).raiseEpoch();
  await cache.cancelQueries({ predicate: ofAccount });
  const queries = cache.getQueryCache();
  for (const query of queries.findAll({ predicate: ofAccount })) {
    if (query.getObserversCount() > 0) query.reset();
    else queries.remove(query);
  }
  runStateOverlay.clearAll();
  syncProgressStore.clearAll();
  await cache.refetchQueries({ predicate: isSession, type: "active" });
  if (!accountReady(cache.getQueryData<SessionStatus | null>(sessionKey))) return;
  await cache.refetchQueries({ predicate: (query) => ofAccount(query) && !isSession(query), type: "active" });
}

/** The scope of the current identity; a new one after every reset. */
export function useInventoryScope(session: SessionStatus | null | undefined, link: DaemonLink): string {
  const cache = useQueryClient();
  const scopes = inventoryScopes(cache);
  useSyncExternalStore(scopes.subscribe, scopes.epoch);
  return scopes.scopeOf(scopeFieldsOf(session, link.connection));
}

/** A screen's inventory context under the current scope, and the daemon link it reads through. */
export function useScreenInventory() {
  const cache = useQueryClient();
  const daemon = useDaemon();
  const session = useQuery(sessionQuery);
  const link = daemon ?? { client: undefined, connection: undefined };
  const scope = useInventoryScope(session.data, link as DaemonLink);
  return { context: { cache, client: link.client, scope }, daemon };
}

/** The root's inventory reads and event dispatch. */
export function useInventoryRoot(session: SessionStatus | null | undefined, link: DaemonLink, toast: ToastFunction): string {
  const cache = useQueryClient();
  const scope = useInventoryScope(session, link);
  const debouncers = inventoryDebouncers(cache);
  const hidden = usePageHidden(() => {
    // Back in view: what the hidden page did not poll is read now.
    void cache.refetchQueries({ queryKey: revisionKey(scope), type: "active" });
    void cache.refetchQueries({ queryKey: proxiesInventoryKey(scope), type: "active", stale: true });
  });
  const context = { cache, client: link.client, scope };
  useQuery(profilesInventoryQuery(context));
  useQuery(proxiesInventoryQuery(context, !hidden));
  useRevisionPoll(cache, link, scope, !hidden);

  const current = useRef({ scope, toast });
  current.current = { scope, toast };
  useEffect(() => {
    if (!isHost()) return;
    return subscribeDaemonEvents({
      onEvent: (event, delivery) =>
        dispatchDaemonEvent({ cache, scope: () => current.current.scope, toast: (...args) => current.current.toast(...args) }, event, delivery),
      onResync: () => {
        debouncers.inventory.trigger();
        debouncers.proxyChecks.trigger();
        void cache.invalidateQueries(
          { predicate: (q) => q.queryKey[0] === "api" && q.queryKey[1] === "inventory" && q.queryKey[3] === "profiles" },
          { cancelRefetch: false },
        );
      },
    });
  }, [cache, debouncers]);
  return scope;
}

/** The cheap check for changes: a revision other than the last known one, or a
 *  failed poll, invalidates the inventory after the debounce. */
function useRevisionPoll(cache: QueryClient, link: DaemonLink, scope: string, visible: boolean) {
  const previous = useRef<unknown>(undefined);
  const poll = useQuery({
    queryKey: revisionKey(scope),
    queryFn: async () => unwrap(await link.client!.GET("/v1/inventory/revision"))?.revision ?? null,
    enabled: link.client !== undefined,
    refetchInterval: visible ? REVISION_POLL_MS : (false as const),
    staleTime: 0,
    retry: false,
  });
  const debouncer = inventoryDebouncers(cache).inventory;
  useEffect(() => {
    if (poll.dataUpdatedAt === 0) return;
    const known = lastRevision(cache).known ?? previous.current;
    if (known !== undefined && poll.data !== known) debouncer.trigger();
    previous.current = poll.data;
  }, [poll.dataUpdatedAt, poll.data, cache, debouncer]);
  useEffect(() => {
    if (poll.errorUpdatedAt !== 0) debouncer.trigger();
  }, [poll.errorUpdatedAt, debouncer]);
}
