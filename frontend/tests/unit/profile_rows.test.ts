import { beforeEach, describe, expect, it } from "vitest";
import type { ProfileInventoryItem, ProxyInventoryItem } from "../../src/shell/daemon_paths";
import type { Overlay } from "../../src/shell/run_states";
import { layoutColumns, runColumnRem, type ColumnId } from "../../src/profiles/columns";
import {
  copyName, createRowBuilder, filterRows, inView, NO_FILTERS, nextSort, sortRows, tagChips, viewCounts,
  type ProfileRow, type Sort,
} from "../../src/profiles/rows";
import { COLUMNS_KEY, readColumns, readSort, SORT_KEY } from "../../src/profiles/stored";

type Profile = Partial<ProfileInventoryItem["profile"]> & { id: string };

function item(profile: Profile, lifecycle?: Record<string, unknown>, extra: Partial<ProfileInventoryItem> = {}): ProfileInventoryItem {
  return {
    profile: { name: profile.id, tags: [], notes: "", pinned: false, proxy_id: null, ...profile },
    ...(lifecycle ? { lifecycle } : {}),
    permissions: { edit: true, cdp: true },
    ...extra,
  } as ProfileInventoryItem;
}

const rowsOf = (items: ProfileInventoryItem[], proxies: ProxyInventoryItem[] = [], overlay = new Map<string, Overlay>()) =>
  createRowBuilder()(items, proxies, overlay);
const one = (i: ProfileInventoryItem, overlay?: Overlay, proxies: ProxyInventoryItem[] = []) =>
  rowsOf([i], proxies, new Map(overlay ? [[i.profile.id, overlay]] : []))[0]!;

describe("row status", () => {
  it.each<[string, Record<string, unknown> | undefined, Overlay | undefined, string, number | undefined]>([
    ["inventory running, overlay starting", { state: "running" }, { kind: "starting" }, "running", undefined],
    ["overlay stopping", { state: "running" }, { kind: "stopping" }, "stopping", undefined],
    ["overlay starting on a stopped profile", { state: "stopped" }, { kind: "starting" }, "starting", undefined],
    ["lifecycle crashed", { state: "crashed" }, undefined, "error", undefined],
    ["lifecycle crashed with its code", { state: "crashed", exit_code: 3 }, undefined, "error", 3],
    ["lifecycle starting without an overlay", { state: "starting" }, undefined, "starting", undefined],
    ["an overlay error over a stopped profile", { state: "stopped" }, { kind: "error", exitCode: 9 }, "error", 9],
    ["no lifecycle", undefined, undefined, "stopped", undefined],
  ])("%s", (_name, lifecycle, overlay, status, exitCode) => {
    const row = one(item({ id: "p1" }, lifecycle), overlay);
    expect([row.status, row.exitCode]).toEqual([status, exitCode]);
  });
});

describe("row proxy", () => {
  const saved: ProxyInventoryItem = { id: "x1", name: "Home", host: "10.0.0.1", port: 8080, last_check: null };
  it.each<[string, Partial<ProfileInventoryItem>, Profile, ProxyInventoryItem[], string, string]>([
    ["no proxy", {}, { id: "p", proxy_id: null }, [saved], "none", ""],
    ["a removed proxy", {}, { id: "p", proxy_id: "gone" }, [saved], "missing", ""],
    ["completed from the saved proxy", { proxy: { id: "x1", type: "http" } }, { id: "p", proxy_id: "x1" }, [saved], "unchecked", "Home"],
    ["a passed check", { proxy: { id: "x1", type: "http", host: "h", port: 1, last_check: { ok: true } } }, { id: "p", proxy_id: "x1" }, [], "ok", "h:1"],
    ["a failed check", { proxy: { id: "x1", type: "http", last_check: { ok: false } } }, { id: "p", proxy_id: "x1" }, [saved], "dead", "Home"],
  ])("%s", (_name, extra, profile, proxies, state, label) => {
    const row = one(item(profile, undefined, extra), undefined, proxies);
    expect([row.proxyState, row.proxyLabel]).toEqual([state, label]);
  });
});

describe("row builder", () => {
  it("hands back the same row until one of its inputs changes", () => {
    const build = createRowBuilder();
    const [a, b] = [item({ id: "a" }), item({ id: "b" })];
    const first = build([a, b], [], new Map());
    const second = build([a, b], [], new Map());
    expect(second[0]).toBe(first[0]);
    const third = build([a, b], [], new Map([["b", { kind: "starting" }]]));
    expect(third[0]).toBe(first[0]);
    expect(third[1]).not.toBe(first[1]);
    expect(third[1]!.status).toBe("starting");
  });
});

