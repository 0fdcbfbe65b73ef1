import { describe, expect, it } from "vitest";
import {
  addExtension, addFailureText, libraryEntry, libraryOrder, removeExtension, searchLibrary, userName, type LibraryExtension,
} from "../../src/engines/extension_library";
import { VornApiError } from "../../src/shell/api_error";
import { extensionsKey, profileKey, profilesInventoryKey } from "../../src/shell/inventory";
import { scriptedDaemon } from "./scripted_daemon";

const entry = (id: string, name: string, fields: Partial<LibraryExtension> = {}) =>
  libraryEntry({ id, name, version: "1.0.0", description: "", path: `/ext/${id}`, size_bytes: 1, added_at: "", used_by: [], ...fields });

describe("the library's order and search", () => {
  const library = [
    entry("e3", "Zoom"), entry("e2", "éclair", { description: "Fast PAGES" }), entry("e1", "Eclair", { version: "2.10.4" }),
    entry("e0", "adblock"), entry("wallet-7", "Wallet"),
  ];

  it("orders by name ignoring case and accents, then by id", () => {
    expect(libraryOrder(library).map((e) => e.id)).toEqual(["e0", "e1", "e2", "wallet-7", "e3"]);
  });

  it.each([
    ["an empty query", "  ", ["e3", "e2", "e1", "e0", "wallet-7"]],
    ["a name in another case, trimmed", "  ZOO ", ["e3"]],
    ["a description", "pages", ["e2"]],
    ["a version", "2.10", ["e1"]],
    ["an id", "LET-7", ["wallet-7"]],
    ["nothing", "reader", []],
  ])("finds %s", (_what, query, ids) => {
    expect(searchLibrary(library, query).map((e) => e.id)).toEqual(ids);
  });

  it("names a record without a name by its id, and a profile missing from the inventory by its id's start", () => {
    expect(libraryEntry({ id: "abc" }).name).toBe("abc");
    expect(userName("0123456789abcdef", new Map())).toBe("01234567…");
    expect(userName("p1", new Map([["p1", "Shop"]]))).toBe("Shop");
  });
});

describe("the failure texts of an add", () => {
  it.each([
    ["the daemon's reason, one trailing full stop removed", new VornApiError(422, "extension.invalid", "manifest missing.."),
      "Not a valid extension: manifest missing.."],
    ["a reason without a full stop", new VornApiError(422, "extension.invalid", "no manifest.json"), "Not a valid extension: no manifest.json."],
    ["a refusal without a reason", new VornApiError(422, "extension.invalid", "extension.invalid"), "This isn't a valid browser extension."],
    ["another failure", new VornApiError(500, "internal", "boom"), "Something went wrong in Vorn. Try again."],
  ])("%s", (_what, error, text) => {
    expect(addFailureText(error)).toBe(text);
  });
});

describe("the library's requests and caches", () => {
  it("lets an added record replace its entry or join the list, and reads the list again", async () => {
    const { cache, client, sent } = scriptedDaemon((req) => ({ status: 200, body: { id: req.body && (req.body as { path: string }).path === "/a" ? "a" : "b", name: "New", existing: false } }));
    cache.setQueryData(extensionsKey, [entry("a", "Old")]);
    await addExtension(cache, client, "/a");
    expect(cache.getQueryData<LibraryExtension[]>(extensionsKey)?.map((e) => [e.id, e.name])).toEqual([["a", "New"]]);
    const added = await addExtension(cache, client, "/b");
    expect(added.existing).toBe(false);
    expect(cache.getQueryData<LibraryExtension[]>(extensionsKey)?.map((e) => e.id)).toEqual(["a", "b"]);
    expect(cache.getQueryState(extensionsKey)?.isInvalidated).toBe(true);
    expect(sent.map((r) => [r.method, r.path, r.body])).toEqual([["POST", "/v1/extensions", { path: "/a" }], ["POST", "/v1/extensions", { path: "/b" }]]);
  });

  it.each([
    ["unforced", false, [], undefined],
    ["forced", true, ["p1"], [["force", "true"]]],
  ])("removes %s: the entry leaves the list, and the profiles it left are read again", async (_what, force, updated, query) => {
    const { cache, client, sent } = scriptedDaemon(() => ({ status: 200, body: { id: "a", updated_profiles: updated } }));
    cache.setQueryData(extensionsKey, [entry("a", "A"), entry("b", "B")]);
    cache.setQueryData(profilesInventoryKey("s"), { items: [] });
    cache.setQueryData(profileKey("s", "p1"), {});
    expect(await removeExtension({ cache, client, scope: "s" }, "a", force)).toEqual(updated);
    expect(sent.map((r) => [r.method, r.path, r.query])).toEqual([["DELETE", "/v1/extensions/a", query]]);
    expect(cache.getQueryData<LibraryExtension[]>(extensionsKey)?.map((e) => e.id)).toEqual(["b"]);
    expect(cache.getQueryState(profilesInventoryKey("s"))?.isInvalidated).toBe(force);
    expect(cache.getQueryState(profileKey("s", "p1"))?.isInvalidated).toBe(force);
  });
});
