import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import type { ToastKind } from "../../src/kit/toast_center";
import { emptyTrash, purgeRows, restoreRows, type TrashContext } from "../../src/profiles/trash_actions";
import { trashRow, type TrashRow } from "../../src/profiles/trash_rows";
import { createDaemonClient } from "../../src/shell/daemon_client";
import { inventoryScopes, scopeFieldsOf } from "../../src/shell/inventory";

type Handler = (ids: string[], path: string) => Response;

/** A daemon answering every request by `handle`, with what it was sent. */
function stand(handle: Handler) {
  const sent: Array<{ method: string; path: string; search: string; ids?: string[] }> = [];
  const cache = new QueryClient();
  const scope = inventoryScopes(cache).scopeOf(scopeFieldsOf(null, undefined));
  const toasts: Array<[string, ToastKind | undefined]> = [];
  const client = createDaemonClient("http://127.0.0.1:27100", {
    fetch: async (request) => {
      const url = new URL(request.url);
      const text = await request.text();
      const ids = text ? (JSON.parse(text) as { ids?: string[] }).ids : undefined;
      sent.push({ method: request.method, path: url.pathname, search: url.search, ...(ids ? { ids } : {}) });
      return handle(ids ?? [], `${request.method} ${url.pathname}`);
    },
  });
  const context: TrashContext = { cache, client, scope, toast: (message, kind) => toasts.push([message, kind]) };
  return { sent, toasts, context };
}

const refusing = (refused: readonly string[]): Handler => (ids) => Response.json({
  results: ids.map((id) => (refused.includes(id) ? { id, ok: false, error: { code: "profile.not_found", message: "profile not found" } } : { id, ok: true })),
});
const rows = (count: number, fromCloud = false): TrashRow[] =>
  Array.from({ length: count }, (_, i) => trashRow({ id: `id-${i}`, name: `P ${i}`, from_cloud: fromCloud && i === 0 }));

describe("restoring from the trash", () => {
  it.each<[string, Handler, TrashRow[], Array<[string, ToastKind]>]>([
    ["all", refusing([]), rows(3), [["3 profiles restored.", "ok"]]],
    ["all, one from the cloud", refusing([]), rows(2, true),
      [["Restored on this PC. Choose Move to cloud to sync it again.", "info"], ["2 profiles restored.", "ok"]]],
    ["some", refusing(["id-1"]), rows(3), [["2 restored. 1 couldn't be restored.", "warn"]]],
    ["none", refusing(["id-0", "id-1"]), rows(2), [["That profile no longer exists. The list has been refreshed.", "error"]]],
    ["none, the request refused", () => Response.json({ error: "internal", message: "disk full" }, { status: 500 }), rows(2),
      [["Something went wrong in Vorn. Try again.", "error"]]],
  ])("several: %s", async (_name, handle, chosen, toasts) => {
    const s = stand(handle);
    await restoreRows(s.context, chosen);
    expect(s.toasts).toEqual(toasts);
    expect(s.sent.map((r) => [r.path, r.ids?.length])).toEqual([["/v1/trash/bulk-restore", chosen.length]]);
  });

  it("a cancelled run stops between chunks and says how far it came", async () => {
    const stop = new AbortController();
    const s = stand((ids) => {
      stop.abort();
      return refusing([])(ids, "");
    });
    await restoreRows(s.context, rows(600), { signal: stop.signal });
    expect(s.sent.map((r) => r.ids?.length)).toEqual([500]);
    expect(s.toasts).toEqual([["Stopped after 500 of 600.", "warn"]]);
  });

  it("one row: its own request, and its name", async () => {
    const s = stand(() => new Response(null, { status: 204 }));
    await restoreRows(s.context, rows(1));
    expect(s.sent.map((r) => `${r.method} ${r.path}`)).toEqual(["POST /v1/profiles/id-0/restore"]);
    expect(s.toasts).toEqual([["P 0 restored.", "ok"]]);
  });
});

describe("deleting permanently", () => {
  it("one row: DELETE with permanent=true; a refusal stays for the dialog", async () => {
    const ok = stand(() => new Response(null, { status: 204 }));
    expect(await purgeRows(ok.context, rows(1))).toEqual({ deleted: ["id-0"], remaining: [] });
    expect(ok.sent.map((r) => `${r.method} ${r.path}${r.search}`)).toEqual(["DELETE /v1/profiles/id-0?permanent=true"]);
    expect(ok.toasts).toEqual([["P 0 deleted permanently.", "ok"]]);

    const refused = stand(() => Response.json({ error: "profile.not_trashed", message: "not in trash" }, { status: 409 }));
    expect(await purgeRows(refused.context, rows(1)))
      .toEqual({ deleted: [], remaining: ["id-0"], error: "This profile isn't in the trash anymore." });
    expect(refused.toasts).toEqual([]);
  });

  it("several: what went is counted, what remains keeps the first failure's text, or the stop", async () => {
    const s = stand(refusing(["id-2"]));
    expect(await purgeRows(s.context, rows(3)))
      .toEqual({ deleted: ["id-0", "id-1"], remaining: ["id-2"], error: "That profile no longer exists. The list has been refreshed." });
    expect(s.toasts).toEqual([["2 profiles deleted permanently.", "ok"]]);

    const stop = new AbortController();
    const stopped = stand((ids) => {
      stop.abort();
      return refusing([])(ids, "");
    });
    const outcome = await purgeRows(stopped.context, rows(501), { signal: stop.signal });
    expect([outcome?.deleted.length, outcome?.remaining, outcome?.error]).toEqual([500, ["id-500"], "Stopped after 500 of 501."]);
  });
});

describe("emptying the trash", () => {
  it.each<[number, string]>([
    [0, "The trash was already empty."],
    [1, "Trash emptied: 1 profile deleted."],
    [3, "Trash emptied: 3 profiles deleted."],
  ])("purged %i", async (purged, text) => {
    const s = stand(() => Response.json({ purged }));
    expect(await emptyTrash(s.context)).toEqual({});
    expect(s.sent.map((r) => `${r.method} ${r.path}`)).toEqual(["DELETE /v1/trash"]);
    expect(s.toasts).toEqual([[text, "ok"]]);
  });
});
