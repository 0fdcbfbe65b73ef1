import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import {
  applyDeleted, applySaved, checkProxy, deleteProxies, ScopeChanged, type ProxyActionContext,
} from "../../src/proxies/actions";
import { visibleColumns } from "../../src/proxies/table";
import { createDaemonClient } from "../../src/shell/daemon_client";
import type { ProxyInventoryItem, ProxyRecord } from "../../src/shell/daemon_paths";
import { inventoryScopes, profilesInventoryKey, proxiesInventoryKey, proxyListKey, scopeFieldsOf } from "../../src/shell/inventory";

type Answer = (request: Request, path: string) => Promise<Response> | Response;

function setup(answer: Answer = () => Response.json({ error: "not_found" }, { status: 404 })) {
  const cache = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const scope = inventoryScopes(cache).scopeOf(scopeFieldsOf(null, undefined));
  const sent: Array<{ path: string; body: unknown }> = [];
  const client = createDaemonClient("http://127.0.0.1:27100", {
    fetch: async (request) => {
      const path = new URL(request.url).pathname;
      sent.push({ path, body: await request.clone().json().catch(() => null) });
      return answer(request, path);
    },
  });
  const context: ProxyActionContext = { cache, client, scope };
  return { cache, scope, context, sent };
}

const record = (id: string, name: string): ProxyRecord => ({
  id, name, type: "socks5", host: `${id}.example.com`, port: 1080, tags: ["eu"], password_ref: null,
  last_check: { ok: true, at: "2026-03-10T12:00:00Z", latency_ms: 90, country: "DE", ip: "198.51.100.7" },
});
const summary = (id: string, name: string): ProxyInventoryItem => ({ id, type: "http", name, last_check: null });

describe("the caches after a change", () => {
  it("a saved proxy replaces its row or joins, the inventory taking its summary fields", () => {
    const { cache, scope, context } = setup();
    cache.setQueryData(proxyListKey(scope), [record("a", "A")]);
    cache.setQueryData(proxiesInventoryKey(scope), [{ ...summary("a", "A"), extra: 1 }]);
    applySaved(context, record("a", "Renamed"), true);
    applySaved(context, record("b", "B"), false);
    expect(cache.getQueryData<ProxyRecord[]>(proxyListKey(scope))?.map((r) => [r.id, r.name, r.host])).toEqual(
      [["a", "Renamed", "a.example.com"], ["b", "B", "b.example.com"]]);
    expect(cache.getQueryData(proxiesInventoryKey(scope))).toEqual([
      { id: "a", type: "socks5", name: "Renamed", extra: 1,
        last_check: { ok: true, at: "2026-03-10T12:00:00Z", latency_ms: 90, country: "DE" } },
      { id: "b", type: "socks5", name: "B", last_check: { ok: true, at: "2026-03-10T12:00:00Z", latency_ms: 90, country: "DE" } },
    ]);
    // Both read again, and after an edit the profile lists too.
    expect(cache.getQueryState(proxiesInventoryKey(scope))?.isInvalidated).toBe(true);
  });

  it("an edit re-reads the profile lists; a create does not", () => {
    const { cache, scope, context } = setup();
    cache.setQueryData(profilesInventoryKey(scope), { items: [], total: 0 });
    applySaved(context, record("a", "A"), false);
    expect(cache.getQueryState(profilesInventoryKey(scope))?.isInvalidated).toBe(false);
    applySaved(context, record("a", "A"), true);
    expect(cache.getQueryState(profilesInventoryKey(scope))?.isInvalidated).toBe(true);
  });

  it("a deleted id leaves both lists", () => {
    const { cache, scope, context } = setup();
    cache.setQueryData(proxyListKey(scope), [record("a", "A"), record("b", "B")]);
    cache.setQueryData(proxiesInventoryKey(scope), [summary("a", "A"), summary("b", "B")]);
    applyDeleted(context, ["a"]);
    expect(cache.getQueryData<ProxyRecord[]>(proxyListKey(scope))?.map((r) => r.id)).toEqual(["b"]);
    expect(cache.getQueryData<ProxyInventoryItem[]>(proxiesInventoryKey(scope))?.map((r) => r.id)).toEqual(["b"]);
  });

  it("drops a check answered after the scope changed", async () => {
    let answer!: () => void;
    const { cache, scope, context } = setup(() => new Promise((resolve) => {
      answer = () => resolve(Response.json({ ok: true, at: "2026-03-10T12:00:00Z", latency_ms: 5, country: "US" }));
    }));
    cache.setQueryData(proxiesInventoryKey(scope), [summary("a", "A")]);
    const check = checkProxy(context, "a");
    await new Promise((resolve) => setTimeout(resolve, 0));
    inventoryScopes(cache).raiseEpoch();
    inventoryScopes(cache).scopeOf(scopeFieldsOf(null, undefined));
    answer();
    await expect(check).rejects.toBeInstanceOf(ScopeChanged);
    expect(cache.getQueryData<ProxyInventoryItem[]>(proxiesInventoryKey(scope))?.[0]?.last_check).toBeNull();
  });
});

