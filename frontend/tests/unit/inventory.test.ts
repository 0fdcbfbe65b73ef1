import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { InventoryReadError } from "../../src/shell/api_error";
import { createDaemonClient, hostFetch, type ApiRequest } from "../../src/shell/daemon_client";
import { errorText } from "../../src/shell/error_texts";
import {
  createDebouncer, createInventoryScopes, scopeFieldsOf, inventoryDebouncers, inventoryScopes, profilesInventoryQuery,
  type IdentityFields,
} from "../../src/shell/inventory";

const item = (id: string) => ({ profile: { id, name: `P ${id}` }, lifecycle: { state: "stopped" } });
const items = (from: number, count: number) => Array.from({ length: count }, (_, i) => item(`p${from + i}`));

type Page = { status?: number; body: unknown };
/** A daemon whose inventory answers each request from `answer` (the request's number
 *  from 0, its offset and its limit). */
function daemon(answer: (n: number, offset: number, limit: number) => Page) {
  const requests: ApiRequest[] = [];
  const client = createDaemonClient("http://127.0.0.1:27100", {
    fetch: hostFetch(async (req) => {
      const n = requests.push(req) - 1;
      const query = new Map(req.query);
      const { status = 200, body } = answer(n, Number(query.get("offset")), Number(query.get("limit")));
      return { status, headers: [["content-type", "application/json"]], body: JSON.stringify(body) };
    }),
  });
  return { client, requests, offsets: () => requests.map((r) => new Map(r.query).get("offset")) };
}

const IDENTITY: IdentityFields = scopeFieldsOf(
  { state: "signed_in", email: "ana@example.com", device_id: "d1", sign_pub: "k1", workspace: { id: "w1", name: "Shop" } },
  { base_url: "http://127.0.0.1:27100", connected: true, generation: 1 },
);

function reader(answer: Parameters<typeof daemon>[0], paging?: { limit?: number; offset?: number }) {
  const cache = new QueryClient();
  const scope = inventoryScopes(cache).scopeOf(IDENTITY);
  const scripted = daemon(answer);
  const query = profilesInventoryQuery({ cache, client: scripted.client, scope }, {}, paging);
  const read = () => query.queryFn({ signal: new AbortController().signal });
  return { ...scripted, read, cache, scope };
}

const ofTotal = (total: number, revision = 7) => (_n: number, offset: number, limit: number) =>
  ({ body: { items: items(offset, Math.max(0, Math.min(limit, total - offset))), total, revision } });

describe("the paged inventory read", () => {
  it.each<[string, Parameters<typeof daemon>[0], string[], number | string]>([
    ["reads 2,500 items in three pages", ofTotal(2500), ["0", "1000", "2000"], 2500],
    ["restarts once when the total changes between pages 1 and 2",
      (n, offset, limit) => ofTotal(n === 1 ? 2600 : 2500)(n, offset, limit), ["0", "1000", "0", "1000", "2000"], 2500],
    ["fails when it changes again",
      (n, offset, limit) => ofTotal(n % 2 === 1 ? 2600 : 2500)(n, offset, limit), ["0", "1000", "0", "1000"], "inventory changed"],
    ["restarts once when the revision changes",
      (n, offset, limit) => ofTotal(2500, n === 1 ? 8 : 7)(n, offset, limit), ["0", "1000", "0", "1000", "2000"], 2500],
    ["restarts once on a duplicate id",
      (n, offset, limit) => (n === 1 ? { body: { items: [item("p0"), ...items(1001, 999)], total: 2500, revision: 7 } } : ofTotal(2500)(n, offset, limit)),
      ["0", "1000", "0", "1000", "2000"], 2500],
    ["fails on an empty page before the total",
      (n, offset, limit) => (offset === 1000 ? { body: { items: [], total: 2500, revision: 7 } } : ofTotal(2500)(n, offset, limit)),
      ["0", "1000"], "inventory incomplete"],
    ["ends at an empty first page of an empty list", ofTotal(0), ["0"], 0],
  ])("%s", async (_name, answer, offsets, outcome) => {
    const { read, offsets: asked, requests } = reader(answer);
    const result = await read().then((data) => data.items.length, (error: InventoryReadError) => (error.cause as Error).message);
    expect(result).toBe(outcome);
    expect(asked()).toEqual(offsets);
    expect(new Set(requests.map((r) => `${r.method} ${r.path} limit=${new Map(r.query).get("limit")}`))).toEqual(
      new Set(["GET /v1/inventory/profiles limit=1000"]),
    );
  });

  it("with the caller's limit reads one page", async () => {
    const { read, requests } = reader(ofTotal(2500), { limit: 50, offset: 100 });
    expect((await read()).items.map((i) => i.profile.id)).toEqual(items(100, 50).map((i) => i.profile.id));
    expect(requests.map((r) => r.query)).toEqual([[["limit", "50"], ["offset", "100"]]]);
  });

  it("refuses a page that arrives after the scope changed, without a second try", async () => {
    let scopes: ReturnType<typeof inventoryScopes> | undefined;
    const { read, cache, offsets } = reader((n, offset, limit) => {
      scopes?.scopeOf({ ...IDENTITY, workspaceId: "w2" });
      return ofTotal(2500)(n, offset, limit);
    });
    scopes = inventoryScopes(cache);
    const error = await read().catch((e: InventoryReadError) => e);
    expect(error).toBeInstanceOf(InventoryReadError);
    expect(((error as InventoryReadError).cause as Error).message).toBe("inventory changed");
    expect(offsets()).toEqual(["0"]);
  });

  it.each([
    ["a refused workspace reads as restricted", { status: 403, body: { error: "team.forbidden", message: "no" } }, true, "Access restricted for this workspace."],
    ["any other failure as unavailable", { status: 500, body: { error: "internal", message: "boom" } }, false, "Profile list unavailable. Try again."],
  ])("%s", async (_name, page, restricted, text) => {
    const error = await reader(() => page).read().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(InventoryReadError);
    expect((error as InventoryReadError).restricted).toBe(restricted);
    expect(errorText(error)).toBe(text);
  });
});

