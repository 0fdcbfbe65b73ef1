import { describe, expect, it } from "vitest";
import {
  acceptBatchReply, acceptPreview, countCreateRequest, countItems, previewBody, previewDetails, progressHeading, progressHelp,
  submitInBatches, type CountItem, type CountProgress, type PreviewBody,
} from "../../src/profiles/count_create";
import { newProfileValues } from "../../src/profiles/form_values";

const FOLDER = "0b6f5b7e-2a55-4c1b-9a57-2f3c1d1e0a01";
const PROXY = "6c1e2f44-8d0b-4b53-a1a4-5b2c6d7e8f90";
const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;

const request = countCreateRequest({
  ...newProfileValues("X11; Linux"), name: " Shop ", localFolderId: FOLDER, proxyId: PROXY, tags: "a, b, a", notes: " n ",
  canvas: "noise", startUrls: "https://a.example", extensions: ["/ext/one"], timezone: "Europe/Berlin",
}, "60", 2);
const SENT: PreviewBody = previewBody(request);

/** A valid reply for the body sent; a test breaks one rule of it. */
const reply = (sent: PreviewBody = SENT) => ({
  requested: sent.count,
  names: Array.from({ length: sent.count }, (_, i) => ({ row: i + 1, name: sent.name_pattern.replace("{n}", String(i + 1)), available: true })),
  local_folder: sent.local_folder_id === null ? null : { local_folder_id: `urn:uuid:${sent.local_folder_id.toUpperCase()}`, name: "Clients", metadata_version: 3 },
  tags: [...sent.tags],
  proxy: sent.proxy_id === null ? null : { proxy_id: sent.proxy_id, type: "socks5", last_check: { ok: true, country: "DE", latency_ms: 120, at: "2026-12-01T10:00:00Z" } },
  identity: { mode: "synthetic", profile_ref: null, distinct: "per_profile", fresh_identities_required: sent.count },
  allowed: true,
  errors: [] as unknown[],
  warnings: [] as unknown[],
});

describe("the request the form hands over", () => {
  it("appends \" {n}\" to a name without one and sends the split tags", () => {
    expect(SENT).toEqual({
      count: 60, name_pattern: "Shop {n}", os: "linux", local_folder_id: FOLDER, tags: ["a", "b"], proxy_id: PROXY, identity: { mode: "synthetic" },
    });
    expect(countCreateRequest({ ...newProfileValues("Windows"), name: "Q{n}x", platform: "macos" }, "2", 1)).toMatchObject({ namePattern: "Q{n}x", os: "windows" });
  });
});

describe("the preview reply", () => {
  it("is accepted as the daemon builds it, a folder id in another spelling included", () => {
    expect(acceptPreview(reply(), SENT)).toBeDefined();
    const bare = previewBody({ ...request, localFolderId: null, proxyId: "", tags: "" });
    expect(acceptPreview(reply(bare), bare)).toBeDefined();
  });

  it.each<[string, (r: ReturnType<typeof reply>) => void]>([
    ["requested 59 for 60", (r) => void (r.requested = 59)],
    ["a row number out of order", (r) => void (r.names[4]!.row = 6)],
    ["one name missing", (r) => void r.names.pop()],
    ["the folder echo different", (r) => void (r.local_folder!.local_folder_id = uuid(9))],
    ["no folder for a chosen one", (r) => void (r.local_folder = null)],
    ["a folder version of 0", (r) => void (r.local_folder!.metadata_version = 0)],
    ["the tags in another order", (r) => void r.tags.reverse()],
    ["the proxy echo different", (r) => void (r.proxy!.proxy_id = uuid(8))],
    ["a proxy of an unknown type", (r) => void (r.proxy!.type = "ftp")],
    ["a check time that is no date-time", (r) => void ((r.proxy!.last_check as { at: string }).at = "yesterday")],
    ["another identity mode", (r) => void (r.identity.mode = "captured")],
    ["fewer fresh identities than profiles", (r) => void (r.identity.fresh_identities_required = 1)],
    ["allowed true with an error", (r) => void r.errors.push({ code: "bulk.duplicate_name", field: "names", row: 2, message: "dup" })],
    ["allowed false without errors", (r) => void (r.allowed = false)],
    ["an issue code outside the five", (r) => void r.warnings.push({ code: "bulk.other", field: "names", row: null, message: "x" })],
    ["an issue field outside the three", (r) => void r.warnings.push({ code: "bulk.duplicate_name", field: "tags", row: null, message: "x" })],
    ["an issue row beyond the count", (r) => void r.warnings.push({ code: "bulk.duplicate_name", field: "names", row: 61, message: "x" })],
  ])("fails with %s", (_, breakIt) => {
    const broken = reply();
    breakIt(broken);
    expect(acceptPreview(broken, SENT)).toBeUndefined();
  });

  it("copies the details as indented JSON of the five fields", () => {
    const accepted = acceptPreview({ ...reply(), allowed: false, errors: [{ code: "auth.rate_limited", field: "names", row: null, message: "m" }] }, SENT)!;
    expect(JSON.parse(previewDetails(accepted))).toEqual({
      requested: 60, allowed: false, identity: accepted.identity, errors: accepted.errors, warnings: [],
    });
    expect(previewDetails(accepted)).toContain('\n  "requested": 60');
  });
});

