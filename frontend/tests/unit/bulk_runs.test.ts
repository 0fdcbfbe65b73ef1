import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it, vi } from "vitest";
import { chunkFailure, runIdList, runUpdates, type IdListAction } from "../../src/profiles/bulk_runs";
import { VornApiError } from "../../src/shell/api_error";
import type { ApiRequest } from "../../src/shell/daemon_client";
import { inventoryDebouncers, type BulkKind } from "../../src/shell/inventory";
import { scriptedDaemon, type Reply } from "./scripted_daemon";

const daemon = scriptedDaemon;

const ids = (count: number) => Array.from({ length: count }, (_, i) => `id-${i}`);
const okResults = (req: ApiRequest) => ({ status: 200, body: { results: (req.body as { ids: string[] }).ids.map((id) => ({ id, ok: true })) } });
const TIMED_OUT = { reject: "daemon request timed out" };
const BOOM = { status: 500, body: { error: "internal", message: "boom" } };
const sizes = (sent: ApiRequest[]) => sent.map((req) => (req.body as { ids: string[] }).ids.length);

describe("the id-list runner", () => {
  it.each<[string, (req: ApiRequest, n: number) => Reply, number[], Record<string, number>]>([
    ["every chunk answered", okResults, [500, 500, 234], { ok: 1234 }],
    ["the second answered with an error envelope", (req, n) => (n === 2 ? BOOM : okResults(req)), [500, 500],
      { ok: 500, internal: 500, "bulk.not_attempted": 234 }],
    ["the second timed out", (req, n) => (n === 2 ? TIMED_OUT : okResults(req)), [500, 500],
      { ok: 500, "bulk.unconfirmed": 500, "bulk.not_attempted": 234 }],
  ])("1,234 ids to trash, %s", async (_name, answer, requests, counts) => {
    const d = daemon(answer);
    const progress: number[] = [];
    const run = await runIdList(d.context, "trash", ids(1234), { onProgress: (done, total) => progress.push(done, total) });
    expect(sizes(d.sent)).toEqual(requests);
    expect(d.sent.every((req) => req.method === "POST" && req.path === "/v1/profiles/bulk-trash")).toBe(true);
    const byCode: Record<string, number> = { ok: run.ok.length };
    for (const f of run.failed) byCode[f.code] = (byCode[f.code] ?? 0) + 1;
    expect(byCode).toEqual(counts);
    expect(run.total).toBe(1234);
    expect(progress.slice(0, 4)).toEqual([0, 1234, 500, 1234]);
  });

  it("keeps the daemon's message for a refused chunk and names the ids never sent", async () => {
    const d = daemon((req, n) => (n === 2 ? BOOM : okResults(req)));
    const run = await runIdList(d.context, "trash", ids(1234));
    expect(run.failed.find((f) => f.id === "id-500")).toEqual({ id: "id-500", code: "internal", message: "boom" });
    expect(run.failed.find((f) => f.id === "id-1233")).toEqual({ id: "id-1233", code: "bulk.not_attempted",
      message: "Not attempted because an earlier request failed." });
    expect(run.error).toBeInstanceOf(VornApiError);
    expect(run.processed).toBe(1000);
  });

  it("a cancel before the second chunk ends the run there", async () => {
    const controller = new AbortController();
    const d = daemon((req) => {
      controller.abort();
      return okResults(req);
    });
    const run = await runIdList(d.context, "trash", ids(900), { signal: controller.signal });
    expect(sizes(d.sent)).toEqual([500]);
    expect(run).toMatchObject({ cancelled: true, processed: 500, total: 900 });
    expect(run.ok).toHaveLength(500);
    expect(run.failed).toEqual([]);
  });

  it("reads each item's result by id", async () => {
    const d = daemon(() => ({
      status: 200,
      body: { results: [{ id: "b", ok: false, error: { code: "profile.running", message: "running" } }, { id: "a", ok: true }, { id: "c", ok: false }] },
    }));
    const run = await runIdList(d.context, "restore", ["a", "b", "c", "d"]);
    expect(d.sent[0]).toMatchObject({ path: "/v1/trash/bulk-restore", body: { ids: ["a", "b", "c", "d"] } });
    expect(run.ok).toEqual(["a"]);
    expect(run.failed).toEqual([
      { id: "b", code: "profile.running", message: "running" },
      { id: "c", code: "internal", message: "" },
      { id: "d", code: "internal", message: "" },
    ]);
  });

  it.each<[IdListAction, boolean, string, unknown, BulkKind[]]>([
    ["trash", false, "/v1/profiles/bulk-trash", { ids: ["a"] }, ["profiles", "trash"]],
    ["trash", true, "/v1/profiles/bulk-trash", { ids: ["a"], cloud: "trash" }, ["profiles", "trash"]],
    ["restore", false, "/v1/trash/bulk-restore", { ids: ["a"] }, ["trash", "profiles"]],
    ["purge", false, "/v1/trash/bulk-purge", { ids: ["a"] }, ["trash"]],
    ["delete_proxies", false, "/v1/proxies/bulk-delete", { ids: ["a"] }, ["proxies"]],
  ])("%s (cloud %s) posts to %s and refreshes what it touched", async (action, cloud, path, body, kinds) => {
    const d = daemon(okResults);
    const trigger = vi.spyOn(inventoryDebouncers(d.cache).bulk, "trigger");
    await runIdList(d.context, action, ["a"], { cloud });
    expect(d.sent.map((req) => [req.path, req.body])).toEqual([[path, body]]);
    expect(trigger.mock.calls.map(([kind]) => kind)).toEqual(kinds);
  });

  it("without a client fails the ids at once, as refused, and refreshes nothing", async () => {
    const cache = new QueryClient();
    const trigger = vi.spyOn(inventoryDebouncers(cache).bulk, "trigger");
    const run = await runIdList({ cache, client: undefined }, "purge", ids(600));
    expect(run.failed.slice(0, 1)).toEqual([{ id: "id-0", code: "request_failed", message: "daemon not connected" }]);
    expect(run.failed.filter((f) => f.code === "bulk.not_attempted")).toHaveLength(100);
    expect(trigger).not.toHaveBeenCalled();
  });
});

