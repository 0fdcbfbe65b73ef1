import { QueryClient } from "@tanstack/react-query";
import { beforeEach, describe, expect, it } from "vitest";
import type { ToastAction, ToastKind } from "../../src/kit/toast_center";
import {
  saveNote, startRow, stopRow, trashRow, type RowActionContext,
} from "../../src/profiles/actions";
import { createDaemonClient } from "../../src/shell/daemon_client";
import { inventoryScopes, scopeFieldsOf } from "../../src/shell/inventory";
import { createOverlayStore, type Overlay } from "../../src/shell/run_states";

interface Sent {
  method: string;
  path: string;
  search: string;
  body: unknown;
}
type Answer = { status: number; body?: unknown } | ((sent: Sent) => Promise<{ status: number; body?: unknown }>);

function stand(answers: Record<string, Answer>) {
  const sent: Sent[] = [];
  const cache = new QueryClient();
  const scope = inventoryScopes(cache).scopeOf(scopeFieldsOf(null, undefined));
  const toasts: Array<{ message: string; kind: ToastKind | undefined; action?: ToastAction }> = [];
  const overlay = createOverlayStore<Overlay>();
  const client = createDaemonClient("http://127.0.0.1:27100", {
    fetch: async (request) => {
      const url = new URL(request.url);
      const text = await request.text();
      const record = { method: request.method, path: url.pathname, search: url.search, body: text ? JSON.parse(text) : undefined };
      sent.push(record);
      const answer = answers[`${request.method} ${url.pathname}`];
      const { status, body } = typeof answer === "function" ? await answer(record) : answer ?? { status: 404, body: { error: "not_found" } };
      return body === undefined ? new Response(null, { status }) : Response.json(body, { status });
    },
  });
  const context: RowActionContext = {
    cache, client, scope, overlay,
    toast: (message, kind, options) => {
      toasts.push({ message, kind, ...(options?.action ? { action: options.action } : {}) });
      return toasts.length;
    },
  };
  return { sent, toasts, overlay, context, cache };
}

const SHOP = { id: "11111111-aaaa-4bbb-8ccc-000000000001", name: "Shop" };
const RUN = `/v1/profiles/${SHOP.id}/run`;

describe("starting a row", () => {
  it("sends an empty body, shows starting meanwhile, and toasts the start", async () => {
    let seen: Overlay | undefined;
    const s = stand({
      [`POST ${RUN}`]: async () => {
        seen = s.overlay.get(SHOP.id);
        return { status: 200, body: { profile_id: SHOP.id, lifecycle: { state: "starting" }, redirected: false } };
      },
    });
    await startRow(s.context, SHOP);
    expect(s.sent.map(({ method, path, body }) => [method, path, body])).toEqual([["POST", RUN, {}]]);
    expect(seen).toEqual({ kind: "starting" });
    expect(s.overlay.get(SHOP.id)).toEqual({ kind: "starting" });
    expect(s.toasts).toEqual([{ message: "Shop started.", kind: "ok" }]);
  });

  it("a redirected start clears the asked row and names the copy", async () => {
    const copy = "8c1d2e3f-0000-4000-8000-000000000009";
    const s = stand({ [`POST ${RUN}`]: { status: 200, body: { profile_id: copy, lifecycle: { state: "starting" }, redirected: true } } });
    await startRow(s.context, SHOP);
    expect(s.overlay.get(SHOP.id)).toBeUndefined();
    expect(s.overlay.get(copy)).toEqual({ kind: "starting" });
    expect(s.toasts.map(({ message }) => message)).toEqual(["Conflict copy 8c1d2e3f started."]);
  });

  it.each<[string, unknown, Overlay | undefined, string[]]>([
    ["an inspect-lifecycle refusal keeps the state read back", { state: "starting" }, { kind: "starting" }, ["POST", "GET"]],
    ["a crash read back is an error", { state: "crashed", exit_code: 7 }, { kind: "error", exitCode: 7 }, ["POST", "GET"]],
  ])("%s", async (_name, lifecycle, after, methods) => {
    const s = stand({
      [`POST ${RUN}`]: { status: 409, body: { error: "conflict", message: "profile busy: inspect lifecycle before retrying" } },
      [`GET ${RUN}`]: { status: 200, body: { profile_id: SHOP.id, ...(lifecycle as object) } },
    });
    await startRow(s.context, SHOP);
    expect(s.sent.map(({ method }) => method)).toEqual(methods);
    expect(s.overlay.get(SHOP.id)).toEqual(after);
    expect(s.toasts).toHaveLength(1);
    expect(s.toasts[0]!.kind).toBe("error");
  });

  it("any other failure clears the entry and toasts the error", async () => {
    const s = stand({ [`POST ${RUN}`]: { status: 500, body: { error: "internal", message: "boom" } } });
    await startRow(s.context, SHOP);
    expect(s.sent).toHaveLength(1);
    expect(s.overlay.get(SHOP.id)).toBeUndefined();
    expect(s.toasts.map(({ kind }) => kind)).toEqual(["error"]);
  });

  it("ends quietly when the scope changed during the request", async () => {
    const s = stand({
      [`POST ${RUN}`]: async () => {
        inventoryScopes(s.cache).raiseEpoch();
        inventoryScopes(s.cache).scopeOf(scopeFieldsOf(null, undefined));
        return { status: 200, body: { profile_id: SHOP.id, lifecycle: { state: "running" }, redirected: false } };
      },
    });
    await startRow(s.context, SHOP);
    expect(s.toasts).toEqual([]);
    expect(s.overlay.get(SHOP.id)).toEqual({ kind: "starting" });
  });
});

