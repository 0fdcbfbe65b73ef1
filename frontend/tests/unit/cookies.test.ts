import { describe, expect, it } from "vitest";
import { cookieMenu } from "../../src/profiles/cookie_flows";
import { detectCookieFormat, exportFileName } from "../../src/profiles/cookies";
import type { ProfileRow } from "../../src/profiles/rows";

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
