// Folders and tags on the Profiles screen of the built page against a connected host:
// the column with its counts and filter, a malformed listing, creating and naming,
// an unconfirmed deletion, tags on two profiles, the popover of a narrower window,
// collapsing; screenshots.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { InventoryModel, connectedHost, openPage, profileItem, sharedBrowser, until } from "./support.mjs";

const browser = sharedBrowser();
const ARTIFACTS = process.env.VORN_ARTIFACTS_DIR;
const WORK = "3f2a9c1e-8b3a-4d4f-8e2b-6a7f8e9d0c1b";
const ADS = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
const idOf = (i) => `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;

/** Three profiles: two in Work, one in no folder; the second carries "eu". */
const profiles = () => [
  { ...profileItem(idOf(0), "Alpha"), profile: { id: idOf(0), name: "Alpha", proxy_id: null, local_folder_id: WORK, tags: [], updated_at: "2026-01-01T00:00:00Z" } },
  { ...profileItem(idOf(1), "Beta"), profile: { id: idOf(1), name: "Beta", proxy_id: null, local_folder_id: WORK, tags: ["eu"], updated_at: "2026-01-01T00:00:00Z" } },
  { ...profileItem(idOf(2), "Gamma"), profile: { id: idOf(2), name: "Gamma", proxy_id: null, local_folder_id: null, tags: [], updated_at: "2026-01-01T00:00:00Z" } },
];

async function foldersPage({ width = 1400, collapsed = "0", setup = () => undefined } = {}) {
  const model = new InventoryModel({
    profiles: profiles(),
    folders: [{ local_folder_id: WORK, name: "Work", metadata_version: 3 }, { local_folder_id: ADS, name: "Ads", metadata_version: 1 }],
  });
  setup(model);
  const { host, daemon } = connectedHost({ model });
  const opened = await openPage(browser.session, "program", host, { viewport: { width, height: 900 } }, {
    path: "/index.html",
    beforeLoad: (page) => page.addInitScript((value) => localStorage.setItem("vorn-folders-collapsed", value), collapsed),
  });
  const { page } = opened;
  const sent = (method, path) => daemon.requests.filter((r) => r.method === method && r.path === path);
  const toasts = () => page.$$eval(".toast-message", (els) => els.map((el) => el.textContent));
  const names = () => page.$$eval("tbody tr[data-id] .row-name", (els) => els.map((el) => el.textContent));
  const column = page.locator("aside.folder-column");
  const entries = () => column.locator(".folder-entry").evaluateAll((els) => els.map((el) => el.textContent));
  return { ...opened, model, daemon, sent, toasts, names, column, entries };
}

describe("folders and tags in chromium", () => {
  it("lists the folders with their counts; choosing one filters the table and shows its chip", async () => {
    const p = await foldersPage();
    const { page, column, close } = p;
    await until(async () => (await p.entries()).length === 4, "the folder entries");
    // Each count is shown, and named to assistive technology.
    assert.deepEqual(await p.entries(), ["All profiles33 profiles", "No folder11 profile", "Work22 profiles", "Ads00 profiles"]);
    await until(async () => (await p.names()).length === 3, "the rows");
    await column.getByRole("button", { name: /^Work/ }).click();
    await until(async () => (await p.names()).join() === "Alpha,Beta", "the Work rows");
    assert.equal(await page.getByRole("group", { name: "Applied filters" }).getByText("Folder: Work").count(), 1);
    await column.getByRole("button", { name: /^No folder/ }).click();
    await until(async () => (await p.names()).join() === "Gamma", "the rows in no folder");
    await page.getByRole("button", { name: "Remove Folder: No folder" }).click();
    await until(async () => (await p.names()).length === 3, "all rows again");
    assert.deepEqual(p.violations, []);
    await close();
  });

  it("shows a malformed listing's error with Retry and no folder entries", async () => {
    const p = await foldersPage({
      setup: (model) => (model.folderPage = (body) => ({ ...body, items: [{ ...body.items[0], local_folder_id: WORK.toUpperCase() }] })),
    });
    const { column, close } = p;
    await until(() => column.getByRole("alert").count(), "the error");
    assert.match(await column.getByRole("alert").textContent(), /^Profile list unavailable\. Try again\./);
    assert.equal(await column.getByRole("alert").getByRole("button", { name: "Retry" }).count(), 1);
    assert.equal(await column.locator(".folder-row").count(), 0);
    // The reply does not validate: it is read once, not retried.
    assert.equal(p.sent("GET", "/v1/local/folders").length, 1);
    await close();
  });

  it("creates a folder, refusing a name of 121 emoji without sending it", async () => {
    const p = await foldersPage();
    const { page, column, close } = p;
    await until(async () => (await p.entries()).length === 4, "the folder entries");
    await column.getByRole("button", { name: "New folder" }).click();
    const dialog = page.getByRole("dialog", { name: "New folder" });
    await dialog.getByLabel("Folder name").fill("😀".repeat(121));
    await dialog.getByRole("button", { name: "Create folder" }).click();
    await until(() => dialog.getByText("Enter a folder name of 1–120 characters.").count(), "the name rule");
    assert.equal(p.sent("POST", "/v1/local/folders").length, 0);
    await dialog.getByLabel("Folder name").fill("Clients");
    await dialog.getByRole("button", { name: "Create folder" }).click();
    await until(async () => (await p.toasts()).includes("Folder created."), "the toast");
    assert.deepEqual(p.sent("POST", "/v1/local/folders").map((r) => r.body), [{ name: "Clients" }]);
    await until(async () => (await p.entries()).some((text) => text.startsWith("Clients")), "the new folder listed");
    await close();
  });

  it("keeps an unconfirmed deletion from being confirmed again", async () => {
    const p = await foldersPage({ setup: (model) => (model.folderDeleteReply = ({ moved_live: _live, ...reply }) => reply) });
    const { page, column, close } = p;
    await until(async () => (await p.entries()).length === 4, "the folder entries");
    await column.getByRole("button", { name: "Folder actions for Work" }).click();
    await page.getByRole("menuitem", { name: "Delete folder" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Delete Work?" }).or(page.getByRole("dialog", { name: "Delete Work?" }));
    await dialog.getByRole("button", { name: "Delete folder" }).click();
    await until(() => dialog.getByText("Couldn't confirm the deletion. Refresh and check the folder list before trying again.").count(), "the unconfirmed text");
    const confirm = dialog.getByRole("button", { name: "Delete folder" });
    assert.equal(await confirm.isDisabled(), true);
    assert.equal(await dialog.getByText("Close this dialog and refresh the folders before trying again.").count() > 0, true);
    assert.deepEqual(p.sent("DELETE", `/v1/local/folders/${WORK}`).map((r) => r.body), [{ expected_metadata_version: 3 }]);
    await close();
  });

  it("adds a tag to two profiles with one bulk update", async () => {
    const p = await foldersPage();
    const { page, close } = p;
    await until(async () => (await p.names()).length === 3, "the rows");
    await page.getByRole("checkbox", { name: "Select Alpha" }).click();
    await page.getByRole("checkbox", { name: "Select Beta" }).click();
    await page.getByRole("toolbar", { name: "Bulk actions" }).getByRole("button", { name: "Tags" }).click();
    const popover = page.getByRole("dialog", { name: "Tags" });
    await until(() => popover.getByText("Tick the tags all 2 profiles should have. A dash means some have it.").count(), "the help");
    assert.equal(await popover.getByRole("checkbox", { name: "Tag eu, on some of the selected profiles" }).count(), 1);
    assert.equal(await popover.getByRole("button", { name: "Apply" }).isDisabled(), true);
    await popover.getByRole("textbox", { name: "New tag" }).fill("  vip ");
    await popover.getByRole("button", { name: "Add tag" }).click();
    assert.equal(await popover.getByRole("button", { name: "Do not add vip" }).count(), 1);
    await popover.getByRole("button", { name: "Apply" }).click();
    await until(() => p.sent("POST", "/v1/profiles/bulk-update").length === 1, "the bulk update");
    const [update] = p.sent("POST", "/v1/profiles/bulk-update");
    assert.deepEqual(update.body, { ids: [idOf(0), idOf(1)], patch: { tags_add: ["vip"] } });
    await close();
  });

  it("opens the folders as a popover below 1356 px, and the folders button collapses the column", async () => {
    const narrow = await foldersPage({ width: 1355 });
    await until(async () => (await narrow.names()).length === 3, "the rows");
    assert.equal(await narrow.column.count(), 0);
    await narrow.page.getByRole("button", { name: "Expand folders" }).click();
    const popover = narrow.page.getByRole("dialog", { name: "Folders" });
    await until(() => popover.getByRole("button", { name: "Rename Work" }).count(), "the popover's entries");
    assert.equal(await popover.evaluate((el) => el.getBoundingClientRect().width), 260);
    await narrow.close();

    const wide = await foldersPage();
    await until(async () => (await wide.entries()).length === 4, "the column");
    await wide.page.getByRole("button", { name: "Collapse folders" }).click();
    await until(async () => (await wide.column.count()) === 0, "the column gone");
    assert.equal(await wide.page.evaluate(() => localStorage.getItem("vorn-folders-collapsed")), "1");
    assert.equal(await wide.page.getByRole("button", { name: "Expand folders" }).count(), 1);
    await wide.close();
  });

  it("takes screenshots of the column and of the tags popover in both themes", { skip: !ARTIFACTS }, async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    const p = await foldersPage();
    const { page, close } = p;
    await until(async () => (await p.entries()).length === 4 && (await p.names()).length === 3, "the column and rows");
    for (const theme of ["dark", "light"]) {
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      await page.screenshot({ path: join(ARTIFACTS, `frontend-folders-column-${theme}.png`) });
      await page.getByRole("button", { name: "More actions for Beta" }).click();
      await page.getByRole("menuitem", { name: "Tags" }).click();
      await until(() => page.getByRole("dialog", { name: "Tags" }).count(), "the tags popover");
      await page.screenshot({ path: join(ARTIFACTS, `frontend-folders-tags-${theme}.png`) });
      await page.keyboard.press("Escape");
      await until(async () => (await page.getByRole("dialog", { name: "Tags" }).count()) === 0, "the popover closed");
    }
    await close();
  });
});
