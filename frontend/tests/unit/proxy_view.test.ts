import { describe, expect, it } from "vitest";
import {
  copyName, duplicateBody, filterChoices, inUseProfileIds, inUseText, keptSelection, matchesQuery, NO_FILTERS,
  offersChangeIp, statusChoiceText, typeChoiceText, usedByCounts, viewRows, type ProxyFilters,
} from "../../src/proxies/view";
import type { ProfileInventoryItem, ProxyInventoryItem, ProxyRecord } from "../../src/shell/daemon_paths";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const fresh = new Date(NOW - 60_000).toISOString();
const full = (id: string, fields: Partial<ProxyInventoryItem> = {}): ProxyInventoryItem => ({
  id, type: "http", name: "", host: `${id}.example.com`, port: 8080, provider: null, tags: [], change_ip_url: null,
  password_ref: null, last_check: null, ...fields,
});
const summary = (id: string, fields: Partial<ProxyInventoryItem> = {}): ProxyInventoryItem => ({
  id, type: "socks5", name: "", last_check: null, ...fields,
});
const labels = (rows: ProxyInventoryItem[]) => rows.map((row) => row.name || row.id);
const filters = (patch: Partial<ProxyFilters>): ProxyFilters => ({ ...NO_FILTERS, ...patch });

describe("the view's order", () => {
  it("sorts labels by digit value ignoring case and accents, ties by address, and reverses on request", () => {
    const rows = [
      full("b", { name: "US 10" }), full("c", { name: "us 2" }), full("a", { name: "US 1" }),
      full("e", { name: "Émile", host: "z.example.com" }), full("d", { name: "emile", host: "a.example.com" }),
    ];
    expect(labels(viewRows(rows, NO_FILTERS, NOW))).toEqual(["emile", "Émile", "US 1", "us 2", "US 10"]);
    expect(labels(viewRows(rows, NO_FILTERS, NOW, true))).toEqual(["US 10", "us 2", "US 1", "Émile", "emile"]);
  });
});

describe("the search", () => {
  const record = full("px1", {
    name: "Office", host: "de.example.com", port: 1080, provider: "Acme", tags: ["Berlin"],
    last_check: { ok: true, at: fresh, ip: "203.0.113.7", country: "DE" },
  });
  const short = summary("px-summary", { name: "Shop", last_check: { ok: true, at: fresh, country: "FR" } });

  it.each([
    [record, ["office", "DE.EXAMPLE", "example.com:1080", "203.0.113", "de", "acme", "berl", "  Office "]],
    [short, ["shop", "px-summary", "socks5", "fr", "france"]],
  ])("finds %j by each of its fields", (row, queries) => {
    for (const query of queries) expect(matchesQuery(row, query), query).toBe(true);
  });

  it.each([
    [record, ["px1", "germany", "http"]],
    [short, ["acme", "example"]],
  ])("does not find %j by another kind's fields", (row, queries) => {
    for (const query of queries) expect(matchesQuery(row, query), query).toBe(false);
  });
});

describe("the filters and their choices", () => {
  const rows = [
    full("w", { last_check: { ok: true, at: fresh, latency_ms: 100 } }),
    full("s", { type: "https", last_check: { ok: true, at: fresh, latency_ms: 2500 } }),
    full("f", { type: "socks5", last_check: { ok: false, at: fresh } }),
    full("u"),
  ];

  it("counts statuses over the type filter and types over the status filter", () => {
    const choices = filterChoices(rows, filters({ type: "http" }), NOW);
    expect(choices.status).toEqual([
      { value: "all", count: 2 }, { value: "working", count: 1 }, { value: "unchecked", count: 1 },
    ]);
    expect(choices.type).toEqual([
      { value: "all", count: 4 }, { value: "http", count: 2 }, { value: "https", count: 1 }, { value: "socks5", count: 1 },
    ]);
    expect(viewRows(rows, filters({ status: "failing" }), NOW).map((row) => row.id)).toEqual(["f"]);
  });

  it("keeps a chosen status listed after no proxy has it", () => {
    const healed = rows.map((row) => (row.id === "s" ? { ...row, last_check: { ok: true, at: fresh, latency_ms: 50 } } : row));
    const choices = filterChoices(healed, filters({ status: "slow" }), NOW);
    expect(choices.status.map((choice) => choice.value)).toEqual(["all", "working", "slow", "failing", "unchecked"]);
    expect(choices.status.find((choice) => choice.value === "slow")?.count).toBe(0);
  });

  it("names the choices", () => {
    expect(["all", "stale", "failing"].map((value) => statusChoiceText(value as "all"))).toEqual(["All statuses", "Check is old", "Failed"]);
    expect(["all", "socks5"].map((value) => typeChoiceText(value as "all"))).toEqual(["All types", "SOCKS5"]);
  });
});

