// The page's one data cache. Every query goes to the host or to the loopback
// daemon, never to the internet, so the system's network state does not hold back
// a first attempt: queries and mutations run offline-first, and only their retries
// wait while the network is reported offline.

import { MutationCache, QueryCache, QueryClient, type QueryKey } from "@tanstack/react-query";
import { isTransient } from "./api_error";
import { defaultRetry } from "./retry_rules";

const RECHECK_INTERVAL_MS = 1000;

export function createDataCache({ now = () => Date.now() }: { now?: () => number } = {}): QueryClient {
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
        retry: defaultRetry.retry,
        retryDelay: defaultRetry.retryDelay,
      },
      mutations: { networkMode: "offlineFirst" },
    },
  });
  return client;
}
