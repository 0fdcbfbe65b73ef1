// The page's one data cache. Every query goes to the host or to the loopback
// daemon, never to the internet, so the system's network state does not hold back
// a first attempt: queries and mutations run offline-first, and only their retries
// wait while the network is reported offline.

import { MutationCache, QueryCache, QueryClient, type QueryKey } from "@tanstack/react-query";

/** Whether a failure is worth retrying and points at the daemon's state. */
export type TransientTest = (error: unknown) => boolean;

export interface DataCacheOptions {
  isTransient: TransientTest;
  now?: () => number;
}

const MAX_FAILURES = 5;
const RECHECK_INTERVAL_MS = 1000;

export function retryDelay(failures: number): number {
  return Math.min(200 * 2 ** failures, 1000);
}

export function createDataCache({ isTransient, now = () => Date.now() }: DataCacheOptions): QueryClient {
  let lastRecheck = Number.NEGATIVE_INFINITY;
  let client: QueryClient;

  // A transient failure elsewhere suggests the daemon went away: re-check its
  // state, at most once a second however many queries fail together.
  const onFailure = (key: QueryKey | undefined, error: unknown) => {
    if (key?.[0] === "daemon" || !isTransient(error)) return;
    const at = now();
    if (at - lastRecheck < RECHECK_INTERVAL_MS) return;
    lastRecheck = at;
    void client.invalidateQueries({ queryKey: ["daemon"] });
  };

  client = new QueryClient({
    queryCache: new QueryCache({ onError: (error, query) => onFailure(query.queryKey, error) }),
    mutationCache: new MutationCache({
      onError: (error, _variables, _context, mutation) => onFailure(mutation.options.mutationKey, error),
    }),
    defaultOptions: {
      queries: {
        networkMode: "offlineFirst",
        refetchOnWindowFocus: false,
        retry: (failures, error) => failures < MAX_FAILURES && isTransient(error),
        retryDelay,
      },
      mutations: { networkMode: "offlineFirst" },
    },
  });
  return client;
}