describe("the items", () => {
  it("carry each previewed name, the os as platform, the identity with noise, and copies of the launch lists", () => {
    const accepted = acceptPreview(reply(), SENT)!;
    const items = countItems(request, SENT, accepted);
    expect(items.map((item) => item.name).slice(0, 3)).toEqual(["Shop 1", "Shop 2", "Shop 3"]);
    expect(items[0]).toEqual({
      name: "Shop 1", local_folder_id: FOLDER, tags: ["a", "b"], network: { proxy_id: PROXY },
      overrides: { platform: "linux", devicePixelRatio: 2, timezone: "Europe/Berlin" },
      identity: { mode: "synthetic", canvas: "noise" }, notes: "n",
      launch: { headless: false, start_urls: ["https://a.example/"], extensions: ["/ext/one"] },
    });
    expect(items[0]!.launch.start_urls).not.toBe(items[1]!.launch.start_urls);
  });
});

describe("a batch reply", () => {
  const ids = (n: number, from = 1) => Array.from({ length: n }, (_, i) => uuid(from + i));
  it.each<[string, unknown, Set<string>, string]>([
    ["24 ids for 25", { created: ids(24), errors: [] }, new Set(), "unconfirmed"],
    ["a repeated id", { created: [...ids(24), uuid(1)], errors: [] }, new Set(), "unconfirmed"],
    ["an id seen in an earlier batch", { created: ids(25), errors: [] }, new Set([uuid(7)]), "unconfirmed"],
    ["an error row 26", { created: ids(24), errors: [{ row: 26, message: "x" }] }, new Set(), "unconfirmed"],
    ["two errors on one row", { created: ids(23), errors: [{ row: 2, message: "x" }, { row: 2, message: "y" }] }, new Set(), "unconfirmed"],
    ["a field beside created and errors", { created: ids(25), errors: [], total: 25 }, new Set(), "unconfirmed"],
    ["no errors field", { created: ids(25) }, new Set(), "unconfirmed"],
    ["an id that is no UUID", { created: [...ids(24), "p-25"], errors: [] }, new Set(), "unconfirmed"],
    ["25 prefixed ids", { created: ids(25).map((id) => `urn:uuid:${id}`), errors: [] }, new Set(), "answered"],
    ["24 ids and an error", { created: ids(24), errors: [{ row: 3, message: "x" }] }, new Set(), "answered"],
  ])("with %s is %s", (_, answer, seen, kind) => {
    expect(acceptBatchReply(answer, 25, seen).kind).toBe(kind);
  });
});

const items = (n: number): CountItem[] => countItems(request, previewBody({ ...request, count: String(n) }), acceptPreview(reply(previewBody({ ...request, count: String(n) })), previewBody({ ...request, count: String(n) }))!);

