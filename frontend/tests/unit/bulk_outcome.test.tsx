import { QueryClient } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { ToastKind } from "../../src/kit/toast_center";
import { bulkStart, createBusyFlag, duplicateRows, exclusive, type BulkContext } from "../../src/profiles/bulk_actions";
import { barActions, OutcomeBanner } from "../../src/profiles/bulk_bar";
import { countedOutcome, idListOutcome, type BulkOutcome } from "../../src/profiles/bulk_outcome";
import type { BulkUpdateError } from "../../src/profiles/bulk_runs";
import type { ProfileRow, StartBlockers } from "../../src/profiles/rows";
import { rangeSelection, rowMenu, type SelectionMenu } from "../../src/profiles/screen";
import { createDaemonClient } from "../../src/shell/daemon_client";
import { inventoryScopes, scopeFieldsOf } from "../../src/shell/inventory";
import { createOverlayStore, type Overlay } from "../../src/shell/run_states";

afterEach(cleanup);

const errors = (count: number, code: string, from = 0): BulkUpdateError[] =>
  Array.from({ length: count }, (_, i) => ({ id: `id-${from + i}`, error: code, message: `${code} message` }));
const names = new Map([["id-0", "Shop"]]);

describe("the counted outcome", () => {
  it.each<[string, "started" | "updated", number, BulkUpdateError[], { toast?: string; title?: string; tone?: string }]>([
    ["3 of 3 started", "started", 3, [], { toast: "3 started" }],
    ["2 started, 1 failed", "started", 2, errors(1, "launch.failed"), { title: "2 started. 1 failed.", tone: "warn" }],
    ["none started, 2 failed", "started", 0, errors(2, "launch.failed"), { title: "0 started. 2 failed.", tone: "error" }],
    ["50 updated, 50 unconfirmed, 20 not attempted", "updated", 50,
      [...errors(50, "bulk.unconfirmed"), ...errors(20, "bulk.not_attempted", 50)],
      { title: "50 updated. 20 failed. 50 not confirmed – refresh to check.", tone: "warn" }],
    ["2 updated, 1 unconfirmed", "updated", 2, errors(1, "bulk.unconfirmed"), { title: "2 updated. 1 not confirmed – refresh to check.", tone: "warn" }],
  ])("%s", (_name, kind, updated, errs, expected) => {
    const outcome = countedOutcome(kind, { updated, errors: errs }, names);
    if (expected.toast) expect(outcome).toEqual({ toast: expected.toast });
    else expect("banner" in outcome && { title: outcome.banner.title, tone: outcome.banner.tone }).toEqual(expected);
  });

  it("reads a sync code by the general rule outside the trash", () => {
    const outcome = countedOutcome("updated", { updated: 0, errors: [{ id: "a", error: "sync.lease_held", message: "raw" }] }, names);
    expect("banner" in outcome && outcome.banner.failures[0]!.message).toBe("Wait for the current sync to finish.");
  });

  it("names each failure from the list, else by id, with the catalog text of its code, else its message", () => {
    const outcome = countedOutcome("started", {
      updated: 0,
      errors: [
        { id: "id-0", error: "launch.sandbox_unavailable", message: "raw" },
        { id: "id-9", error: "desktop.sync_blocked", message: "Sync is locked." },
      ],
    }, names);
    expect("banner" in outcome && outcome.banner.failures).toEqual([
      { id: "id-0", name: "Shop", message: "Linux blocked the browser sandbox. Reinstall Vorn or run the fix in a terminal." },
      { id: "id-9", name: "id-9", message: "Sync is locked." },
    ]);
    expect("banner" in outcome && outcome.banner.fixCode).toBe("launch.sandbox_unavailable");
  });
});

