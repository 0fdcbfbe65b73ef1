import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ToastKind } from "../../src/kit/toast_center";
import { createBusyFlag, type BulkContext } from "../../src/profiles/bulk_actions";
import type { BulkOutcome } from "../../src/profiles/bulk_outcome";
import { cookieMenu } from "../../src/profiles/cookie_flows";
import { detectCookieFormat, exportFileName, importCookies } from "../../src/profiles/cookies";
import type { ProfileRow } from "../../src/profiles/rows";
import { createDaemonClient } from "../../src/shell/daemon_client";
import { inventoryScopes, profilesInventoryKey, scopeFieldsOf } from "../../src/shell/inventory";
import { createOverlayStore, type Overlay } from "../../src/shell/run_states";

afterEach(() => {
  delete window.__VORN_IPC__;
});

const line = (fields: number) => Array.from({ length: fields }, (_, i) => `f${i}`).join("\t");

describe("cookie file detection", () => {
  it.each([
    ["seven tab-separated fields on every line, no header", `${line(7)}\n${line(7)}\n`, "netscape"],
    ["one line with five fields", `${line(7)}\n${line(5)}`, undefined],
    ["only comments", "# a comment\n#HttpOnly_.x\n", undefined],
    ["a number as JSON", "42", undefined],
    ["a string as JSON", '"cookies"', undefined],
    ["an empty array", "[]", "json"],
    ["an object", '{"cookies": []}', "json"],
    ["a byte-order mark, blank lines and the Netscape header", "\uFEFF\n\n  # Netscape HTTP Cookie File\nnot a cookie line", "netscape"],
    ["the other header in another case", "#   http cookie file\n", "netscape"],
    ["broken JSON", "{broken", undefined],
    ["a bracket that is no JSON", "[cookies]\tb\tc\td\te\tf", undefined],
    ["empty", "\uFEFF  \n ", undefined],
    ["comments and cookie lines with CRLF", `# comment\r\n${line(6)}\r\n\r\n${line(6)}\r\n`, "netscape"],
  ])("%s", (_name, text, format) => {
    expect(detectCookieFormat(text)).toBe(format);
  });
});

describe("the export file name", () => {
  it.each([
    ["  ..Shop: EU/1  ", "json", "Shop_ EU_1-cookies.json"],
    ["...", "netscape", "profile-cookies.txt"],
    ["a<b>c\"d|e?f*g\\h\u0007i", "json", "a_b_c_d_e_f_g_h_i-cookies.json"],
    ["Shop  \u00a0 EU", "netscape", "Shop EU-cookies.txt"],
    ["x".repeat(100), "json", `${"x".repeat(80)}-cookies.json`],
    [`${"y".repeat(79)} z`, "json", `${"y".repeat(79)}-cookies.json`],
    ["🍪".repeat(81), "json", `${"🍪".repeat(80)}-cookies.json`],
  ] as const)("%j as %s", (name, format, file) => {
    expect(exportFileName(name, format)).toBe(file);
  });
});

describe("the cookie submenu", () => {
  const row = (id: string, name: string, status: string, cdp = true) =>
    ({ id, name, status, permissions: { cdp } }) as unknown as ProfileRow;
  const entries = (rows: ProfileRow[], busy = false) =>
    cookieMenu(rows, busy, { import: () => 0, export: () => 0, clear: () => 0 }).map((e) => [e.label, e.disabledReason ?? null]);
  const restricted = "Access restricted for this workspace.";
  const notRunning = "Start the profile first. Cookies are read from the running browser.";

  it.each<[string, ProfileRow[], boolean, Array<[string, string | null]>]>([
    ["a running row", [row("a", "A", "running")], false,
      [["Import cookies…", null], ["Export cookies…", null], ["Clear cookies", null]]],
    ["a stopped row, while a bulk action runs", [row("a", "A", "stopped")], true,
      [["Import cookies…", null], ["Export cookies…", notRunning], ["Clear cookies", null]]],
    ["a row without cookie access", [row("a", "A", "running", false)], false,
      [["Import cookies…", restricted], ["Export cookies…", restricted], ["Clear cookies", restricted]]],
    ["a selection, one without cookie access", [row("a", "A", "running"), row("b", "Bee", "running", false)], false,
      [["Import cookies…", "Access restricted for “Bee”."], ["Export cookies…", "Select exactly one running profile to export its cookies."],
        ["Clear cookies", "Works on one profile at a time. Clear the selection first."]]],
    ["a selection while a bulk action runs", [row("a", "A", "running"), row("b", "B", "stopped")], true,
      [["Import cookies…", "Another action is still running."], ["Export cookies…", "Select exactly one running profile to export its cookies."],
        ["Clear cookies", "Works on one profile at a time. Clear the selection first."]]],
  ])("%s", (_name, rows, busy, expected) => {
    expect(entries(rows, busy)).toEqual(expected);
  });
});