describe("views", () => {
  const now = Date.parse("2026-05-01T12:00:00Z");
  it.each<[string, number, boolean]>([
    ["a day ago is recent", 86_400_000, true],
    ["1 ms more is not", 86_400_001, false],
  ])("%s", (_name, ago, recent) => {
    const row = one(item({ id: "p", last_launched_at: new Date(now - ago).toISOString() }));
    expect(inView(row, "recent", now)).toBe(recent);
  });

  it("counts each view", () => {
    const rows = rowsOf([
      item({ id: "a", pinned: true }, { state: "running" }),
      item({ id: "b" }, { state: "crashed" }),
      item({ id: "c", proxy_id: "gone" }),
      // A known lifecycle decides the running view over the overlay.
      item({ id: "d", last_launched_at: new Date(now - 1000).toISOString() }, { state: "stopped" }),
    ], [], new Map([["d", { kind: "starting" }]]));
    expect(viewCounts(rows, now)).toEqual({ all: 4, running: 1, pinned: 1, recent: 1, attention: 2 });
    // Without a lifecycle, a transient status counts as running.
    expect(inView(one(item({ id: "e" }), { kind: "starting" }), "running", now)).toBe(true);
  });
});

describe("search", () => {
  const rows = rowsOf([
    item({ id: "1", name: "VIP shop", tags: ["retail"] }),
    item({ id: "2", name: "Plain", tags: ["vip-eu"] }),
    item({ id: "3", name: "Shop two", proxy_id: "x1" }, undefined,
      { proxy: { id: "x1", type: "socks5", host: "gate.example", port: 1080, last_check: { ok: true, ip: "203.0.113.9", country: "DE" } } }),
    item({ id: "4", name: "Bare", proxy_id: "x2" }, undefined, { proxy: { id: "x2", type: "https", last_check: { ok: true, country: "FR" } } }),
  ]);
  const found = (search: string) => filterRows(rows, { ...NO_FILTERS, search }, 0).map((row) => row.id);
  it.each<[string, string[]]>([
    ["tag: VIP", ["2"]],
    ["TAG:vip", ["2"]],
    ["name:shop", ["1", "3"]],
    ["  vip  ", ["1", "2"]],
    ["gate.example:1080", ["3"]],
    ["proxy: 203.0.113", ["3"]],
    ["de", ["3"]],
    ["proxy:https", ["4"]],
    ["proxy:socks5", []],
    ["proxy:fr", ["4"]],
    ["", ["1", "2", "3", "4"]],
    ["name:", ["1", "2", "3", "4"]],
  ])("%j finds %j", (search, ids) => {
    expect(found(search)).toEqual(ids);
  });
});

describe("filters", () => {
  const rows = rowsOf([
    item({ id: "a", local_folder_id: "f1", tags: ["x"], proxy_id: "x1" }, undefined, { proxy: { id: "x1" } }),
    item({ id: "b", local_folder_id: null, tags: ["y"] }),
    item({ id: "c", local_folder_id: "f2", tags: ["x", "y"] }),
  ]);
  it.each<[string, Partial<typeof NO_FILTERS>, string[]]>([
    ["folder", { folder: "folder:f1" }, ["a"]],
    ["no folder", { folder: "ungrouped" }, ["b"]],
    ["imported groups with the no-folder marker", { importedGroups: new Set(["", "f2"]) }, ["b", "c"]],
    ["any selected tag", { tags: new Set(["y"]) }, ["b", "c"]],
    ["proxy id", { proxyId: "x1" }, ["a"]],
    ["extension users", { extensionUsers: new Set(["c"]) }, ["c"]],
    ["an extension nobody uses", { extensionUsers: new Set() }, []],
  ])("%s", (_name, filters, ids) => {
    expect(filterRows(rows, { ...NO_FILTERS, ...filters }, 0).map((row) => row.id)).toEqual(ids);
  });
});

