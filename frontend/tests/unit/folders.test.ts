import { describe, expect, it } from "vitest";
import {
  confirmsDeletion, deletionFailure, folderErrorText, folderLabels, folderPage, folderRecord, keptFolderFilter, moveOutcome,
  moveTargets, moveToFolder, readFolders, validFolderName, FolderDeletionUnconfirmedError, type FolderListing, type MoveTarget,
} from "../../src/profiles/folders";
import { importedGroups, NO_MATCHING_FOLDER } from "../../src/profiles/folder_list";
import { nextTagChoice, tagsPatch, tagStates, type TagChoice, type TagState } from "../../src/profiles/tags";
import { InventoryReadError, VornApiError } from "../../src/shell/api_error";
import type { ApiRequest } from "../../src/shell/daemon_client";
import { accountScopedRetry } from "../../src/shell/retry_rules";
import { scriptedDaemon, type Reply } from "./scripted_daemon";

const ID_A = "0f8fad5b-d9cb-469f-a165-70867728950e";
const ID_B = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

const record = (overrides: Record<string, unknown> = {}) => ({
  schema: "vorn-local-folder/v1",
  local_folder_id: ID_A,
  name: "Clients",
  metadata_version: 1,
  live_profile_count: 2,
  trashed_profile_count: 0,
  created_at: "2024-01-01T10:00:00Z",
  updated_at: "2024-01-01T10:00:00.250+02:00",
  ...overrides,
});

describe("a folder record", () => {
  it("is accepted with exactly its keys and values", () => {
    expect(folderRecord(record())).toEqual({
      id: ID_A, name: "Clients", metadataVersion: 1, liveCount: 2, trashedCount: 0,
      createdAt: "2024-01-01T10:00:00Z", updatedAt: "2024-01-01T10:00:00.250+02:00",
    });
    expect(folderRecord(record({ created_at: "2024-02-29t23:59:59z", name: "😀".repeat(120) }))).toBeDefined();
  });

  it.each<[string, Record<string, unknown>]>([
    ["another schema", { schema: "vorn-local-folder/v2" }],
    ["an upper-case id", { local_folder_id: ID_A.toUpperCase() }],
    ["an id of version 1", { local_folder_id: "0f8fad5b-d9cb-169f-a165-70867728950e" }],
    ["an id whose variant is not 8, 9, a or b", { local_folder_id: "0f8fad5b-d9cb-469f-c165-70867728950e" }],
    ["an empty name", { name: "" }],
    ["a name of 121 code points made of emoji", { name: "😀".repeat(121) }],
    ["metadata_version 0", { metadata_version: 0 }],
    ["an unsafe metadata_version", { metadata_version: 2 ** 53 }],
    ["a count of -1", { live_profile_count: -1 }],
    ["a fractional count", { trashed_profile_count: 1.5 }],
    ["a time with a blank for the T", { created_at: "2024-01-01 10:00:00" }],
    ["a time of the form that does not parse", { created_at: "2024-13-01T10:00:00Z" }],
    ["30 February", { updated_at: "2023-02-30T10:00:00Z" }],
    ["a time without a zone", { updated_at: "2024-01-01T10:00:00" }],
    ["an extra key", { colour: "red" }],
  ])("is refused with %s", (_name, overrides) => {
    expect(folderRecord(record(overrides))).toBeUndefined();
  });

  it("is refused with a key missing", () => {
    const { name: _name, ...missing } = record();
    expect(folderRecord(missing)).toBeUndefined();
  });

  it.each<[string, unknown]>([
    ["an extra key", { items: [], no_folder: { local_folder_id: null, name: null, live_profile_count: 0, trashed_profile_count: 0 }, total: 0, more: 1 }],
    ["a no_folder with a name", { items: [], no_folder: { local_folder_id: null, name: "x", live_profile_count: 0, trashed_profile_count: 0 }, total: 0 }],
    ["a negative total", { items: [], no_folder: { local_folder_id: null, name: null, live_profile_count: 0, trashed_profile_count: 0 }, total: -1 }],
    ["a malformed item", { items: [record({ metadata_version: 0 })], no_folder: { local_folder_id: null, name: null, live_profile_count: 0, trashed_profile_count: 0 }, total: 1 }],
  ])("listing page is refused with %s", (_name, page) => {
    expect(folderPage(page)).toBeUndefined();
  });
});