/** A daemon stand-in that creates what it is sent, numbering the ids on. */
function daemon(answer?: (batch: CountItem[], index: number, ids: string[]) => unknown) {
  const sent: number[] = [];
  let next = 1;
  const send = async (batch: CountItem[]) => {
    sent.push(batch.length);
    const created = batch.map(() => uuid(next++));
    return answer ? answer(batch, sent.length - 1, created) : { created, errors: [] };
  };
  return { sent, send };
}

const run = (list: CountItem[], send: (batch: CountItem[]) => Promise<unknown>, extra: { cancelled?: () => boolean; current?: () => boolean } = {}) => {
  const reports: CountProgress[] = [];
  return submitInBatches(list, {
    send, cancelled: extra.cancelled ?? (() => false), current: extra.current ?? (() => true), report: (p) => reports.push(p),
  }).then((result) => ({ ...result, reports }));
};

describe("submitting in batches", () => {
  it("sends 60 as batches of 25, 25 and 10, one after another, and settles as done", async () => {
    const stand = daemon();
    const { progress, rows, reports } = await run(items(60), stand.send);
    expect(stand.sent).toEqual([25, 25, 10]);
    expect(progress).toMatchObject({ requested: 60, attempted: 60, succeeded: 60, remaining: 0, pending: 0, unconfirmed: 0 });
    expect(rows.map((row) => row.id)).toEqual(Array.from({ length: 60 }, (_, i) => uuid(i + 1)));
    expect(reports[0]).toMatchObject({ attempted: 25, remaining: 35, pending: 25 });
    expect(progressHeading(progress)).toBe("complete");
  });

  it("marks a batch answered with 24 ids unconfirmed and sends nothing more", async () => {
    const stand = daemon((_, index, created) => ({ created: index === 0 ? created.slice(1) : created, errors: [] }));
    const { progress, rows } = await run(items(60), stand.send);
    expect(stand.sent).toEqual([25]);
    expect(rows.slice(0, 25).every((row) => row.status === "unconfirmed")).toBe(true);
    expect(rows.slice(25).every((row) => row.status === "not_submitted")).toBe(true);
    expect(progress).toMatchObject({ unconfirmed: 25, remaining: 35 });
    expect([progressHeading(progress), progressHelp(progress)]).toEqual(["title_review", "unconfirmed_help"]);
  });

  it("takes a failed request as unconfirmed too", async () => {
    const { rows } = await run(items(30), async () => { throw new Error("connection reset"); });
    expect(rows.map((row) => row.status)).toEqual([...Array(25).fill("unconfirmed"), ...Array(5).fill("not_submitted")]);
  });

  it("fails the row an error names and gives the created ids in order to the others", async () => {
    const stand = daemon((_, __, created) => ({ created: created.slice(0, 24), errors: [{ row: 3, message: "already exists" }] }));
    const { rows, progress } = await run(items(25), stand.send);
    expect(rows[2]).toMatchObject({ status: "failed", message: "already exists" });
    expect(rows.filter((row) => row.status === "succeeded").map((row) => row.id)).toEqual(Array.from({ length: 24 }, (_, i) => uuid(i + 1)));
    expect(rows[3]!.id).toBe(uuid(3));
    expect(progress).toMatchObject({ succeeded: 24, failed: 1 });
  });

  it("stops before the next batch when cancelled or no longer current", async () => {
    for (const stop of ["cancelled", "current"] as const) {
      const stand = daemon();
      let calls = 0;
      const check = () => (stop === "cancelled" ? calls++ >= 1 : calls++ < 1);
      const { progress } = await run(items(60), stand.send, stop === "cancelled" ? { cancelled: check } : { current: check });
      expect(stand.sent).toEqual([25]);
      expect(progress).toMatchObject({ cancelled: true, succeeded: 25, remaining: 35 });
      expect(progressHeading(progress)).toBe("cancelled");
    }
  });

  it("refuses fewer than 1 or more than 1000 items", async () => {
    await expect(run([], daemon().send)).rejects.toThrow("bulk count out of bounds");
    await expect(run(Array(1001).fill(items(1)[0]), daemon().send)).rejects.toThrow("bulk count out of bounds");
  });
});