describe("sorting", () => {
  const order = (rows: ProfileRow[], sort: Sort) => sortRows(rows, sort).map((row) => row.id);
  it.each<[string, Sort, ProfileInventoryItem[], string[]]>([
    ["last opened descending: pinned first, never opened last", { key: "last", dir: "desc" }, [
      item({ id: "never", last_launched_at: null }),
      item({ id: "old", last_launched_at: "2026-01-01T00:00:00Z" }),
      item({ id: "pin", pinned: true, last_launched_at: null }),
      item({ id: "new", last_launched_at: "2026-03-01T00:00:00Z" }),
    ], ["pin", "new", "old", "never"]],
    ["last opened ascending still puts never opened last", { key: "last", dir: "asc" }, [
      item({ id: "never" }),
      item({ id: "new", last_launched_at: "2026-03-01T00:00:00Z" }),
      item({ id: "old", last_launched_at: "2026-01-01T00:00:00Z" }),
    ], ["old", "new", "never"]],
    ["numbers inside names", { key: "name", dir: "asc" }, [
      item({ id: "1", name: "Shop 10" }), item({ id: "2", name: "Shop 2" }), item({ id: "3", name: "shop 1" }),
    ], ["3", "2", "1"]],
    ["name descending", { key: "name", dir: "desc" }, [
      item({ id: "1", name: "Alpha" }), item({ id: "2", name: "Beta" }),
    ], ["2", "1"]],
    ["status order, ties by name then id", { key: "status", dir: "asc" }, [
      item({ id: "s", name: "A" }, { state: "stopped" }),
      item({ id: "e", name: "A" }, { state: "crashed" }),
      item({ id: "r2", name: "B" }, { state: "running" }),
      item({ id: "r1", name: "B" }, { state: "running" }),
      item({ id: "r0", name: "A" }, { state: "running" }),
      item({ id: "st", name: "A" }, { state: "stopping" }),
      item({ id: "sg", name: "A" }, { state: "starting" }),
    ], ["r0", "r1", "r2", "sg", "st", "e", "s"]],
    ["status descending keeps the name order of ties", { key: "status", dir: "desc" }, [
      item({ id: "b", name: "B" }, { state: "running" }),
      item({ id: "a", name: "A" }, { state: "running" }),
      item({ id: "s", name: "S" }),
    ], ["s", "a", "b"]],
    ["empty notes last both ways", { key: "notes", dir: "desc" }, [
      item({ id: "n0", notes: "  " }), item({ id: "n1", notes: "apple" }), item({ id: "n2", notes: "pear" }),
    ], ["n2", "n1", "n0"]],
    ["tags sorted then joined", { key: "tags", dir: "asc" }, [
      item({ id: "t0" }), item({ id: "t1", tags: ["zeta", "alpha"] }), item({ id: "t2", tags: ["beta"] }),
    ], ["t1", "t2", "t0"]],
  ])("%s", (_name, sort, items, ids) => {
    expect(order(rowsOf(items), sort)).toEqual(ids);
  });

  it("sorts by status with the overlay applied", () => {
    const rows = rowsOf([item({ id: "a", name: "A" }), item({ id: "b", name: "B" })], [], new Map([["b", { kind: "starting" }]]));
    expect(order(rows, { key: "status", dir: "asc" })).toEqual(["b", "a"]);
  });

  it.each<[Sort, Sort["key"], Sort]>([
    [{ key: "name", dir: "asc" }, "name", { key: "name", dir: "desc" }],
    [{ key: "name", dir: "asc" }, "last", { key: "last", dir: "desc" }],
    [{ key: "last", dir: "desc" }, "created", { key: "created", dir: "desc" }],
    [{ key: "created", dir: "desc" }, "proxy", { key: "proxy", dir: "asc" }],
  ])("from %j, %s gives %j", (current, key, next) => {
    expect(nextSort(current, key)).toEqual(next);
  });
});