describe("folder labels", () => {
  it.each<[string, Array<{ id: string; name: string }>, string[]]>([
    ["distinct names", [{ id: ID_A, name: "Clients" }, { id: ID_B, name: "Work" }], ["Clients", "Work"]],
    ["two named Clients", [{ id: ID_A, name: "Clients" }, { id: ID_B, name: "Clients" }], ["Clients · 0f8fad5b", "Clients · 7c9e6679"]],
    ["one named No folder", [{ id: ID_A, name: "No folder" }], ["No folder · 0f8fad5b"]],
    ["one named All profiles", [{ id: ID_B, name: "All profiles" }], ["All profiles · 7c9e6679"]],
    ["two Clients sharing 8 id characters",
      [{ id: ID_A, name: "Clients" }, { id: "0f8fad5b-0000-4000-8000-000000000000", name: "Clients" }, { id: ID_B, name: "Clients" }],
      [`Clients · ${ID_A}`, "Clients · 0f8fad5b-0000-4000-8000-000000000000", "Clients · 7c9e6679"]],
  ])("%s", (_name, folders, labels) => {
    expect([...folderLabels(folders).values()]).toEqual(labels);
  });

  it("a folder filter falls back to all once its folder is gone", () => {
    const listing = { folders: [folderRecord(record())!], noFolder: { liveCount: 0, trashedCount: 0 }, total: 1 } as FolderListing;
    expect(keptFolderFilter(`folder:${ID_A}`, listing)).toBe(`folder:${ID_A}`);
    expect(keptFolderFilter(`folder:${ID_B}`, listing)).toBe("all");
    expect(keptFolderFilter("ungrouped", listing)).toBe("ungrouped");
  });
});

const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const NONE = { local_folder_id: null, name: null, live_profile_count: 3, trashed_profile_count: 1 };

/** A listing of `count` folders served in pages as the daemon would; `tamper`
 *  changes one answer, by the number of the read (from 1). */
function pagedListing(count: number, tamper: (page: Record<string, unknown>, read: number) => Record<string, unknown> = (p) => p) {
  const reads: Array<[number, number]> = [];
  const folders = Array.from({ length: count }, (_, i) => record({ local_folder_id: uuid(i), name: `F ${i}` }));
  const read = async (offset: number, limit: number) => {
    reads.push([offset, limit]);
    return tamper({ items: folders.slice(offset, offset + limit), no_folder: NONE, total: count }, reads.length);
  };
  return { read, reads };
}

describe("reading the folders", () => {
  it("reads one page once", async () => {
    const { read, reads } = pagedListing(3);
    const listing = await readFolders(read);
    expect(reads).toEqual([[0, 1000]]);
    expect(listing.folders.map((f) => f.name)).toEqual(["F 0", "F 1", "F 2"]);
    expect([listing.total, listing.noFolder]).toEqual([3, { liveCount: 3, trashedCount: 1 }]);
  });

  it("reads two pages twice", async () => {
    const { read, reads } = pagedListing(1500);
    const listing = await readFolders(read);
    expect(reads).toEqual([[0, 1000], [1000, 1000], [0, 1000], [1000, 1000]]);
    expect(listing.folders).toHaveLength(1500);
  });

  it.each<[string, (page: Record<string, unknown>, read: number) => Record<string, unknown>, boolean]>([
    ["a second page with another total", (p, n) => (n === 2 ? { ...p, total: 1501 } : p), true],
    ["a second page with another no-folder count", (p, n) => (n === 2 ? { ...p, no_folder: { ...NONE, live_profile_count: 4 } } : p), true],
    ["a second read that differs", (p, n) => (n === 4 ? { ...p, items: [record({ local_folder_id: uuid(1000), name: "renamed" }), ...(p.items as unknown[]).slice(1)] } : p), true],
    ["a repeated id", (p, n) => (n === 2 ? { ...p, items: [record({ local_folder_id: uuid(0), name: "F 0" }), ...(p.items as unknown[]).slice(1)] } : p), true],
    ["a malformed item", (p, n) => (n === 2 ? { ...p, items: [record({ local_folder_id: "x" })] } : p), false],
    ["an empty page before the total", (p, n) => (n === 2 ? { ...p, items: [] } : p), false],
  ])("fails with %s, never merged", async (_name, tamper, transient) => {
    const { read } = pagedListing(1500, tamper);
    const failure = await readFolders(read).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(InventoryReadError);
    expect((failure as InventoryReadError).transient).toBe(transient);
    // The account-scoped rule reads a changed listing again, an invalid one not.
    expect(accountScopedRetry.retry(0, failure)).toBe(transient);
  });

  it("fails when the scope changed under the read", async () => {
    const { read } = pagedListing(3);
    await expect(readFolders(read, () => false)).rejects.toBeInstanceOf(InventoryReadError);
  });

  it("fails when more than 100 pages would be needed", async () => {
    const { read, reads } = pagedListing(0, (p) => ({ ...p, total: 100_001 }));
    await expect(readFolders(read)).rejects.toBeInstanceOf(InventoryReadError);
    expect(reads).toHaveLength(1);
  });
});