describe("the update runner", () => {
  const updated = (req: ApiRequest) => ({ status: 200, body: { updated: (req.body as { ids: string[] }).ids.length, errors: [] } });

  it("pins 120 ids in requests of 50, 50 and 20 and adds up the replies", async () => {
    const d = daemon(updated);
    const result = await runUpdates(d.context, { kind: "update", patch: { pinned: true } }, ids(120));
    expect(sizes(d.sent)).toEqual([50, 50, 20]);
    expect(d.sent.map((req) => [req.path, (req.body as { patch: unknown }).patch])).toEqual(
      Array(3).fill(["/v1/profiles/bulk-update", { pinned: true }]));
    expect(result).toEqual({ updated: 120, errors: [] });
  });

  it("a timed-out second request leaves its 50 unconfirmed, the last 20 not attempted, and sends no third", async () => {
    const d = daemon((req, n) => (n === 2 ? TIMED_OUT : updated(req)));
    const result = await runUpdates(d.context, { kind: "update", patch: { pinned: true } }, ids(120));
    expect(d.sent).toHaveLength(2);
    expect(result.updated).toBe(50);
    expect(result.errors.filter((e) => e.error === "bulk.unconfirmed")).toHaveLength(50);
    expect(result.errors.filter((e) => e.error === "bulk.not_attempted").map((e) => e.id)).toEqual(ids(120).slice(100));
  });

  it("without a client the ids fail with daemon not connected, not unconfirmed", async () => {
    const result = await runUpdates({ cache: new QueryClient(), client: undefined }, { kind: "stop" }, ids(60));
    expect(result.errors[0]).toEqual({ id: "id-0", error: "request_failed", message: "daemon not connected" });
    expect(result.errors.filter((e) => e.error === "request_failed")).toHaveLength(50);
    expect(result.errors.filter((e) => e.error === "bulk.not_attempted")).toHaveLength(10);
  });

  it("reads a start reply's code as the failure's code, and a refused chunk's envelope", async () => {
    const d = daemon((_req, n) => (n === 1
      ? { status: 200, body: { updated: 49, errors: [{ id: "id-3", code: "launch.sandbox_unavailable", message: "no sandbox" }] } }
      : { status: 409, body: { error: "profile.running", message: "already running" } }));
    const result = await runUpdates(d.context, { kind: "start" }, ids(60));
    expect(d.sent.map((req) => req.path)).toEqual(["/v1/profiles/bulk-start", "/v1/profiles/bulk-start"]);
    expect(result.updated).toBe(49);
    expect(result.errors[0]).toEqual({ id: "id-3", error: "launch.sandbox_unavailable", message: "no sandbox" });
    expect(result.errors.slice(1)).toEqual(ids(60).slice(50).map((id) => ({ id, error: "profile.running", message: "already running" })));
  });
});

describe("a failed request's outcome", () => {
  it.each<[string, unknown, string]>([
    ["a daemon error reply", new VornApiError(503, "http_503", "unavailable"), "http_503"],
    ["no client", new TypeError("daemon not connected"), "request_failed"],
    ["a host that does not offer the request", { code: "command.unavailable", message: "not built", status: 0, details: null }, "command.unavailable"],
    ["a time-out", new Error("api_request failed: daemon request timed out"), "bulk.unconfirmed"],
    ["a lost connection", new TypeError("Failed to fetch"), "bulk.unconfirmed"],
    ["a changed connection", new Error("api_request failed: connection changed"), "bulk.unconfirmed"],
  ])("%s", (_name, error, code) => {
    expect(chunkFailure(error).code).toBe(code);
  });
});
