// The daemon's state as the page reads it from the host, and the client of the
// current connection.

import { useQuery } from "@tanstack/react-query";
import { clientFor, createDaemonClient, devConnection, type DaemonClient } from "./daemon_client";
import { isHost } from "./host_bridge";
import { daemonConnection, daemonStatus, type DaemonConnection, type DaemonStatus } from "./host_records";

export const daemonStatusKey = ["daemon", "status"] as const;
export const daemonConnectionKey = ["daemon", "connection"] as const;

export const STATUS_POLL_MS = 3000;

export const daemonStatusQuery = {
  queryKey: daemonStatusKey,
  queryFn: daemonStatus,
  refetchInterval: STATUS_POLL_MS,
  retry: false,
};

/** Read only while the daemon runs; it changes only when the host says so, which
 *  invalidates every "daemon" query. */
export const daemonConnectionQuery = (running: boolean) => ({
  queryKey: daemonConnectionKey,
  queryFn: daemonConnection,
  enabled: running,
  staleTime: Number.POSITIVE_INFINITY,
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

export function useDaemonLink(): DaemonLink {
  const status = useQuery(daemonStatusQuery);
  const running = status.data?.state === "running";
  const connection = useQuery(daemonConnectionQuery(running));
  return devLink ?? linkOf(status.data, running ? connection.data : undefined);
}