describe("folder failures", () => {
  it.each<[string, unknown, string]>([
    ["not found", new VornApiError(404, "folder.not_found", "x"), "Folder unavailable or no longer exists. Refresh the folders and choose again."],
    ["name taken", new VornApiError(409, "folder.name_taken", "x"), "A visible folder already has that exact name. Choose another name."],
    ["conflict", new VornApiError(409, "folder.conflict", "x"), "The folder or profile changed. Refresh and review it before trying again."],
    ["an unconfirmed deletion", new FolderDeletionUnconfirmedError(), "Couldn't confirm the deletion. Refresh and check the folder list before trying again."],
  ])("%s is worded for folders", (_name, error, text) => {
    expect(folderErrorText(error)).toBe(text);
  });

  it.each<[string, unknown, boolean]>([
    ["unconfirmed", new FolderDeletionUnconfirmedError(), true],
    ["a transport failure", new TypeError("failed to fetch"), true],
    ["a 500", new VornApiError(500, "internal", "boom"), true],
    ["a 409", new VornApiError(409, "folder.conflict", "x"), false],
  ])("a deletion that failed %s blocks confirming again: %s", (_name, error, blocked) => {
    expect(deletionFailure(error).blocked).toBe(blocked);
    if (blocked) expect(deletionFailure(error).text).toBe("Couldn't confirm the deletion. Refresh and check the folder list before trying again.");
  });

  it("a deletion is confirmed only by exactly its record", () => {
    const reply = { local_folder_id: ID_A, moved_to_local_folder_id: null, moved_live: 2, moved_trashed: 0 };
    expect(confirmsDeletion(reply, ID_A)).toBe(true);
    expect(confirmsDeletion(reply, ID_B)).toBe(false);
    const { moved_live: _live, ...without } = reply;
    expect(confirmsDeletion(without, ID_A)).toBe(false);
    expect(confirmsDeletion({ ...reply, extra: 1 }, ID_A)).toBe(false);
    expect(confirmsDeletion(undefined, ID_A)).toBe(false);
  });

  it.each<[string, boolean]>([
    ["Clients", true], ["  a  ", true], ["   ", false], ["", false],
    ["😀".repeat(120), true], ["😀".repeat(121), false], [`${"a".repeat(60)}   \t ${"b".repeat(59)}`, true],
  ])("the name %j is valid: %s", (name, valid) => {
    expect(validFolderName(name)).toBe(valid);
  });
});

const daemon = scriptedDaemon;