describe("deleting several", () => {
  const rows = (count: number) => Array.from({ length: count }, (_, i) => summary(`p${i}`, `P ${i}`));

  it("a stopped run counts what it did not reach as failed and says where it stopped", async () => {
    const stop = new AbortController();
    const { context, sent } = setup(async (request) => {
      const { ids } = (await request.json()) as { ids: string[] };
      return Response.json({ results: ids.map((id) => ({ id, ok: true })) });
    });
    const outcome = await deleteProxies(context, rows(600), { signal: stop.signal, onProgress: (done) => done > 0 && stop.abort() });
    expect(sent).toHaveLength(1);
    expect(outcome.deleted).toHaveLength(500);
    expect(outcome.failed).toEqual(rows(600).slice(500).map((row) => row.id));
    expect(outcome.messages).toEqual(["Stopped after 500 of 600."]);
  });

  it("names each refused proxy with its reason, and a failed request fails every id with its text", async () => {
    const refusing = setup(async (request) => {
      const { ids } = (await request.json()) as { ids: string[] };
      return Response.json({ results: ids.map((id) => (id === "p1"
        ? { id, ok: false, error: { code: "proxy.in_use", message: "in use" } }
        : { id, ok: true })) });
    });
    refusing.cache.setQueryData(profilesInventoryKey(refusing.scope), {
      items: [{ profile: { id: "u1", name: "Mail", proxy_id: "p1" }, lifecycle: { state: "stopped" } }], total: 1,
    });
    const refused = await deleteProxies(refusing.context, rows(3));
    expect(refused).toEqual({ deleted: ["p0", "p2"], failed: ["p1"], messages: ["P 1: In use by Mail. Change that profile's proxy first."] });

    const failing = setup(() => Response.json({ error: "internal", message: "database is locked" }, { status: 500 }));
    const failed = await deleteProxies(failing.context, rows(2));
    expect(failed.deleted).toEqual([]);
    expect(failed.failed).toEqual(["p0", "p1"]);
    expect(new Set(failed.messages.map((m) => m.replace(/^P \d: /, ""))).size).toBe(1);
  });
});

describe("the columns that fit", () => {
  const plain = [summary("a", "A")];
  const rich: ProxyInventoryItem[] = [{ ...summary("b", "B"), tags: ["eu"], last_check: { ok: true, ip: "198.51.100.1" } }];
  it.each([
    [30, plain, ["status"]],
    [32, plain, ["type", "status"]],
    [48, plain, ["type", "status", "country"]],
    [61, plain, ["type", "status", "checked", "country", "used_by"]],
    [100, plain, ["type", "status", "checked", "country", "latency", "used_by"]],
    [71, rich, ["type", "status", "checked", "country", "latency", "used_by"]],
    [81, rich, ["type", "status", "checked", "country", "latency", "exit_ip", "used_by"]],
    [82, rich, ["type", "status", "checked", "country", "latency", "exit_ip", "used_by", "tags"]],
  ])("at %s rem", (rem, list, columns) => {
    expect(visibleColumns(rem, list)).toEqual(columns);
  });
});
