import { describe, expect, it } from "vitest";
import { formatAgeCompact } from "../../src/i18n/format";
import type { TrashPage } from "../../src/shell/daemon_paths";
import { confirmName, mergeTrashPages, purgeText, searchTrash, sortTrash, trashRow } from "../../src/profiles/trash_rows";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const at = (ms: number) => new Date(NOW + ms).toISOString();
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const ahead = (value: number, unit: Intl.RelativeTimeFormatUnit) => new Intl.RelativeTimeFormat("en", { style: "narrow" }).format(value, unit);
const item = (id: string, fields: Record<string, unknown> = {}) => ({ id, name: id, ...fields });
const page = (ids: string[], total: number, days?: number): TrashPage =>
  ({ items: ids.map((id) => item(id)), total, ...(days === undefined ? {} : { trash_retention_days: days }) });

describe("the trash's order and search", () => {
  it("puts the soonest deletion first, ties by name with digit runs by value, an unknown time last", () => {
    const rows = [
      item("a", { name: "Shop 10", purge_at: at(HOUR) }),
      item("b", { name: "Later", purge_at: at(2 * HOUR) }),
      item("c", { name: "Unknown", purge_at: "x" }),
      item("d", { name: "Shop 2", purge_at: at(HOUR) }),
      item("e", { name: "Due", purge_at: at(-HOUR) }),
    ].map(trashRow);
    expect(sortTrash(rows).map((row) => row.name)).toEqual(["Due", "Shop 2", "Shop 10", "Later", "Unknown"]);
  });

  it.each<[string, string[]]>([
    ["  SHOP ", ["Shop 2"]],
    ["work", ["Mail"]],
    ["", ["Shop 2", "Mail", "Ads"]],
  ])("keeps the rows whose name or folder holds %j", (search, names) => {
    const rows = [item("1", { name: "Shop 2" }), item("2", { name: "Mail", group: "Work" }), item("3", { name: "Ads", group: "" })].map(trashRow);
    expect(searchTrash(rows, search).map((row) => row.name)).toEqual(names);
  });

  it("reads an item's fields, any other platform as not set", () => {
    expect(trashRow({ id: "1", name: "Shop", platform: "macos", group: null, deleted_at: "", from_cloud: "yes" })).toEqual({
      id: "1", name: "Shop", platform: "unknown", group: "", deletedAt: null, purgeAt: null, fromCloud: false,
    });
  });
});

describe("the time columns at a fixed time", () => {
  it.each<[string, string | null, string]>([
    ["passed", at(-MINUTE), "Soon"],
    ["due now", at(0), "Soon"],
    ["30 s ahead", at(30_000), ahead(1, "minute")],
    ["59 minutes ahead", at(59 * MINUTE), ahead(59, "minute")],
    ["90 minutes ahead", at(90 * MINUTE), ahead(2, "hour")],
    ["25 hours ahead", at(25 * HOUR), ahead(1, "day")],
    ["47 hours ahead", at(47 * HOUR), ahead(1, "day")],
    ["missing", null, "—"],
    ["unreadable", "x", "—"],
  ])("the time left %s", (_name, purgeAt, text) => {
    expect(purgeText(purgeAt, NOW)).toBe(text);
  });

  it("a time trashed 30 hours ago reads as one day in the numeric form", () => {
    expect(formatAgeCompact(at(-30 * HOUR), NOW)).toBe("1d ago");
  });
});

describe("merging the listing's pages", () => {
  it("keeps an id shared by two pages once; the total is the larger of the last page's and the merged count", () => {
    const merged = mergeTrashPages([page(["a", "b", "c", "d", "e"], 8, 14), page(["c", "d", "e", "f", "g"], 6)]);
    expect(merged.rows.map((row) => row.id)).toEqual(["a", "b", "c", "d", "e", "f", "g"]);
    expect([merged.total, merged.retentionDays, merged.more]).toEqual([7, 30, false]);
  });

  it.each<[string, TrashPage[], boolean]>([
    ["fewer loaded than the total", [page(["a", "b"], 4)], true],
    ["all loaded", [page(["a", "b"], 2)], false],
    ["an empty last page", [page(["a", "b"], 4), page([], 4)], false],
    ["a last page of ids already held", [page(["a", "b"], 4), page(["a", "b"], 4)], false],
  ])("asks for a next page: %s", (_name, pages, more) => {
    expect(mergeTrashPages(pages).more).toBe(more);
  });

  it("takes the retention days of the last page", () => {
    expect(mergeTrashPages([page(["a"], 2, 30), page(["b"], 2, 14)]).retentionDays).toBe(14);
  });
});

describe("a name in the confirmation", () => {
  it.each<[number, string]>([
    [60, `${"n".repeat(47)}…`],
    [48, "n".repeat(48)],
  ])("of %i characters", (length, shown) => {
    expect(confirmName("n".repeat(length))).toBe(shown);
  });
});