const targets: MoveTarget[] = ["p1", "p2", "p3"].map((id, i) => ({ id, name: `Profile ${i + 1}`, updatedAt: `2024-01-0${i + 1}T00:00:00Z` }));
const moved = (req: ApiRequest): Reply => ({
  status: 200,
  body: { profile_id: req.path.split("/")[3], local_folder_id: (req.body as { local_folder_id: string | null }).local_folder_id },
});
const counts = (r: Awaited<ReturnType<typeof moveToFolder>>) => [r.confirmed.length, r.failed.length, r.unconfirmed.length, r.notAttempted.length];

describe("moving profiles to a folder", () => {
  it("stops at a timed-out request: 1 moved, 0 failed, 1 unconfirmed, 1 not attempted", async () => {
    const d = daemon((req, n) => (n === 2 ? { reject: "daemon request timed out" } : moved(req)));
    const progress: string[] = [];
    const result = await moveToFolder(d.client, targets, ID_A, { current: () => true, onProgress: (done, total) => progress.push(`${done}/${total}`) });
    expect(counts(result)).toEqual([1, 0, 1, 1]);
    expect(result.notAttempted).toEqual(["p3"]);
    expect(d.sent.map((req) => `${req.method} ${req.path}`)).toEqual(["PUT /v1/profiles/p1/local-folder", "PUT /v1/profiles/p2/local-folder"]);
    expect(d.sent[0]!.body).toEqual({ local_folder_id: ID_A, expected_profile_updated_at: "2024-01-01T00:00:00Z" });
    expect(progress).toEqual(["1/3", "2/3"]);
    expect(moveOutcome(result, "Clients", false)).toEqual({
      summary: "1 moved, 0 failed, 1 unconfirmed, 1 not attempted", failures: "", more: 0, uncertain: true,
    });
  });

  it("records a refused move and goes on with the next", async () => {
    const d = daemon((req, n) => (n === 2 ? { status: 409, body: { error: "folder.conflict", message: "stale" } } : moved(req)));
    const result = await moveToFolder(d.client, targets, null, { current: () => true });
    expect(counts(result)).toEqual([2, 1, 0, 0]);
    expect(result.failed).toEqual([{ id: "p2", name: "Profile 2", message: "The folder or profile changed. Refresh and review it before trying again." }]);
    expect(d.sent).toHaveLength(3);
    expect(moveOutcome(result, "No folder", false)).toMatchObject({
      summary: "2 moved, 1 failed, 0 unconfirmed, 0 not attempted",
      failures: "Profile 2: The folder or profile changed. Refresh and review it before trying again.", uncertain: false,
    });
  });

  it.each<[string, Reply]>([
    ["another profile id", { status: 200, body: { profile_id: "p9", local_folder_id: ID_A } }],
    ["another folder", { status: 200, body: { profile_id: "p1", local_folder_id: ID_B } }],
    ["a 500", { status: 500, body: { error: "internal", message: "boom" } }],
  ])("counts a reply with %s as unconfirmed and stops", async (_name, reply) => {
    const d = daemon(() => reply);
    const result = await moveToFolder(d.client, targets, ID_A, { current: () => true });
    expect(counts(result)).toEqual([0, 0, 1, 2]);
    expect(d.sent).toHaveLength(1);
  });

  it("sends nothing more once cancelled or the scope changed", async () => {
    const controller = new AbortController();
    const d = daemon((req) => {
      controller.abort();
      return moved(req);
    });
    const cancelled = await moveToFolder(d.client, targets, ID_A, { current: () => true, signal: controller.signal });
    expect(d.sent).toHaveLength(1);
    expect(cancelled.notAttempted).toEqual(["p2", "p3"]);
    const none = await moveToFolder(daemon(moved).client, targets, ID_A, { current: () => false });
    expect(counts(none)).toEqual([0, 0, 0, 3]);
  });

  it("skips the confirmed profiles when the same folder is chosen again", async () => {
    const d = daemon((req, n) => (n === 2 ? { reject: "daemon request timed out" } : moved(req)));
    const first = await moveToFolder(d.client, targets, ID_A, { current: () => true });
    const last = { folderId: ID_A, result: first };
    expect(moveTargets(targets, ID_A, last).map((target) => target.id)).toEqual(["p2", "p3"]);
    expect(moveTargets(targets, ID_B, last)).toHaveLength(3);
    const again = daemon(moved);
    const second = await moveToFolder(again.client, moveTargets(targets, ID_A, last), ID_A, { current: () => true });
    expect(again.sent.map((req) => req.path)).toEqual(["/v1/profiles/p2/local-folder", "/v1/profiles/p3/local-folder"]);
    expect(moveOutcome(second, "Clients", false)).toEqual({ toast: "2 profiles moved to Clients." });
  });

  it("names the first 3 failures and counts the rest", () => {
    const failed = Array.from({ length: 5 }, (_, i) => ({ id: `p${i}`, name: `P${i}`, message: "Gone." }));
    expect(moveOutcome({ confirmed: [], failed, unconfirmed: [], notAttempted: [] }, "X", false))
      .toEqual({ summary: "0 moved, 5 failed, 0 unconfirmed, 0 not attempted", failures: "P0: Gone.. P1: Gone.. P2: Gone.", more: 2, uncertain: false });
    expect(moveOutcome({ confirmed: ["a"], failed: [], unconfirmed: [], notAttempted: [] }, "X", false)).toEqual({ toast: "1 profile moved to X." });
  });
});