describe("importing cookies", () => {
  const NETSCAPE = "# Netscape HTTP Cookie File\n";
  /** A screen whose list holds `items` (none: not loaded), a host whose open dialog
   *  answers a file of `text`, and a daemon answering every import with `answer`. */
  function importing(items: Array<{ id: string; cdp: boolean }> | undefined, answer: () => Response) {
    const invoked: string[] = [];
    window.__VORN_IPC__ = {
      invoke: vi.fn(async (command: string) => {
        invoked.push(command);
        return command === "plugin:dialog|open" ? "/home/u/c.txt" : new TextEncoder().encode(NETSCAPE).buffer;
      }),
      transformCallback: vi.fn(() => 1),
      unregisterCallback: vi.fn(),
      event: { unregisterListener: vi.fn() },
    };
    const sent: string[] = [];
    const toasts: Array<[string, ToastKind | undefined]> = [];
    const banners: Array<BulkOutcome | null> = [];
    const cache = new QueryClient();
    const scope = inventoryScopes(cache).scopeOf(scopeFieldsOf(null, undefined));
    if (items) {
      cache.setQueryDefaults(["api"], { staleTime: 60_000 });
      cache.setQueryData(profilesInventoryKey(scope), {
        items: items.map(({ id, cdp }) => ({ profile: { id, name: id }, lifecycle: { state: "running" }, permissions: { cdp } })), total: items.length,
      });
    }
    const client = createDaemonClient("http://127.0.0.1:27100", {
      fetch: async (request) => {
        sent.push(new URL(request.url).pathname);
        return answer();
      },
    });
    const context: BulkContext = {
      cache, client, scope, overlay: createOverlayStore<Overlay>(), busy: createBusyFlag(),
      toast: (message, kind) => toasts.push([message, kind]), setBanner: (b) => void banners.push(b),
    };
    return { context, invoked, sent, toasts, banners };
  }
  const rows = [{ id: "Shop", name: "Shop" }, { id: "Mail", name: "Mail" }];
  const ok = () => Response.json({ imported: 3, applied: "now" });

  it("while another action runs, says so and asks for no file", async () => {
    const run = importing([{ id: "Shop", cdp: true }, { id: "Mail", cdp: true }], ok);
    run.context.busy.take();
    await importCookies(run.context, rows);
    expect(run.toasts).toEqual([["Another action is still running.", "info"]]);
    expect(run.invoked).toEqual([]);
  });

  it.each([
    ["the list not loaded", undefined, "Profile list unavailable. Try again."],
    ["a profile without cookie access", [{ id: "Shop", cdp: true }, { id: "Mail", cdp: false }], "Access restricted for this workspace."],
  ])("refuses with %s as an information and asks for no file", async (_name, items, text) => {
    const run = importing(items, ok);
    await importCookies(run.context, rows);
    expect(run.toasts).toEqual([[text, "info"]]);
    expect(run.invoked).toEqual([]);
    expect(run.context.busy.held()).toBe(false);
  });

  it("reports a file every profile refused in the error banner, each with the daemon's reason", async () => {
    const run = importing([{ id: "Shop", cdp: true }, { id: "Mail", cdp: true }],
      () => Response.json({ error: "cookies.empty", message: "no cookies" }, { status: 422 }));
    await importCookies(run.context, rows);
    expect(run.sent).toEqual(["/v1/profiles/Shop/cookies", "/v1/profiles/Mail/cookies"]);
    expect(run.banners).toEqual([{
      title: "0 cookies imported into 0 profiles. 2 failed.",
      tone: "error",
      failures: [
        { id: "Shop", name: "Shop", message: "The file holds no cookies." },
        { id: "Mail", name: "Mail", message: "The file holds no cookies." },
      ],
    }]);
  });
});