describe("the id-list outcome", () => {
  const run = (ok: number, failed: { id: string; code: string; message: string }[], cancelled = false, processed = ok + failed.length) =>
    ({ ok: Array.from({ length: ok }, (_, i) => `ok-${i}`), failed, processed, total: 900, cancelled });

  it.each<[string, ReturnType<typeof run>, { title: string; tone: string } | undefined]>([
    ["all moved", run(3, []), undefined],
    ["cancelled after the first chunk", run(500, [], true), { title: "Stopped after 500 of 900.", tone: "warn" }],
    ["some refused", run(2, [{ id: "a", code: "internal", message: "" }]), { title: "2 moved to Trash. 1 failed.", tone: "warn" }],
    ["nothing moved", run(0, [{ id: "a", code: "internal", message: "" }]), { title: "0 moved to Trash. 1 failed.", tone: "error" }],
    ["one unconfirmed", run(1, [{ id: "a", code: "bulk.unconfirmed", message: "x" }]), { title: "1 moved to Trash. 1 not confirmed – refresh to check.", tone: "warn" }],
  ])("%s", (_name, given, expected) => {
    const outcome = idListOutcome("trashed", given, new Map());
    expect(outcome && { title: outcome.title, tone: outcome.tone }).toEqual(expected);
  });

  it("reads a trash failure by the trash's own rule first, then by code, then the internal-error text", () => {
    const outcome = idListOutcome("trashed", run(0, [
      { id: "a", code: "sync.lease_held", message: "raw" },
      { id: "b", code: "mystery", message: "the daemon's words" },
      { id: "c", code: "mystery", message: "" },
    ]), new Map());
    expect(outcome!.failures.map((f) => f.message)).toEqual([
      "This profile is in use on another computer.",
      "the daemon's words",
      "Something went wrong in Vorn. Try again.",
    ]);
  });
});

describe("the result banner", () => {
  const failures = (count: number, code?: string) => ({
    title: "t", tone: "warn" as const, fixCode: code,
    failures: Array.from({ length: count }, (_, i) => ({ id: `id-${i}`, name: `P${i}`, message: "why" })),
  });
  const show = (outcome: BulkOutcome) => {
    const selected: string[][] = [];
    render(<OutcomeBanner outcome={outcome} toast={() => 0} onDismiss={() => undefined} onSelectFailed={(ids) => selected.push(ids)} />);
    return selected;
  };

  it("lists the first 100 failures and counts the rest", () => {
    show(failures(103));
    expect(screen.getAllByRole("listitem")).toHaveLength(100);
    expect(screen.getAllByRole("listitem")[0]!.textContent).toBe("P0: why");
    expect(screen.getByText("+3 more")).toBeTruthy();
  });

  it.each([["launch.sandbox_unavailable", "Copy fix"], [undefined, "Select failed"]])("a failure coded %s offers %s", (code, label) => {
    const selected = show(failures(2, code));
    expect(screen.queryByRole("button", { name: code ? "Select failed" : "Copy fix" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: label }));
    if (!code) expect(selected).toEqual([["id-0", "id-1"]]);
  });
});

const row = (id: string, name: string, status: ProfileRow["status"], edit = true, pinned = false, cdp = true) =>
  ({ id, name, status, pinned, permissions: { edit, cdp } }) as unknown as ProfileRow;

function bulkContext(answer: (body: unknown, n: number) => Response | Promise<Response> = () => Response.json({ updated: 1, errors: [] })) {
  const sent: string[] = [];
  const bodies: unknown[] = [];
  const toasts: Array<[string, ToastKind | undefined]> = [];
  const banners: Array<BulkOutcome | null> = [];
  const cache = new QueryClient();
  const client = createDaemonClient("http://127.0.0.1:27100", {
    fetch: async (request) => {
      sent.push(`${request.method} ${new URL(request.url).pathname}`);
      const body = await request.json().catch(() => null);
      bodies.push(body);
      return answer(body, sent.length);
    },
  });
  const context: BulkContext = {
    cache, client, scope: inventoryScopes(cache).scopeOf(scopeFieldsOf(null, undefined)), overlay: createOverlayStore<Overlay>(),
    toast: (message, kind) => toasts.push([message, kind]), busy: createBusyFlag(), setBanner: (b) => void banners.push(b),
  };
  return { sent, bodies, toasts, banners, context };
}