describe("the tags popover's choices", () => {
  const walk = (state: TagState, clicks: number) => {
    const seen: Array<TagChoice | undefined> = [undefined];
    for (let i = 0; i < clicks; i += 1) seen.push(nextTagChoice(state, seen.at(-1)));
    return seen.map((choice) => choice ?? "—");
  };

  it.each<[TagState, string[]]>([
    ["some", ["—", "checked", "unchecked", "—"]],
    ["all", ["—", "unchecked", "checked"]],
    ["none", ["—", "checked", "unchecked", "checked"]],
  ])("a tag on %s of the targets turns %j", (state, path) => {
    expect(walk(state, path.length - 1)).toEqual(path);
  });

  const targetsTags = [{ tags: ["vip", "eu"] }, { tags: ["eu"] }];
  const states = tagStates(targetsTags, ["eu", "vip", "old"]);

  it("reads each tag's state over the targets", () => {
    expect(Object.fromEntries(states)).toEqual({ eu: "all", vip: "some", old: "none" });
  });

  it.each<[string, Array<[string, TagChoice]>, string[], unknown]>([
    ["adding a tag some carry", [["vip", "checked"]], [], { tags_add: ["vip"] }],
    ["removing a tag all carry", [["eu", "unchecked"]], [], { tags_remove: ["eu"] }],
    ["both, and a new tag", [["vip", "unchecked"], ["old", "checked"]], ["new"], { tags_add: ["old", "new"], tags_remove: ["vip"] }],
    ["choices that change nothing", [["eu", "checked"], ["old", "unchecked"]], [], undefined],
    ["a new tag past 40 characters", [], ["x".repeat(41)], undefined],
  ])("%s", (_name, choices, added, patch) => {
    expect(tagsPatch(states, new Map(choices), added)).toEqual(patch);
  });
});

describe("the folders of an import", () => {
  const listing = (names: string[]): FolderListing => ({
    folders: names.map((name, i) => folderRecord(record({ local_folder_id: uuid(i), name }))!),
    noFolder: { liveCount: 0, trashedCount: 0 }, total: names.length,
  });

  it.each<[string, () => Promise<FolderListing>, string[], unknown]>([
    ["every folder of exactly that name", async () => listing(["Imported", "imported", "Imported"]), [uuid(0), uuid(2)], undefined],
    ["the marker when none has it", async () => listing(["Other"]), [NO_MATCHING_FOLDER],
      { text: "No matching folder was found for the import. Refresh and choose a folder.", kind: "info" }],
    ["no groups when the read fails", () => Promise.reject(new InventoryReadError(new Error("x"))), [],
      { text: "Profiles were imported, but their folder couldn't be checked. Refresh before filtering by folder.", kind: "error" }],
  ])("filters by %s", async (_name, read, groups, notice) => {
    const outcome = await importedGroups(read, "Imported");
    expect([...outcome.groups]).toEqual(groups);
    expect(outcome.notice).toEqual(notice);
  });
});
