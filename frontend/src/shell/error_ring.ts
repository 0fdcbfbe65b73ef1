// The recent error codes of the page, for the diagnostics report and for attaching a
// code to the error toast that follows a failure.

export interface ErrorRecord {
  code: string;
  /** ISO 8601. */
  time: string;
  httpStatus?: number;
  route?: string;
}

const CAPACITY = 10;
const RECENT_MS = 250;

/** The page name of a location hash ("#/settings/engine?x=1" → "settings"). */
export function routeOf(hash: string): string | undefined {
  return hash.replace(/^#\/?/, "").split(/[/?]/)[0] || undefined;
}

export function createErrorRing(now: () => number = () => Date.now()) {
  const ring: ErrorRecord[] = [];
  let latest: { code: string; at: number } | undefined;
  let route: () => string | undefined = () => undefined;

  return {
    /** Names the function that gives the current page name. */
    registerRoute(source: () => string | undefined) {
      route = source;
    },
    record(code: string, httpStatus?: number) {
      const at = now();
      const current = route();
      ring.push({
        code,
        time: new Date(at).toISOString(),
        ...(httpStatus !== undefined ? { httpStatus } : {}),
        ...(current !== undefined ? { route: current } : {}),
      });
      if (ring.length > CAPACITY) ring.shift();
      latest = { code, at };
    },
    /** The latest code while it is at most 250 ms old. */
    recentCode(at: number = now()): string | undefined {
      return latest && at - latest.at <= RECENT_MS ? latest.code : undefined;
    },
    recentErrors(): ErrorRecord[] {
      return ring.map((r) => ({ ...r }));
    },
  };
}

export type ErrorRing = ReturnType<typeof createErrorRing>;

/** The page's one ring. */
export const errorRing = createErrorRing();