describe("starting several", () => {
  const blockAll: StartBlockers = (ids) => ({
    launchable: [],
    blocked: new Map(ids.map((id) => [id, { reason: `${id} is held elsewhere.`, sync: true }])),
  });

  it("sends nothing when every row is blocked and toasts the first row's reason", async () => {
    const b = bulkContext();
    await bulkStart(b.context, [row("a", "A", "running"), row("b", "B", "stopped"), row("c", "C", "error")], blockAll);
    expect(b.sent).toEqual([]);
    expect(b.toasts).toEqual([["b is held elsewhere.", "error"]]);
    expect(b.context.busy.held()).toBe(false);
  });

  it("while another action holds the screen, says so and sends nothing", async () => {
    const b = bulkContext();
    let release!: () => void;
    const running = exclusive(b.context, () => new Promise<void>((resolve) => (release = resolve)));
    await bulkStart(b.context, [row("b", "B", "stopped")]);
    expect(b.sent).toEqual([]);
    expect(b.toasts).toEqual([["Another action is still running.", "info"]]);
    release();
    await running;
    await bulkStart(b.context, [row("b", "B", "stopped")]);
    expect(b.sent).toEqual(["POST /v1/profiles/bulk-start"]);
  });
});

describe("duplicating several", () => {
  const rows = [row("a", "Shop", "stopped"), row("b", "Shop", "stopped"), row("c", "Mail", "stopped")];

  it("names each copy apart from the names taken so far, and counts them", async () => {
    const b = bulkContext(() => new Response(null, { status: 204 }));
    await duplicateRows(b.context, rows, [{ name: "Shop" }, { name: "Shop (copy)" }, { name: "Mail" }]);
    expect(b.bodies).toEqual([{ name: "Shop (copy 2)" }, { name: "Shop (copy 3)" }, { name: "Mail (copy)" }]);
    expect(b.toasts).toEqual([["3 duplicated", "ok"]]);
  });

  it("goes on after a refusal but stops after an uncertain outcome", async () => {
    const b = bulkContext((_body, n) => {
      if (n === 1) return Response.json({ error: "profile.name_taken", message: "taken" }, { status: 409 });
      throw new TypeError("Failed to fetch");
    });
    await duplicateRows(b.context, rows, rows);
    expect(b.sent).toHaveLength(2);
    expect(b.banners.at(-1)).toMatchObject({
      title: "0 duplicated. 2 failed. 1 not confirmed – refresh to check.",
      tone: "error",
      failures: [
        { id: "a", name: "Shop", message: "A profile with that name already exists." },
        { id: "b", name: "Shop", message: "Not confirmed: the connection was interrupted, so this may have been applied. Refresh and check." },
        { id: "c", name: "Mail", message: "Not attempted because an earlier request failed." },
      ],
    });
  });
});