describe("columns", () => {
  const all: ColumnId[] = ["status", "proxy", "tags", "notes", "sync", "last", "created"];
  const fixed = 2.75 + 10 + 7.25 + 3.25;
  const shown = (width: number) => {
    const layout = layoutColumns({ width, chosen: all, syncOffered: true, runWidth: 7.25 });
    return layout.columns.map(({ id }) => (id === "status" && layout.statusIcon ? "status-icon" : id)).join(" ");
  };

  it("the run column fits the English labels in 7.25 rem", () => {
    expect(runColumnRem()).toBe(7.25);
    expect(runColumnRem(["Start", "Stop"])).toBe(5.5);
  });

  it.each<[number, string]>([
    [fixed + 64, "status proxy tags notes sync last created"],
    [fixed + 63.9, "status proxy tags notes sync last"],
    [fixed + 56.4, "status proxy tags notes sync"],
    [fixed + 48.9, "status proxy tags notes"],
    [fixed + 39.4, "status proxy tags"],
    [fixed + 30.4, "status proxy"],
    [fixed + 20.4, "status"],
    [fixed + 8.4, "status-icon"],
    [fixed + 2.7, ""],
  ])("at %s rem: %s", (width, columns) => {
    expect(shown(width)).toBe(columns);
  });

  it("marks the chosen columns that gave way", () => {
    const layout = layoutColumns({ width: fixed + 20.4, chosen: ["status", "proxy", "created"], syncOffered: false, runWidth: 7.25 });
    expect([...layout.noRoom]).toEqual(["created", "proxy"]);
  });

  it("hides sync without sync, and tags, notes and last opened without values once loaded", () => {
    const chosen = all;
    const loaded = layoutColumns({ width: 200, chosen, syncOffered: false, withValues: new Set(["notes"]), runWidth: 7.25 });
    expect(loaded.columns.map(({ id }) => id)).toEqual(["status", "proxy", "notes", "created"]);
    const loading = layoutColumns({ width: 200, chosen, syncOffered: false, runWidth: 7.25 });
    expect(loading.columns.map(({ id }) => id)).toEqual(["status", "proxy", "tags", "notes", "last", "created"]);
  });

  it.each<[number, number]>([
    // Wide: the name column stops at 24 rem and notes takes the rest.
    [120, 24],
    // 80 rem: 18 rem for the name.
    [80, 18],
    // Narrow: only what is left beyond the 10 rem name column.
    [fixed + 8.5 + 9 + 3, 13],
  ])("with notes at %s rem the name gets %s rem", (width, name) => {
    const layout = layoutColumns({ width, chosen: ["status", "notes"], syncOffered: false, runWidth: 7.25 });
    expect(layout.nameWidth).toBe(name);
    const total = fixed - 10 + layout.nameWidth + layout.columns.reduce((sum, column) => sum + column.width, 0);
    expect(total).toBeCloseTo(width);
  });

  it("without notes the name takes the remaining width", () => {
    expect(layoutColumns({ width: 60, chosen: ["status"], syncOffered: false, runWidth: 7.25 }).nameWidth).toBeCloseTo(60 - fixed + 10 - 8.5);
  });
});

describe("row cells", () => {
  it.each<[string[], string[], string[]]>([
    [["alpha", "beta"], ["alpha", "beta"], []],
    [["alpha", "betas"], ["alpha"], ["betas"]],
    [["ab", "cd", "ef"], ["ab", "cd"], ["ef"]],
    [["abcd", "def", "g"], ["abcd"], ["def", "g"]],
    [["averyverylongtag"], ["averyverylongtag"], []],
  ])("tags %j show %j and hide %j", (tags, shownTags, hidden) => {
    expect(tagChips(tags)).toEqual({ shown: shownTags, hidden });
  });

  it.each<[string, string[], string]>([
    ["free", [], "Shop (copy)"],
    ["copy and second copy taken", ["Shop (copy)", "Shop (copy 2)"], "Shop (copy 3)"],
    ["all of 2 to 999 taken", ["Shop (copy)", ...Array.from({ length: 998 }, (_, i) => `Shop (copy ${i + 2})`)], "Shop (copy 1767225600000)"],
  ])("copy name: %s", (_name, taken, copy) => {
    expect(copyName("Shop", new Set(taken), 1_767_225_600_000)).toBe(copy);
  });
});

describe("stored choices", () => {
  beforeEach(() => window.localStorage.clear());
  it.each<[string | null, ColumnId[]]>([
    [null, ["status", "proxy", "tags", "notes", "created"]],
    ["not json", ["status", "proxy", "tags", "notes", "created"]],
    ['{"a":1}', ["status", "proxy", "tags", "notes", "created"]],
    ['["created","bogus","last"]', ["last", "created"]],
    ["[]", []],
  ])("columns %j → %j", (raw, columns) => {
    if (raw !== null) window.localStorage.setItem(COLUMNS_KEY, raw);
    expect(readColumns()).toEqual(columns);
  });

  it.each<[string | null, Sort]>([
    [null, { key: "name", dir: "asc" }],
    ['{"key":"last","dir":"desc"}', { key: "last", dir: "desc" }],
    ['{"key":"colour","dir":"desc"}', { key: "name", dir: "asc" }],
    ['{"key":"last","dir":"up"}', { key: "name", dir: "asc" }],
  ])("sort %j → %j", (raw, sort) => {
    if (raw !== null) window.localStorage.setItem(SORT_KEY, raw);
    expect(readSort()).toEqual(sort);
  });
});
