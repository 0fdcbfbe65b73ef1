// The Trash screen of the built page against a connected host, at a fixed time: the
// order and time columns, the sidebar's count, restores one by one and in bulk,
// permanent deletion, emptying, paging and search, the empty and offline states;
// screenshots.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { InventoryModel, connectedHost, holdFirst, openPage, sharedBrowser, trashedItem, until } from "./support.mjs";

const browser = sharedBrowser();
const ARTIFACTS = process.env.VORN_ARTIFACTS_DIR;
const NOW = Date.parse("2026-03-10T12:00:00Z");
const at = (ms) => new Date(NOW + ms).toISOString();
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const SHOP = "3f2a9c1e-8b3a-4d4f-8e2b-6a7f8e9d0c1b";
const ADS2 = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
const ADS10 = "0c1d2e3f-4a5b-4c6d-8e7f-8a9b0c1d2e3f";
const idOf = (i) => `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;

/** Shop goes first (90 minutes left, from the cloud), then Ads 2 and Ads 10 (a day). */
const three = () => [
  trashedItem(ADS10, "Ads 10", { platform: "linux", group: "", deleted_at: at(-2 * MINUTE), purge_at: at(25 * HOUR) }),
  trashedItem(SHOP, "Shop", { platform: "windows", group: "Work", deleted_at: at(-30 * HOUR), purge_at: at(90 * MINUTE), from_cloud: true }),
  trashedItem(ADS2, "Ads 2", { group: "Ads", deleted_at: at(-3 * HOUR), purge_at: at(25 * HOUR) }),
];
const many = (count) => Array.from({ length: count }, (_, i) =>
  trashedItem(idOf(i), `P ${String(i).padStart(4, "0")}`, { deleted_at: at(-HOUR), purge_at: at(24 * HOUR) }));

async function trashPage({ trash = three(), retentionDays, trashPageOverlap, routes = () => ({}), commands = () => ({}) } = {}) {
  const model = new InventoryModel({ trash, retentionDays, trashPageOverlap });
  const { host, daemon } = connectedHost({ model, routes: routes(model) });
  // `commands` gets the connected host's own daemon status to fall back on.
  const running = host.commands.daemon_status;
  Object.assign(host.commands, commands(running));
  const opened = await openPage(browser.session, "program", host, { viewport: { width: 1440, height: 900 }, timezoneId: "UTC" }, {
    path: "/index.html#/trash",
    beforeLoad: (page) => page.clock.setFixedTime(NOW),
  });
  const { page } = opened;
  const sent = (method, path) => daemon.requests.filter((r) => r.method === method && r.path === path);
  const listReads = () => sent("GET", "/v1/trash").map((r) => new Map(r.query)).filter((q) => q.get("limit") === "1000")
    .map((q) => Number(q.get("offset")));
  const toasts = () => page.$$eval(".toast-message", (els) => els.map((el) => el.textContent));
  const names = () => page.$$eval(".trash-table tbody tr[data-id] .col-name", (els) => els.map((el) => el.textContent));
  const rowCount = () => page.locator(".trash-table tbody tr[data-id]").count();
  const footer = () => page.locator(".profiles-footer span").first().textContent().catch(() => null);
  const bar = page.getByRole("toolbar", { name: "Bulk actions" });
  /** The page's own relative form of an amount ahead, in its narrow style. */
  const ahead = (value, unit) => page.evaluate(([v, u]) => new Intl.RelativeTimeFormat("en", { style: "narrow" }).format(v, u), [value, unit]);
  return { ...opened, host, daemon, model, sent, listReads, toasts, names, rowCount, footer, bar, ahead };
}

const cells = (page, id) => page.$eval(`tr[data-id="${id}"]`, (tr) => ({
  folder: tr.querySelector(".col-folder").textContent,
  os: tr.querySelector(".os-icon").getAttribute("title"),
  trashed: tr.querySelector(".col-deleted").textContent,
  trashedTitle: tr.querySelector(".col-deleted").getAttribute("title"),
  left: tr.querySelector(".col-purges").textContent,
  leftTitle: tr.querySelector(".col-purges").getAttribute("title"),
}));

describe("the trash screen in chromium", () => {
  it("lists the trash by automatic deletion with its time columns, and counts it in the sidebar", async () => {
    const p = await trashPage();
    const { page, violations, close } = p;
    await until(async () => (await p.rowCount()) === 3, "the rows");
    assert.deepEqual(await p.names(), ["Shop", "Ads 2", "Ads 10"]);
    await until(async () => (await page.locator(".nav-badge .sr-only").textContent().catch(() => null)) === "3 in trash", "the count");
    assert.equal(await page.locator(".nav-badge [aria-hidden=true]").textContent(), "3");
    // Thirty hours ago is one day in the numeric form; 90 minutes ahead are 2 hours.
    assert.deepEqual(await cells(page, SHOP), {
      folder: "Work", os: "Windows", trashed: "1d ago", trashedTitle: "Mar 9, 2026",
      left: await p.ahead(2, "hour"), leftTitle: "Deleted automatically on Mar 10, 2026",
    });
    const ads = await cells(page, ADS2);
    assert.deepEqual([ads.os, ads.left], ["Operating system not set", await p.ahead(1, "day")]);
    assert.deepEqual(await page.$eval(`tr[data-id="${ADS10}"] .col-folder [role=img]`, (el) => el.getAttribute("aria-label")), "No value");
    assert.deepEqual(p.listReads(), [0]);
    assert.deepEqual(violations, []);
    await close();
  });

  it("restores a row from the cloud with both toasts, and three with one refused as a warning", async () => {
    const p = await trashPage({
      trash: [...three(), trashedItem(idOf(7), "Mail", { purge_at: at(48 * HOUR) })],
      routes: (model) => ({
        "POST /v1/trash/bulk-restore": ({ body }) => model.results(body.ids, (id) => id !== ADS10 && model.move(id, "trash", "profiles")),
      }),
    });
    const { page, bar, sent, toasts, close } = p;
    await until(async () => (await p.rowCount()) === 4, "the rows");
    await page.getByRole("button", { name: "Restore Shop" }).click();
    await until(async () => (await toasts()).includes("Shop restored."), "the restore toast");
    assert.ok((await toasts()).includes("Restored on this PC. Choose Move to cloud to sync it again."));
    assert.deepEqual(sent("POST", `/v1/profiles/${SHOP}/restore`).map((r) => r.body), [{}]);
    await until(async () => (await p.rowCount()) === 3, "the row gone from the trash");

    await page.getByRole("checkbox", { name: "Select all deleted profiles" }).check();
    await until(async () => (await bar.locator(".selection-count").textContent().catch(() => null)) === "3 selected", "the selection");
    await bar.getByRole("button", { name: "Restore" }).click();
    await until(async () => (await toasts()).includes("2 restored. 1 couldn't be restored."), "the partial outcome");
    assert.equal(await page.locator(".toast", { hasText: "2 restored." }).getAttribute("class").then((c) => /warn/.test(c)), true);
    assert.deepEqual(sent("POST", "/v1/trash/bulk-restore").map((r) => r.body.ids.length), [3]);
    await until(async () => (await bar.count()) === 0, "the selection cleared");
    await until(async () => JSON.stringify(await p.names()) === JSON.stringify(["Ads 10"]), "the refused row left");
    await close();
  });

  it("deletes one row permanently from its menu after asking", async () => {
    const p = await trashPage();
    const { page, sent, toasts, close } = p;
    await until(async () => (await p.rowCount()) === 3, "the rows");
    await page.getByRole("button", { name: "More actions for Shop" }).click();
    await page.getByRole("menuitem", { name: "Delete permanently" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Delete 1 profile permanently?" });
    assert.equal(await dialog.locator(".confirm-body").textContent(), "Shop, its identity and browser data are deleted. This can't be undone.");
    await dialog.getByRole("button", { name: "Delete permanently" }).click();
    await until(async () => (await toasts()).includes("Shop deleted permanently."), "the toast");
    assert.deepEqual(sent("DELETE", `/v1/profiles/${SHOP}`).map((r) => r.query), [[["permanent", "true"]]]);
    await until(async () => (await p.rowCount()) === 2, "the row gone");
    assert.equal(await dialog.count(), 0);
    await close();
  });

  it("pages 1,200 rows by Load more, a page repeating ids kept once, and purges them in chunks of 500", async () => {
    const p = await trashPage({ trash: many(1200), trashPageOverlap: 3 });
    const { page, bar, sent, toasts, close } = p;
    await until(async () => (await p.footer()) === "Showing 1000 of 1200", "the footer");
    assert.deepEqual(p.listReads(), [0]);
    await page.getByRole("button", { name: "Load more" }).click();
    await until(async () => (await page.locator(".profiles-footer").count()) === 0, "all loaded");
    assert.deepEqual(p.listReads(), [0, 1000]);
    await page.locator(".trash-table tbody tr[data-id]").first().focus();
    await page.keyboard.press("Control+a");
    await until(async () => (await bar.locator(".selection-count").textContent().catch(() => null)) === "1200 selected", "all selected");
    await bar.getByRole("button", { name: "Delete permanently" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Delete 1200 profiles permanently?" });
    assert.equal(await dialog.locator(".confirm-body").textContent(),
      "These profiles, their identities and browser data are deleted. This can't be undone.");
    await dialog.getByRole("button", { name: "Delete permanently" }).click();
    await until(async () => (await toasts()).includes("1200 profiles deleted permanently."), "the toast");
    assert.deepEqual(sent("POST", "/v1/trash/bulk-purge").map((r) => r.body.ids.length), [500, 500, 200]);
    await until(async () => (await page.getByText("Trash is empty").count()) === 1, "the empty trash");
    await close();
  });

  it("a search reads the remaining pages by itself", async () => {
    const p = await trashPage({ trash: many(1200) });
    const { page, close } = p;
    await until(async () => (await p.footer()) === "Showing 1000 of 1200", "the first page");
    await page.getByRole("searchbox", { name: "Search trash" }).fill("P 1150");
    await until(async () => JSON.stringify(await p.names()) === JSON.stringify(["P 1150"]), "the row of the second page");
    assert.deepEqual(p.listReads(), [0, 1000]);
    await page.getByRole("searchbox", { name: "Search trash" }).fill("nothing like it");
    await until(async () => (await page.getByText("No trashed profiles match").count()) === 1, "the empty search");
    await page.getByRole("button", { name: "Clear filters" }).click();
    await until(async () => (await p.rowCount()) > 0, "the rows back");
    await close();
  });

  it("scrolling near the end of the loaded rows reads the next page", async () => {
    const p = await trashPage({ trash: many(1200) });
    const { page, close } = p;
    await until(async () => (await p.footer()) === "Showing 1000 of 1200", "the first page");
    assert.deepEqual(p.listReads(), [0]);
    await page.locator(".profile-table-scroll").evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await until(async () => (await page.locator(".profiles-footer").count()) === 0, "all loaded");
    assert.deepEqual(p.listReads(), [0, 1000]);
    await close();
  });

  it("moves by the arrow keys, selects by Space, restores by Enter and asks for the selection on Del", async () => {
    const p = await trashPage();
    const { page, bar, sent, toasts, close } = p;
    await until(async () => (await p.rowCount()) === 3, "the rows");
    await page.locator(`tr[data-id="${SHOP}"]`).focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Space");
    await until(async () => (await bar.locator(".selection-count").textContent().catch(() => null)) === "1 selected", "Ads 2 selected");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Space");
    await page.keyboard.press("ArrowUp");
    await until(async () => (await page.evaluate(() => document.activeElement?.getAttribute("data-id"))) === ADS2, "back on Ads 2");
    await page.keyboard.press("Delete");
    const dialog = page.getByRole("alertdialog", { name: "Delete 2 profiles permanently?" });
    assert.deepEqual(await dialog.getByRole("listitem").allTextContents(), ["Ads 2", "Ads 10"]);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await page.locator(`tr[data-id="${SHOP}"]`).focus();
    await page.keyboard.press("Enter");
    await until(async () => (await toasts()).includes("Shop restored."), "the restore by Enter");
    assert.equal(sent("POST", `/v1/profiles/${SHOP}/restore`).length, 1);
    await page.keyboard.press("/");
    await until(async () => (await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))) === "Search trash", "the search");
    await close();
  });

  it("a bulk restore shows its progress in the bar and stops between chunks when cancelled", async () => {
    let held;
    const p = await trashPage({
      trash: many(600),
      routes: (model) => {
        held = holdFirst(model.routes()["POST /v1/trash/bulk-restore"]);
        return { "POST /v1/trash/bulk-restore": held.handler };
      },
    });
    const { page, bar, sent, toasts, close } = p;
    await until(async () => (await p.rowCount()) > 0, "the rows");
    await page.getByRole("checkbox", { name: "Select all deleted profiles" }).check();
    await bar.getByRole("button", { name: "Restore" }).click();
    await until(() => held.calls === 1, "the held first chunk");
    const progress = page.locator(".trash-progress");
    await until(async () => (await progress.getByRole("status").textContent().catch(() => null)) === "Restoring 0 of 600…", "the progress");
    await progress.getByRole("button", { name: "Cancel" }).click();
    held.release();
    await until(async () => (await toasts()).includes("Stopped after 500 of 600."), "the stop");
    assert.deepEqual(sent("POST", "/v1/trash/bulk-restore").map((r) => r.body.ids.length), [500]);
    await until(async () => (await p.rowCount()) === 100, "the rows left");
    await close();
  });

  it("empties the trash, and says so when the daemon found it empty already", async () => {
    const p = await trashPage({ routes: () => ({ "DELETE /v1/trash": () => ({ body: { purged: 0 } }) }) });
    const { page, sent, toasts, close } = p;
    await until(async () => (await p.rowCount()) === 3, "the rows");
    await page.getByRole("button", { name: "Empty trash" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Delete 3 profiles permanently?" });
    assert.deepEqual(await dialog.getByRole("listitem").allTextContents(), ["Shop", "Ads 2", "Ads 10"]);
    await dialog.getByRole("button", { name: "Empty trash" }).click();
    await until(async () => (await toasts()).includes("The trash was already empty."), "the toast");
    assert.equal(sent("DELETE", "/v1/trash").length, 1);
    await close();
  });

  it("an empty trash names its retention days and leads to the profiles", async () => {
    const p = await trashPage({ trash: [], retentionDays: 14 });
    const { page, close } = p;
    await until(async () => (await page.locator(".empty-state-body").textContent().catch(() => null))
      === "Deleted profiles stay here for 14 days. Restoring one brings back its cookies, identity and proxy.", "the empty state");
    assert.equal(await page.getByRole("button", { name: "Empty trash" }).count(), 0);
    await page.getByRole("button", { name: "Go to Profiles" }).click();
    await until(async () => (await page.evaluate(() => location.hash)) === "#/profiles", "the profiles page");
    await close();
  });

  it("once the daemon stops, every action waits for it with its reason", async () => {
    let status = null;
    const p = await trashPage({ commands: (running) => ({ daemon_status: () => status ?? running() }) });
    const { page, deliver, host, close } = p;
    await until(async () => (await p.rowCount()) === 3, "the rows");
    await until(() => host.listenerIds("daemon:status").length > 0, "the status listener");
    status = { state: "stopped", version: null, base_url: null, pid: null, managed: true, message: null, code: null, detail: null, slow: false };
    await deliver("daemon:status", status);
    const restore = page.getByRole("button", { name: "Restore Shop" });
    await until(async () => (await restore.getAttribute("aria-disabled").catch(() => null)) === "true", "the restore disabled");
    assert.equal(await page.getByRole("button", { name: "Empty trash" }).getAttribute("aria-disabled"), "true");
    await restore.hover();
    await until(async () => (await page.locator(".tooltip").textContent().catch(() => null)) === "Available when Vorn is running.", "the reason");
    await close();
  });

  it("takes screenshots of a trash with rows of each kind in both themes", { skip: !ARTIFACTS }, async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    const kinds = [
      ...three(),
      trashedItem(idOf(1), "Due already", { platform: "linux", deleted_at: at(-30 * 24 * HOUR), purge_at: at(-MINUTE) }),
      trashedItem(idOf(2), "Minutes left", { platform: "windows", group: "Work", deleted_at: at(-40 * MINUTE), purge_at: at(30_000) }),
      trashedItem(idOf(3), "No time known", { group: "Archive", deleted_at: "x", purge_at: "x" }),
    ];
    for (const theme of ["dark", "light"]) {
      const p = await trashPage({ trash: kinds });
      const { page, close } = p;
      await until(async () => (await p.rowCount()) === 6, "the rows");
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      await page.getByRole("checkbox", { name: "Select Ads 2" }).check();
      await until(async () => (await p.bar.count()) === 1, "the selection bar");
      assert.deepEqual(await page.$$eval(".trash-table .col-purges", (els) => els.slice(1, 3).map((el) => el.textContent)),
        ["Soon", await p.ahead(1, "minute")]);
      assert.equal(await page.$eval(`tr[data-id="${idOf(3)}"] .col-purges`, (el) => el.textContent), "—");
      await page.screenshot({ path: join(ARTIFACTS, `frontend-trash-${theme}.png`) });
      await close();
    }
  });
});