describe("the inventory scope", () => {
  it("changes only with its fields, remembers 32 and tells which data may carry over", () => {
    const scopes = createInventoryScopes();
    const unknownDevice = { ...IDENTITY, daemonDeviceId: null };
    const first = scopes.scopeOf(unknownDevice);
    expect(scopes.scopeOf({ ...unknownDevice })).toBe(first);
    const known = scopes.scopeOf({ ...unknownDevice, daemonDeviceId: "dd1" });
    expect(known).not.toBe(first);
    const other = scopes.scopeOf({ ...unknownDevice, daemonDeviceId: "dd1", workspaceId: "w2" });
    const back = scopes.scopeOf({ ...unknownDevice, daemonDeviceId: "dd1" });
    expect(new Set([first, known, other, back]).size).toBe(4);
    expect(JSON.parse(back)[0]).toBe(JSON.parse(other)[0] + 1);
    // The same fields under a later epoch, and a field unknown in one: the data carries.
    expect([scopes.mayCarry(known, back), scopes.mayCarry(first, known)]).toEqual([true, true]);
    expect([scopes.mayCarry(known, other), scopes.mayCarry(other, back)]).toEqual([false, false]);
    // A reset raises the inventory epoch: nothing carries across it.
    scopes.raiseEpoch();
    const reset = scopes.scopeOf({ ...unknownDevice, daemonDeviceId: "dd1" });
    expect(reset).not.toBe(back);
    expect(scopes.mayCarry(back, reset)).toBe(false);
    for (let i = 0; i < 28; i++) scopes.scopeOf({ ...IDENTITY, email: `u${i}@example.com` });
    expect(scopes.fieldsOf(first)).toBeUndefined();
    expect(scopes.fieldsOf(known)?.daemonDeviceId).toBe("dd1");
  });

  it("shows the previous data while a new scope loads only when the fields allow it", () => {
    const cache = new QueryClient();
    const scopes = inventoryScopes(cache);
    const before = scopes.scopeOf(IDENTITY);
    const old = profilesInventoryQuery({ cache, client: undefined, scope: before });
    const rows = { items: [item("p1")], total: 1 };
    const carried = (to: string, key: readonly unknown[] = old.queryKey) =>
      profilesInventoryQuery({ cache, client: undefined, scope: to }).placeholderData(rows, { queryKey: key });
    const sameFields = scopes.scopeOf({ ...IDENTITY, generation: 2 }) && scopes.scopeOf(IDENTITY);
    expect(carried(sameFields)).toBe(rows);
    expect(carried(scopes.scopeOf({ ...IDENTITY, workspaceId: "w2" }))).toBeUndefined();
    const filtered = profilesInventoryQuery({ cache, client: undefined, scope: before }, { q: "shop" }).queryKey;
    expect(carried(sameFields, filtered)).toBeUndefined();
    expect(old.enabled).toBe(false);
  });
});

describe("the debouncers", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["fifty triggers within a second run once, 750 ms after the last", Array.from({ length: 50 }, (_, i) => i * 20), 3000, [1730]],
    ["a trigger every 500 ms for 5 s runs every 2000 ms, then 750 ms after the last",
      Array.from({ length: 10 }, (_, i) => i * 500), 6000, [2000, 4000, 5250]],
  ])("%s", (_name, triggers, until, runs) => {
    vi.useFakeTimers({ now: 0 });
    const at: number[] = [];
    const debouncer = createDebouncer(() => at.push(Date.now()));
    let now = 0;
    for (const time of triggers) {
      vi.advanceTimersByTime(time - now);
      now = time;
      debouncer.trigger();
    }
    vi.advanceTimersByTime(until - now);
    expect(at).toEqual(runs);
  });

  it.each([
    ["trash", ["api,trash,s,list", "api,trash,s,count"]],
    ["profiles", ["api,inventory,s,profiles,{}"]],
    ["proxies", ["api,inventory,s,proxies", "api,proxies,s,list"]],
  ] as const)("bulk changes of %s mark their keys stale, and never a read under way", (kind, stale) => {
    vi.useFakeTimers({ now: 0 });
    const cache = new QueryClient();
    const keys = [["api", "trash", "s", "list"], ["api", "trash", "s", "count"], ["api", "inventory", "s", "profiles", {}],
      ["api", "inventory", "s", "proxies"], ["api", "proxies", "s", "list"], ["settings"]];
    for (const key of keys) cache.setQueryData(key, 1);
    const cancel = vi.spyOn(cache, "cancelQueries");
    inventoryDebouncers(cache).bulk.trigger(kind);
    vi.advanceTimersByTime(749);
    expect(cache.getQueryCache().getAll().filter((q) => q.state.isInvalidated)).toEqual([]);
    vi.advanceTimersByTime(1);
    const invalidated = cache.getQueryCache().getAll().filter((q) => q.state.isInvalidated).map((q) => q.queryKey.map((p) => (typeof p === "object" ? JSON.stringify(p) : p)).join(","));
    expect(invalidated.sort()).toEqual([...stale].sort());
    expect(cancel).not.toHaveBeenCalled();
  });
});