describe("selection, used-by counts and Change IP", () => {
  it("keeps only selected ids still listed", () => {
    expect(keptSelection(["b", "gone", "a"], [full("a"), full("b")])).toEqual(["b", "a"]);
  });

  it("counts profiles per proxy", () => {
    const profile = (id: string, proxy_id: string | null): ProfileInventoryItem =>
      ({ profile: { id, name: id, proxy_id }, lifecycle: { state: "stopped" } });
    expect([...usedByCounts([profile("1", "a"), profile("2", "a"), profile("3", null), profile("4", "b")])])
      .toEqual([["a", 2], ["b", 1]]);
  });

  it.each([
    [full("a", { change_ip_url: "https://p.example.com/rotate" }), true],
    [full("a", { change_ip_url: null }), false],
    [summary("a"), true],
    [summary("a", { change_ip_url: null }), false],
  ])("%j offers Change IP: %s", (row, offered) => {
    expect(offersChangeIp(row)).toBe(offered);
  });
});

describe("the duplicate", () => {
  it.each([
    [[], "Office copy"],
    [["Office copy"], "Office copy 2"],
    [["Office copy", "Office copy 2"], "Office copy 3"],
    [["Office copy", ...Array.from({ length: 998 }, (_, index) => `Office copy ${index + 2}`)], "Office copy"],
  ])("of Office beside %#: %j", (taken, name) => {
    expect(copyName("Office", taken)).toBe(name);
  });

  it("cuts each candidate to 120 characters", () => {
    const long = "x".repeat(118);
    expect(copyName(long, [])).toBe(`${long} c`);
    expect(copyName(long, [`${long} c`])).toBe(`${long} c`.slice(0, 120));
    expect(copyName("y".repeat(110), [`${"y".repeat(110)} copy`])).toBe(`${"y".repeat(110)} copy 2`);
  });

  it("carries the record's fields, never its password", () => {
    const record: ProxyRecord = {
      id: "px1", name: "Office", type: "socks5", host: "h.example.com", port: 1080, username: "ana", password_ref: "ref",
      password: "s3cret", change_ip_url: "https://p.example.com/r", session_pattern: "u-{session}", provider: "acme",
      udp: true, tags: ["eu"], notes: "n", last_check: { ok: true },
    };
    expect(duplicateBody(record, "Office copy")).toEqual({
      name: "Office copy", type: "socks5", host: "h.example.com", port: 1080, tags: ["eu"], username: "ana",
      change_ip_url: "https://p.example.com/r", session_pattern: "u-{session}", provider: "acme", udp: true, notes: "n",
    });
    expect(duplicateBody({ ...record, username: null, change_ip_url: null, udp: false, tags: undefined }, "c"))
      .toEqual({ name: "c", type: "socks5", host: "h.example.com", port: 1080, tags: [], session_pattern: "u-{session}", provider: "acme", notes: "n" });
  });
});

describe("the in-use texts", () => {
  const names: Record<string, string> = { a: "A", b: "B", c: "C", d: "D", e: "E", f: "F", g: "G" };
  it.each([
    [[], "This proxy is assigned to a profile. Change the profile's proxy first."],
    [["a"], "In use by A. Change that profile's proxy first."],
    [["x"], "In use by another profile. Change that profile's proxy first."],
    [["a", "b", "c"], "In use by A, B, C. Change those profiles' proxy first."],
    [["a", "b", "c", "d", "e", "f", "g"], "Used by A, B, C, D, E and 2 more. Change their proxy first."],
  ])("%j", (ids, text) => {
    expect(inUseText(ids, (id) => names[id])).toBe(text);
  });

  it.each([
    [{ profiles: ["a", 3, "b"] }, ["a", "b"]],
    [{ profile_ids: ["c"] }, ["c"]],
    [null, []],
  ])("reads the using profiles of %j", (details, ids) => {
    expect(inUseProfileIds(details)).toEqual(ids);
  });
});
