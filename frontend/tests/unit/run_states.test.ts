import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import { profilesInventoryKey } from "../../src/shell/inventory";
import { checkAfterReading, checkBeforeActing, proxyDisplayName, runStateOf, type Overlay } from "../../src/shell/run_states";

describe("run state of a profile", () => {
  const crashed: Overlay = { kind: "error", exitCode: 139 };
  it.each<[string, Overlay | undefined, boolean, unknown]>([
    ["stopping wins over running", { kind: "stopping" }, true, { kind: "stopping" }],
    ["starting until it runs", { kind: "starting" }, false, { kind: "starting" }],
    ["starting gives way once running", { kind: "starting" }, true, { kind: "running" }],
    ["running without an overlay", undefined, true, { kind: "running" }],
    ["running over an old error", crashed, true, { kind: "running" }],
    ["an error with its exit code", crashed, false, { kind: "error", exitCode: 139 }],
    ["stopped", undefined, false, { kind: "stopped" }],
  ])("%s", (_name, overlay, running, state) => {
    const overlays = new Map(overlay ? [["p1", overlay]] : []);
    expect(runStateOf("p1", new Set(running ? ["p1"] : []), overlays)).toEqual(state);
  });
});

describe("proxy display name", () => {
  it.each([
    [{ name: "  Home  ", host: "10.0.0.1", port: 8080 }, "Home"],
    [{ name: " ", host: "10.0.0.1", port: 8080 }, "10.0.0.1:8080"],
    [{ name: null, host: "2001:db8::1", port: 1080 }, "[2001:db8::1]:1080"],
    [{ host: "", port: 1080 }, "Proxy"],
    [{}, "Proxy"],
  ])("%j → %s", (proxy, name) => {
    expect(proxyDisplayName(proxy)).toBe(name);
  });
});

describe("the check before acting on selected profiles", () => {
  const SCOPE = "[1,\"[]\"]";
  const row = (id: string, state: string, start = true) => ({
    profile: { id, name: id }, lifecycle: { state }, permissions: { start, cookies: true },
  });
  const loaded = () => {
    const cache = new QueryClient();
    cache.setQueryData(profilesInventoryKey(SCOPE), { items: [row("a", "running"), row("b", "stopped", false)], total: 2 }, { updatedAt: Date.now() });
    cache.setQueryDefaults(["api"], { staleTime: 60_000 });
    return cache;
  };
  it.each<[string, () => QueryClient, string[], string, boolean, string | undefined]>([
    ["not loaded", () => new QueryClient(), ["a"], "cookies", false, "Profile list unavailable. Try again."],
    ["stale", () => {
      const cache = loaded();
      void cache.invalidateQueries({ queryKey: ["api"] });
      return cache;
    }, ["a"], "cookies", false, "Profile list unavailable. Try again."],
    ["an id missing", loaded, ["a", "gone"], "cookies", false, "A selected profile is no longer available. Select the profiles again."],
    ["a permission not granted", loaded, ["a", "b"], "start", false, "Access restricted for this workspace."],
    ["a permission unknown", loaded, ["a"], "delete", false, "Access restricted for this workspace."],
    ["a profile that must run and does not", loaded, ["a", "b"], "cookies", true, "Start the profile first. Cookies are read from the running browser."],
    ["every condition met", loaded, ["a"], "cookies", true, undefined],
  ])("%s", (_name, cache, ids, permission, mustRun, text) => {
    expect(checkBeforeActing(cache(), SCOPE, ids, permission, mustRun)).toBe(text);
  });
});

describe("the check after reading the list again", () => {
  const SCOPE = "[2,\"[]\"]";
  /** A list whose reads answer with `cdp` granted from the second read on; the second
   *  read waits for `release`. */
  async function readList() {
    let reads = 0;
    let release: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const cache = new QueryClient();
    const options = {
      queryKey: profilesInventoryKey(SCOPE),
      staleTime: 60_000,
      queryFn: async () => {
        reads += 1;
        if (reads === 2) await gate;
        return { items: [{ profile: { id: "a", name: "A" }, lifecycle: { state: "running" }, permissions: { cdp: reads > 1 } }], total: 1 };
      },
    };
    await cache.fetchQuery(options);
    return { cache, reads: () => reads, release: () => release() };
  }

  it("reads a stale list again before checking, and a fresh one not", async () => {
    const list = await readList();
    expect(await checkAfterReading(list.cache, SCOPE, ["a"], "cdp")).toBe("Access restricted for this workspace.");
    expect(list.reads()).toBe(1);
    await list.cache.invalidateQueries({ queryKey: ["api"] });
    const checked = checkAfterReading(list.cache, SCOPE, ["a"], "cdp");
    list.release();
    expect(await checked).toBeUndefined();
    expect(list.reads()).toBe(2);
  });

  it("waits for a read under way, without a read of its own, instead of refusing", async () => {
    const list = await readList();
    void list.cache.refetchQueries({ queryKey: ["api"] });
    const checked = checkAfterReading(list.cache, SCOPE, ["a"], "cdp", true);
    expect(checkBeforeActing(list.cache, SCOPE, ["a"], "cdp", true)).toBe("Profile list unavailable. Try again.");
    list.release();
    expect(await checked).toBeUndefined();
    expect(list.reads()).toBe(2);
  });
});
