// The daemon's state as the page reads it from the host and from its own health
// check, the client of the current connection, and the hook the application root
// runs once to keep all of it current.

import { useMutation, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { createContext, useContext, useEffect, useRef, useState } from "react";
import { t } from "../i18n/translate";
import { isTransient, redact, unwrap } from "./api_error";
import { blockingStates } from "./blocking_states";
import { clientFor, createDaemonClient, devConnection, type DaemonClient } from "./daemon_client";
import { subscribeDaemonEvents } from "./daemon_events";
import {
  blockingCode, daemonViewOf, healthPollMs, phaseOf, restartErrorKey, START_TIMEOUT_CODE, START_TIMEOUT_MS,
  statusPollMs, type DaemonView, type HealthResult,
} from "./daemon_view";
import { isHost } from "./host_bridge";
import {
  daemonConnection, daemonRestart, daemonStatus, watchDaemonStatus, type DaemonConnection, type DaemonStatus,
} from "./host_records";

export const daemonStatusKey = ["daemon", "status"] as const;
export const daemonConnectionKey = ["daemon", "connection"] as const;
export const daemonHealthKey = (baseUrl: string) => ["daemon", "health", baseUrl] as const;

/** None of the daemon's queries is retried: each polls again at its interval. */
export const daemonStatusQuery = (interval: () => number) => ({
  queryKey: daemonStatusKey,
  queryFn: daemonStatus,
  refetchInterval: interval,
  refetchIntervalInBackground: true,
  retry: false,
});

/** Read only while the daemon runs; it changes only when the host says so, which
 *  invalidates every "daemon" query. */
export const daemonConnectionQuery = (running: boolean) => ({
  queryKey: daemonConnectionKey,
  queryFn: daemonConnection,
  enabled: running,
  staleTime: Number.POSITIVE_INFINITY,
  retry: false,
});

export const daemonHealthQuery = (client: DaemonClient | undefined, baseUrl: string, interval: () => number) => ({
  queryKey: daemonHealthKey(baseUrl),
  queryFn: async () => {
    const data = unwrap(await client!.GET("/v1/health"));
    return { version: typeof data?.version === "string" ? data.version : undefined };
  },
  enabled: client !== undefined,
  refetchInterval: interval,
  refetchIntervalInBackground: true,
  retry: false,
});

export interface DaemonLink {
  /** None while the daemon is not running or its connection is unknown. */
  client: DaemonClient | undefined;
  connection: DaemonConnection | undefined;
}

export function linkOf(status: DaemonStatus | undefined, connection: DaemonConnection | undefined): DaemonLink {
  if (status?.state !== "running" || !connection) return { client: undefined, connection: undefined };
  return { client: clientFor(connection.base_url), connection };
}

// A development server's page outside the host talks to a daemon directly. The
// production build holds neither setting nor this path.
const devLink: DaemonLink | undefined = (() => {
  if (!import.meta.env.DEV || isHost()) return undefined;
  const dev = devConnection(import.meta.env.VITE_VORND_BASE_URL, import.meta.env.VITE_VORND_TOKEN);
  if (!dev) return undefined;
  const client = createDaemonClient(dev.base_url, { token: dev.token, fetch: (request) => fetch(request) });
  return { client, connection: { base_url: dev.base_url, connected: true, generation: undefined } };
})();

/** The health check's result from its last answer and its last failure. */
export function healthResultOf(data: { version: string | undefined } | undefined, failure: unknown, hasClient: boolean): HealthResult {
  if (!hasClient) return { kind: "pending" };
  if (failure !== undefined) return { kind: "error", message: isTransient(failure) ? t("daemon.unreachable") : redact(failure) };
  return data ? { kind: "ok", version: data.version } : { kind: "pending" };
}

/** A query's failure until it next succeeds. A query without data that fetches again
 *  reads as pending, with its error cleared, which must not read as "no answer yet". */
function useLastFailure(query: { status: string; error: unknown }, key: string): unknown {
  const last = useRef<{ key: string; error: unknown }>();
  if (query.status === "error") last.current = { key, error: query.error };
  else if (query.status === "success" || last.current?.key !== key) last.current = undefined;
  return last.current?.error;
}

export interface DaemonState extends DaemonLink {
  state: DaemonView;
  /** The connection's generation while connected. */
  generation: number | undefined;
  restart: () => void;
  restarting: boolean;
  restartError: string | undefined;
  /** The code of the latest status the host gave. */
  reportCode: string | undefined;
  /** The host says the start takes longer than usual. */
  slow: boolean;
  /** Connected at least once in this page's life. */
  everConnected: boolean;
}

export const invalidateDaemon = (cache: QueryClient) => void cache.invalidateQueries({ queryKey: ["daemon"] });

/** Whether the page is hidden; `onVisible` runs each time it comes back into view. */
export function usePageHidden(onVisible: () => void): boolean {
  const [hidden, setHidden] = useState(() => document.visibilityState === "hidden");
  const visible = useRef(onVisible);
  visible.current = onVisible;
  useEffect(() => {
    const update = () => {
      const now = document.visibilityState === "hidden";
      setHidden(now);
      if (!now) visible.current();
    };
    document.addEventListener("visibilitychange", update);
    return () => document.removeEventListener("visibilitychange", update);
  }, []);
  return hidden;
}

/** Wake-ups from the host: every status change and every loss of the event relay
 *  re-reads the daemon's queries. */
function useDaemonWakeUps(cache: QueryClient) {
  useEffect(() => {
    if (!isHost()) return;
    const stopStatus = watchDaemonStatus(cache);
    const stopEvents = subscribeDaemonEvents({ onEvent: () => {}, onDisconnect: () => invalidateDaemon(cache) });
    return () => {
      stopStatus();
      stopEvents();
    };
  }, [cache]);
}

/** The blocking states the daemon's view stands for, and its phase, for the error
 *  reports. */
function useBlockingStates(view: DaemonView, reportCode: string | undefined) {
  const phase = phaseOf(view);
  useEffect(() => blockingStates.setPhase(phase), [phase]);
  const code = blockingCode(view, reportCode);
  useEffect(() => (code ? blockingStates.register(code, "daemon") : undefined), [view.state, code]);
  const connecting = view.state === "connecting";
  useEffect(() => {
    if (!connecting) return;
    let release: (() => void) | undefined;
    const timer = setTimeout(() => {
      release = blockingStates.register(START_TIMEOUT_CODE, "daemon");
    }, START_TIMEOUT_MS);
    return () => {
      clearTimeout(timer);
      release?.();
    };
  }, [connecting]);
}

// Page lifetime is the data cache's lifetime; the application root itself is rebuilt
// on every change of language.
const connectedOnce = new WeakSet<QueryClient>();

/** The daemon's view and what goes with it. Run once, by the application root, which
 *  hands the result down through `DaemonContext`. */
export function useDaemonState(): DaemonState {
  const cache = useQueryClient();
  const hidden = usePageHidden(() => invalidateDaemon(cache));
  useDaemonWakeUps(cache);
  // The intervals follow the view computed from the latest results.
  const intervals = useRef({ status: statusPollMs({ state: "connecting" }, hidden), health: healthPollMs({ kind: "pending" }, hidden) });

  const status = useQuery(daemonStatusQuery(() => intervals.current.status));
  const running = status.data?.state === "running";
  const connection = useQuery(daemonConnectionQuery(running));
  const link = devLink ?? linkOf(status.data, running ? connection.data : undefined);
  const baseUrl = link.connection?.base_url ?? "";
  const health = useQuery(daemonHealthQuery(link.client, baseUrl, () => intervals.current.health));
  const healthResult = healthResultOf(health.data, useLastFailure(health, baseUrl), link.client !== undefined);

  const view = daemonViewOf(status.data, useLastFailure(status, "status"), link.connection, healthResult);
  intervals.current = { status: statusPollMs(view, hidden), health: healthPollMs(healthResult, hidden) };

  const reportCode = status.data?.code ?? undefined;
  useBlockingStates(view, reportCode);

  const restart = useMutation({
    mutationKey: ["daemon", "restart"],
    mutationFn: daemonRestart,
    onSettled: () => invalidateDaemon(cache),
  });

  if (view.state === "connected") connectedOnce.add(cache);
  return {
    ...link,
    state: view,
    generation: view.state === "connected" ? link.connection?.generation : undefined,
    restart: () => restart.mutate(),
    restarting: restart.isPending,
    restartError: restart.isError ? t(restartErrorKey(restart.error)) : undefined,
    reportCode,
    slow: status.data?.slow === true,
    everConnected: connectedOnce.has(cache),
  };
}

export const DaemonContext = createContext<DaemonState | undefined>(undefined);

/** The daemon's state, as the application root keeps it; none outside it. */
export const useDaemon = (): DaemonState | undefined => useContext(DaemonContext);

/** The client of the current connection, for the screens. */
export function useDaemonLink(): DaemonLink {
  const daemon = useDaemon();
  return { client: daemon?.client, connection: daemon?.connection };
}