describe("the selection bar's actions", () => {
  const noBlock: StartBlockers = (ids) => ({ launchable: [...ids], blocked: new Map() });
  const reasons = (rows: ProfileRow[], listed = rows.length) => Object.fromEntries(
    barActions(rows, listed, noBlock, {
      selectAll: () => 0, start: () => 0, stop: () => 0, proxy: () => 0, exportCookies: () => 0, importCookies: () => 0, trash: () => 0,
    }).map((a) => [a.label, a.disabledReason ?? null]));
  const several = "Select exactly one running profile to export its cookies.";

  it.each<[string, ProfileRow[], number, Record<string, string | null>]>([
    ["running and stopped rows, more listed", [row("a", "A", "running"), row("b", "B", "stopped")], 5,
      { "Select all 5": null, Start: null, Stop: null, "Change proxy": null, "Export cookies": several, "Import cookies": null, "Move to trash": "Stop the profile first." }],
    ["stopped rows only, one without cookie access", [row("a", "A", "stopped"), row("b", "Bee", "error", true, false, false)], 2,
      { Start: null, Stop: "None of the selected profiles is running.", "Change proxy": null, "Export cookies": several, "Import cookies": "Access restricted for “Bee”.", "Move to trash": null }],
    ["running rows, one not editable", [row("a", "A", "running"), row("b", "Bee", "running", false)], 2,
      { Start: "None of the selected profiles is stopped.", Stop: null, "Change proxy": "Access restricted for “Bee”.", "Export cookies": several, "Import cookies": null, "Move to trash": "Access restricted for “Bee”." }],
    ["a row without a name", [row("a", "", "stopped", false)], 1,
      { Start: null, Stop: "None of the selected profiles is running.", "Change proxy": "Access restricted for this workspace.", "Export cookies": "Start the profile first. Cookies are read from the running browser.", "Import cookies": null, "Move to trash": "Access restricted for this workspace." }],
    ["one running row without cookie access", [row("a", "A", "running", true, false, false)], 1,
      { Start: "None of the selected profiles is stopped.", Stop: null, "Change proxy": null, "Export cookies": "Access restricted for this workspace.", "Import cookies": "Access restricted for this workspace.", "Move to trash": "Stop the profile first." }],
  ])("%s", (_name, rows, listed, expected) => {
    expect(reasons(rows, listed)).toEqual(expected);
  });
});

describe("a range of rows", () => {
  const listed = ["a", "b", "c", "d", "e"].map((id) => ({ id }));
  it.each<[string, string, string[], string, string[]]>([
    ["down from the anchor", "b", [], "d", ["b", "c", "d"]],
    ["up from the anchor", "d", [], "a", ["a", "b", "c", "d"]],
    ["beside what was chosen before", "c", ["e"], "b", ["b", "c", "e"]],
    ["to the anchor itself", "c", [], "c", ["c"]],
  ])("%s", (_name, anchor, base, to, expected) => {
    expect([...rangeSelection(listed, { id: anchor, base: new Set(base) }, to)].sort()).toEqual(expected);
  });
});

describe("the menu of a row inside a selection of several", () => {
  const selection = [row("a", "A", "running", true, true), row("b", "B", "stopped", true, true), row("c", "C", "error", true, true)];
  const entries = (target: ProfileRow, busy: boolean) => {
    const on: SelectionMenu = { rows: selection, busy, blockers: (ids) => ({ launchable: [...ids], blocked: new Map() }), start: () => 0, stop: () => 0, duplicate: () => 0, pin: () => 0, trash: () => 0 };
    const open = { details: () => 0, note: () => 0 };
    return rowMenu(target, bulkContext().context, selection, undefined, open, on).map((e) => [e.label, e.disabledReason ?? null]);
  };

  it("acts on the selection, with its counts and reasons", () => {
    expect(entries(selection[1]!, false)).toEqual([
      ["Start 2 profiles", null], ["Stop 1 profile", null], ["Details", null], ["Edit note", null],
      ["Duplicate 3 profiles", null], ["Unpin 3 profiles", null], ["Move to trash", "Stop the profile first."],
    ]);
  });

  it("while a bulk action runs, the entries for several say so", () => {
    const busy = "Another action is still running.";
    expect(entries(selection[1]!, true)).toEqual([
      ["Start 2 profiles", busy], ["Stop 1 profile", busy], ["Details", null], ["Edit note", null],
      ["Duplicate 3 profiles", busy], ["Unpin 3 profiles", busy], ["Move to trash", busy],
    ]);
  });

  it("a row outside the selection keeps its own menu", () => {
    expect(entries(row("z", "Z", "stopped"), false).map(([label]) => label)).toEqual(["Start", "Details", "Edit note", "Duplicate", "Pin", "Move to trash"]);
  });
});
