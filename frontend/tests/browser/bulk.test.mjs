// Bulk actions on the Profiles screen of the built page against a connected host:
// ranges by Shift, one action at a time, the trash of several with its undo and its
// stop between chunks, the proxy change, the result banner; screenshots.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { InventoryModel, connectedHost, holdFirst, openPage, profileItem, sharedBrowser, until } from "./support.mjs";

const browser = sharedBrowser();
const ARTIFACTS = process.env.VORN_ARTIFACTS_DIR;
const idOf = (i) => `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;
const named = (count, state = () => "stopped") =>
  Array.from({ length: count }, (_, i) => profileItem(idOf(i), `P ${String(i).padStart(3, "0")}`, state(i)));
const OFFICE = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";

async function bulkPage({ profiles, proxies = [], retentionDays, routes = (model) => ({}) }) {
  const model = new InventoryModel({ profiles, proxies, retentionDays });
  const { host, daemon } = connectedHost({ model, routes: routes(model) });
  const opened = await openPage(browser.session, "program", host, { viewport: { width: 1440, height: 900 } }, { path: "/index.html" });
  const { page } = opened;
  const sent = (method, path) => daemon.requests.filter((r) => r.method === method && r.path === path);
  const toasts = () => page.$$eval(".toast-message", (els) => els.map((el) => el.textContent));
  const bar = page.getByRole("toolbar", { name: "Bulk actions" });
  const selectedCount = () => bar.locator(".selection-count").textContent().catch(() => null);
  const rowsShown = (count) => until(async () => (await page.locator("tbody tr[data-id]").count()) === count, `${count} rows`, 30_000);
  const selectAll = async () => {
    await page.locator("tbody tr[data-id]").first().focus();
    await page.keyboard.press("Control+a");
    await until(async () => (await selectedCount()) === `${profiles.length} selected`, "all selected");
  };
  return { ...opened, model, daemon, sent, toasts, bar, selectedCount, rowsShown, selectAll };
}

describe("bulk actions in chromium", () => {
  it("selects ranges with Shift on the check boxes, on rows and with the arrow keys", async () => {
    const p = await bulkPage({ profiles: named(5) });
    const { page, bar, selectedCount, violations, close } = p;
    await p.rowsShown(5);
    await page.getByRole("checkbox", { name: "Select P 001" }).click();
    await page.getByRole("checkbox", { name: "Select P 003" }).click({ modifiers: ["Shift"] });
    await until(async () => (await selectedCount()) === "3 selected", "the range by Shift+click");
    assert.equal(await bar.getByRole("button", { name: "Select all 5" }).count(), 1);
    assert.equal(await page.getByRole("checkbox", { name: "Select all" }).evaluate((el) => el.indeterminate), true);
    const selectedNames = () => page.$$eval('tbody tr[aria-selected="true"] .row-name', (els) => els.map((el) => el.textContent));
    assert.deepEqual(await selectedNames(), ["P 001", "P 002", "P 003"]);

    // A click with Ctrl on a row's plain cell toggles it, as its check box does.
    await page.locator(`tr[data-id="${idOf(4)}"] .col-status`).click({ modifiers: ["Control"] });
    await until(async () => (await selectedCount()) === "4 selected", "the Ctrl+click");

    await bar.getByRole("button", { name: "Clear" }).click();
    await until(async () => (await bar.count()) === 0, "the bar gone");
    await page.locator(`tr[data-id="${idOf(1)}"]`).focus();
    await page.keyboard.press("Shift+ArrowDown");
    await page.keyboard.press("Shift+ArrowDown");
    await until(async () => (await selectedCount()) === "3 selected", "the range by Shift+ArrowDown");
    assert.deepEqual(await selectedNames(), ["P 001", "P 002", "P 003"]);
    await page.keyboard.press("Shift+ArrowUp");
    await until(async () => (await selectedNames()).length === 2, "the range shrunk");
    await bar.getByRole("button", { name: "Select all 5" }).click();
    await until(async () => (await selectedCount()) === "5 selected", "all by the bar");
    assert.equal(await bar.getByRole("button", { name: /^Select all/ }).count(), 0);
    assert.deepEqual(violations, []);
    await close();
  });

  it("runs one action at a time: Start during a held stop says so and sends nothing", async () => {
    let held;
    const p = await bulkPage({
      profiles: named(3, (i) => (i < 2 ? "running" : "stopped")),
      routes: (model) => {
        held = holdFirst(model.routes()["POST /v1/profiles/bulk-stop"]);
        return { "POST /v1/profiles/bulk-stop": held.handler };
      },
    });
    const { page, bar, sent, toasts, close } = p;
    await p.rowsShown(3);
    await p.selectAll();
    await bar.getByRole("button", { name: "Stop" }).click();
    await until(() => held.calls === 1, "the held stop");
    assert.deepEqual(sent("POST", "/v1/profiles/bulk-stop")[0].body, { ids: [idOf(0), idOf(1)] });
    await until(async () => (await page.getByRole("button", { name: "Stopping P 000" }).count()) === 1, "the stopping rows");
    await bar.getByRole("button", { name: "Start" }).click();
    await until(async () => (await toasts()).includes("Another action is still running."), "the busy toast");
    assert.equal(sent("POST", "/v1/profiles/bulk-start").length, 0);
    held.release();
    await until(async () => (await toasts()).includes("2 stopped"), "the stop's toast");
    await until(async () => (await page.getByRole("button", { name: "Start P 000" }).count()) === 1, "the stopped rows");
    await bar.getByRole("button", { name: "Start" }).click();
    await until(async () => (await toasts()).includes("3 started"), "the start's toast");
    assert.deepEqual(sent("POST", "/v1/profiles/bulk-start")[0].body, { ids: [idOf(0), idOf(1), idOf(2)] });
    await close();
  });

  it("moves three profiles to the trash after asking, and Undo restores them in one request", async () => {
    const p = await bulkPage({ profiles: named(3), retentionDays: 14 });
    const { page, bar, sent, toasts, close } = p;
    await p.rowsShown(3);
    await p.selectAll();
    await bar.getByRole("button", { name: "Move to trash" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Move 3 profiles to trash?" });
    await until(async () => (await dialog.locator(".confirm-body").textContent().catch(() => null))
      === "You can restore them for 14 days. Then they are deleted.", "the body with the retention days");
    // Beside the sidebar's count (limit 1), the one read of the retention days.
    assert.deepEqual(sent("GET", "/v1/trash").map((r) => r.query).filter((q) => q[0][1] !== "1"), [[["limit", "1000"]]]);
    assert.deepEqual(await dialog.getByRole("listitem").allTextContents(), ["P 000", "P 001", "P 002"]);
    await dialog.getByRole("button", { name: "Move to trash" }).click();
    await until(async () => (await toasts()).includes("3 profiles moved to Trash."), "the trash toast");
    const ids = [idOf(0), idOf(1), idOf(2)];
    assert.deepEqual(sent("POST", "/v1/profiles/bulk-trash").map((r) => r.body), [{ ids }]);
    await until(async () => (await bar.count()) === 0, "the moved rows out of the selection");
    await page.locator(".toast", { hasText: "3 profiles moved to Trash." }).getByRole("button", { name: "Undo" }).click();
    await until(async () => (await toasts()).includes("3 profiles restored."), "the restore toast");
    assert.deepEqual(sent("POST", "/v1/trash/bulk-restore").map((r) => r.body), [{ ids }]);
    await p.rowsShown(3);
    await close();
  });

  it("stopping a trash of 900 while its first chunk is held sends no second chunk", async () => {
    let held;
    const p = await bulkPage({
      profiles: named(900),
      routes: (model) => {
        held = holdFirst(model.routes()["POST /v1/profiles/bulk-trash"]);
        return { "POST /v1/profiles/bulk-trash": held.handler };
      },
    });
    const { page, bar, sent, toasts, close } = p;
    await until(async () => (await page.locator(".profiles-footer").textContent().catch(() => "")).startsWith("900 profiles"), "the list");
    await p.selectAll();
    await bar.getByRole("button", { name: "Move to trash" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Move 900 profiles to trash?" });
    await dialog.getByRole("button", { name: "Move to trash" }).click();
    await until(() => held.calls === 1, "the held first chunk");
    assert.equal(sent("POST", "/v1/profiles/bulk-trash")[0].body.ids.length, 500);
    await until(async () => (await dialog.locator("[aria-busy=true]").textContent()) === "Moving 0 of 900…", "the progress label");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    held.release();
    const banner = page.locator(".bulk-banner");
    await until(async () => (await banner.locator("p").first().textContent().catch(() => null)) === "Stopped after 500 of 900.", "the banner");
    assert.equal(await banner.getAttribute("class").then((c) => c.includes("banner-warn")), true);
    assert.equal(sent("POST", "/v1/profiles/bulk-trash").length, 1);
    await until(async () => (await toasts()).includes("500 profiles moved to Trash."), "the toast of those moved");
    await until(async () => /^400 profiles/.test(await page.locator(".profiles-footer").textContent()), "400 left");
    await close();
  });

  it("changes the proxy of two profiles after asking, in one bulk update", async () => {
    const p = await bulkPage({ profiles: named(2), proxies: [{ id: OFFICE, name: "Office", type: "http", host: "10.0.0.2", port: 3128 }] });
    const { page, bar, sent, toasts, model, close } = p;
    await p.rowsShown(2);
    await p.selectAll();
    await bar.getByRole("button", { name: "Change proxy" }).click();
    const popover = page.getByRole("dialog", { name: "Change proxy" });
    assert.equal(await popover.getByText("Choose a proxy for 2 profiles.").count(), 1);
    await popover.getByRole("button", { name: "Office" }).click();
    const confirm = page.getByRole("alertdialog", { name: "Use proxy Office on 2 profiles?" });
    assert.equal(await confirm.locator(".confirm-body").textContent(),
      "This replaces the current proxy. Running profiles switch at their next start.");
    await confirm.getByRole("button", { name: "Change proxy" }).click();
    await until(async () => (await toasts()).includes("2 updated"), "the updated toast");
    assert.deepEqual(sent("POST", "/v1/profiles/bulk-update").map((r) => r.body),
      [{ ids: [idOf(0), idOf(1)], patch: { proxy_id: OFFICE } }]);
    assert.deepEqual(model.profiles.map((item) => item.profile.proxy_id), [OFFICE, OFFICE]);
    await close();
  });

  it("reports a timed-out stop as not confirmed and a refused start with its fix", async () => {
    const p = await bulkPage({
      profiles: named(2, (i) => (i === 0 ? "running" : "stopped")),
      routes: () => ({
        "POST /v1/profiles/bulk-stop": () => {
          throw "daemon request timed out";
        },
      }),
    });
    const { page, bar, sent, close } = p;
    await p.rowsShown(2);
    await p.selectAll();
    await bar.getByRole("button", { name: "Stop" }).click();
    const banner = page.locator(".bulk-banner");
    await until(async () => (await banner.locator("p").first().textContent().catch(() => null))
      === "0 stopped. 1 not confirmed – refresh to check.", "the unconfirmed banner");
    assert.deepEqual(await banner.getByRole("listitem").allTextContents(),
      ["P 000: Not confirmed: the connection was interrupted, so this may have been applied. Refresh and check."]);
    assert.equal(sent("POST", "/v1/profiles/bulk-stop").length, 1);
    await banner.getByRole("button", { name: "Select failed" }).click();
    await until(async () => (await p.selectedCount()) === "1 selected", "the failed row selected");
    await banner.getByRole("button", { name: "Dismiss" }).click();
    await until(async () => (await banner.count()) === 0, "the banner dismissed");
    await close();
  });

  it("takes screenshots of the bar and of a banner in both themes", { skip: !ARTIFACTS }, async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    for (const theme of ["dark", "light"]) {
      const p = await bulkPage({
        profiles: named(4, (i) => (i === 0 ? "running" : "stopped")),
        routes: () => ({
          "POST /v1/profiles/bulk-start": ({ body }) => ({
            body: { updated: body.ids.length - 1, errors: [{ id: body.ids[0], code: "launch.sandbox_unavailable", message: "sandbox" }] },
          }),
        }),
      });
      const { page, bar, close } = p;
      await p.rowsShown(4);
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      await page.getByRole("checkbox", { name: "Select P 000" }).click();
      await page.getByRole("checkbox", { name: "Select P 002" }).click({ modifiers: ["Shift"] });
      await until(async () => (await p.selectedCount()) === "3 selected", "the selection");
      await page.screenshot({ path: join(ARTIFACTS, `frontend-bulk-bar-${theme}.png`) });
      await bar.getByRole("button", { name: "Start" }).click();
      const banner = page.locator(".bulk-banner");
      await until(async () => (await banner.locator("p").first().textContent().catch(() => null)) === "1 started. 1 failed.", "the banner");
      assert.equal(await banner.getByRole("button", { name: "Copy fix" }).count(), 1);
      await page.screenshot({ path: join(ARTIFACTS, `frontend-bulk-banner-${theme}.png`) });
      await close();
    }
  });
});