describe("stopping a row", () => {
  it("sends an empty body and clears the entry", async () => {
    const s = stand({ [`POST /v1/profiles/${SHOP.id}/stop`]: { status: 204 } });
    await stopRow(s.context, SHOP);
    expect(s.sent.map(({ body }) => body)).toEqual([{}]);
    expect(s.overlay.get(SHOP.id)).toBeUndefined();
    expect(s.toasts.map(({ message }) => message)).toEqual(["Shop stopped."]);
  });
});

describe("notes", () => {
  it.each<[string, string, unknown[], string[]]>([
    ["unchanged after trimming", "  old note ", [], []],
    ["changed", "  new note\n", [{ notes: "new note" }], ["Note saved for Shop."]],
    ["cleared", "   ", [{ notes: "" }], ["Note saved for Shop."]],
  ])("%s", async (_name, text, bodies, messages) => {
    const s = stand({ [`PATCH /v1/profiles/${SHOP.id}`]: { status: 204 } });
    await saveNote(s.context, { ...SHOP, notes: "old note" }, text);
    expect(s.sent.map(({ body }) => body)).toEqual(bodies);
    expect(s.toasts.map(({ message }) => message)).toEqual(messages);
  });
});

describe("moving to the trash", () => {
  let s: ReturnType<typeof stand>;
  beforeEach(() => {
    s = stand({ [`DELETE /v1/profiles/${SHOP.id}`]: { status: 204 }, [`POST /v1/profiles/${SHOP.id}/restore`]: { status: 204 } });
  });

  it.each(["running", "starting", "stopping"] as const)("is refused while %s", async (status) => {
    expect(await trashRow(s.context, { ...SHOP, status })).toBe(false);
    expect(s.sent).toEqual([]);
    expect(s.toasts.map(({ message }) => message)).toEqual(["Stop the profile first."]);
  });

  it("deletes without a query and undoes with a restore", async () => {
    expect(await trashRow(s.context, { ...SHOP, status: "stopped" })).toBe(true);
    expect(s.sent.map(({ method, path, search }) => [method, path, search])).toEqual([["DELETE", `/v1/profiles/${SHOP.id}`, ""]]);
    expect(s.toasts.map(({ message, action }) => [message, action?.label])).toEqual([["Shop moved to Trash.", "Undo"]]);
    s.toasts[0]!.action!.onClick();
    await expect.poll(() => s.toasts.length).toBe(2);
    expect(s.sent[1]).toMatchObject({ method: "POST", path: `/v1/profiles/${SHOP.id}/restore`, body: {} });
    expect(s.toasts[1]!.message).toBe("1 profile restored.");
  });
});
