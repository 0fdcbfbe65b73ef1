import { onlineManager, QueryObserver } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { VornApiError } from "../../src/shell/api_error";
import { createDataCache } from "../../src/shell/data_cache";

class Transient extends Error {
  constructor(message: string) {
    super(`api_request failed: ${message}`);
  }
}

afterEach(() => {
  vi.useRealTimers();
  onlineManager.setOnline(true);
});

function cacheAt(clock: { now: number }) {
  const cache = createDataCache({ now: () => clock.now });
  const daemon = vi.fn(async () => "ok");
  const observer = new QueryObserver(cache, { queryKey: ["daemon", "status"], queryFn: daemon });
  const stop = observer.subscribe(() => {});
  return { cache, daemon, stop };
}

async function fail(cache: ReturnType<typeof createDataCache>, key: unknown[], error: Error) {
  await cache.fetchQuery({ queryKey: key, queryFn: () => Promise.reject(error), retry: false }).catch(() => {});
}

describe("DataCache failure observer", () => {
  it("re-checks the daemon once for transient failures within a second", async () => {
    const clock = { now: 10_000 };
    const { cache, daemon } = cacheAt(clock);
    await vi.waitFor(() => expect(daemon).toHaveBeenCalledTimes(1));
    for (const [key, at] of [[["api", "profiles"], 10_000], [["api", "proxies"], 10_400], [["api", "tags"], 10_900]] as const) {
      clock.now = at;
      await fail(cache, [...key], new Transient("down"));
    }
    await vi.waitFor(() => expect(daemon).toHaveBeenCalledTimes(2));
    clock.now = 11_000;
    await fail(cache, ["api", "engines"], new Transient("down"));
    await vi.waitFor(() => expect(daemon).toHaveBeenCalledTimes(3));
  });

  it.each([
    ["a daemon query's transient failure", ["daemon", "health"], new Transient("down")],
    ["a failure that is not transient", ["api", "profiles"], new Error("bad request")],
  ])("never re-checks for %s", async (_name, key, error) => {
    const { cache, daemon } = cacheAt({ now: 0 });
    await vi.waitFor(() => expect(daemon).toHaveBeenCalledTimes(1));
    await fail(cache, key, error);
    expect(cache.getQueryState(["daemon", "status"])?.isInvalidated).toBe(false);
    expect(daemon).toHaveBeenCalledTimes(1);
  });

  it("counts a transient mutation failure", async () => {
    const { cache, daemon } = cacheAt({ now: 0 });
    await vi.waitFor(() => expect(daemon).toHaveBeenCalledTimes(1));
    const mutation = cache.getMutationCache().build(cache, {
      mutationKey: ["api", "profiles", "create"],
      mutationFn: () => Promise.reject(new Transient("down")),
    });
    await mutation.execute(undefined).catch(() => {});
    await vi.waitFor(() => expect(daemon).toHaveBeenCalledTimes(2));
  });
});

describe("DataCache retries", () => {
  /** The times after the first attempt at which a read failing with `error` is tried. */
  async function attemptTimes(error: Error) {
    vi.useFakeTimers();
    const cache = createDataCache();
    const started = Date.now();
    const times: number[] = [];
    const done = cache
      .fetchQuery({
        queryKey: ["api", "profiles"],
        queryFn: () => {
          times.push(Date.now() - started);
          return Promise.reject(error);
        },
      })
      .catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await done).toBe(error);
    return times;
  }

  it.each([
    ["a 503 five times", new VornApiError(503, "http_503", "Service Unavailable"), [0, 200, 600, 1400, 2400, 3400]],
    ["a 409 once", new VornApiError(409, "profile.conflict", "changed"), [0, 200]],
    ["a 400 never", new VornApiError(400, "validation_failed", "bad"), [0]],
  ])("retries %s", async (_name, error, times) => {
    expect(await attemptTimes(error)).toEqual(times);
  });

  it("offline, a new query makes its first attempt and only its retries wait", async () => {
    vi.useFakeTimers();
    onlineManager.setOnline(false);
    const cache = createDataCache({ now: () => 0 });
    cache.mount();
    const queryFn = vi.fn(() => Promise.reject(new Transient("down")));
    const done = cache.fetchQuery({ queryKey: ["api", "x"], queryFn }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(5000);
    expect(queryFn).toHaveBeenCalledTimes(1);
    expect(cache.getQueryState(["api", "x"])?.fetchStatus).toBe("paused");
    onlineManager.setOnline(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(queryFn).toHaveBeenCalledTimes(6);
    expect(await done).toBeInstanceOf(Transient);
  });

  it("does not refetch when the window regains focus", () => {
    const cache = createDataCache();
    expect(cache.getDefaultOptions().queries?.refetchOnWindowFocus).toBe(false);
  });
});
