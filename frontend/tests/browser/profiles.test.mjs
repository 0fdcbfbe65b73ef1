// The Profiles screen of the built page against a connected host: start from a row,
// the counts, the move to the trash with its undo, the details panel, a long list.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { InventoryModel, connectedHost, eventFrames, openPage, profileItem, sharedBrowser, until } from "./support.mjs";

const browser = sharedBrowser();
const SHOP = "3f2a9c1e-8b3a-4d4f-8e2b-6a7f8e9d0c1b";
const ADS = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
const MAIL = "0c1d2e3f-4a5b-4c6d-8e7f-8a9b0c1d2e3f";
const three = () => [profileItem(SHOP, "Shop"), profileItem(ADS, "Ads", "running"), profileItem(MAIL, "Mail")];
const ARTIFACTS = process.env.VORN_ARTIFACTS_DIR;

async function profilesPage(options = {}) {
  const model = new InventoryModel({ profiles: options.profiles ?? three() });
  const { host, daemon } = connectedHost({ model, routes: options.routes });
  const opened = await openPage(browser.session, "program", host, { viewport: options.viewport ?? { width: 1440, height: 900 } },
    { path: `/index.html${options.hash ?? ""}` });
  const sent = (method, path) => daemon.requests.filter((r) => r.method === method && r.path === path);
  const text = (selector) => opened.page.$eval(selector, (el) => el.textContent).catch(() => null);
  const toasts = () => opened.page.$$eval(".toast-message", (els) => els.map((el) => el.textContent));
  return { ...opened, host, daemon, model, sent, text, toasts };
}

describe("the profiles screen in chromium", () => {
  it("starts a row, counts it, shows the running event's state and narrows by search", async () => {
    const { page, deliver, host, sent, text, toasts, violations, close } = await profilesPage();
    await until(async () => (await text(".profiles-footer")) === "3 profiles, 1 running", "the footer");
    assert.equal(await text(".nav-badge"), "1");
    await page.getByRole("button", { name: "Start Shop" }).click();
    await until(() => sent("POST", `/v1/profiles/${SHOP}/run`).length === 1, "the start request");
    assert.deepEqual(sent("POST", `/v1/profiles/${SHOP}/run`)[0].body, {});
    await until(async () => (await page.getByRole("button", { name: "Starting Shop" }).count()) === 1, "the starting row");
    assert.equal(await page.getByRole("button", { name: "Starting Shop" }).textContent(), "Starting…");
    await until(async () => (await toasts()).includes("Shop started."), "the start toast");

    await until(() => host.commandsInvoked().includes("events_subscribe"), "the event subscription");
    await deliver("daemon:event-frame", eventFrames().envelope({ type: "profile.state", profile_id: SHOP, state: "running" }));
    await until(async () => (await page.getByRole("button", { name: "Stop Shop" }).count()) === 1, "the running row");

    await page.getByRole("searchbox", { name: "Search profiles" }).fill("mail");
    await until(async () => (await text(".profiles-footer"))?.endsWith("1 shown"), "the narrowed footer");
    assert.deepEqual(violations, []);
    await close();
  });

  it("moves a stopped row to the trash with Del, undoes it, and leaves a running row alone", async () => {
    const { page, sent, toasts, violations, close } = await profilesPage();
    const row = (id) => page.locator(`tr[data-id="${id}"]`);
    await until(async () => (await row(ADS).count()) === 1, "the rows");
    await row(ADS).focus();
    await page.keyboard.press("Delete");
    await until(async () => (await toasts()).includes("Stop the profile first."), "the refusal");
    assert.equal(sent("DELETE", `/v1/profiles/${ADS}`).length, 0);

    await row(SHOP).focus();
    await page.keyboard.press("Delete");
    await until(async () => (await toasts()).includes("Shop moved to Trash."), "the trash toast");
    assert.deepEqual(sent("DELETE", `/v1/profiles/${SHOP}`).map((r) => r.query ?? []), [[]]);
    await until(async () => (await row(SHOP).count()) === 0, "the row gone");
    await page.locator(".toast", { hasText: "Shop moved to Trash." }).getByRole("button", { name: "Undo" }).click();
    await until(async () => (await toasts()).includes("1 profile restored."), "the restore toast");
    assert.deepEqual(sent("POST", `/v1/profiles/${SHOP}/restore`).map((r) => r.body), [{}]);
    await until(async () => (await row(SHOP).count()) === 1, "the row back");
    assert.deepEqual(violations, []);
    await close();
  });

  it("opens the details the address names, then drops the name from the address", async () => {
    const { page, close } = await profilesPage({ hash: `#/profiles?open=${MAIL}` });
    const panel = page.getByRole("complementary", { name: "Details" });
    await until(async () => (await panel.getByRole("heading").textContent().catch(() => null)) === "Mail", "the details");
    await until(async () => (await page.evaluate(() => location.hash)) === "#/profiles", "the address");
    await close();
  });

  for (const [width, opens] of [[1680, true], [1679, false]]) {
    it(`opens the details by itself at a ${width} px window: ${opens}`, async () => {
      const { page, text, close } = await profilesPage({ viewport: { width, height: 900 } });
      await until(async () => (await text(".profiles-footer")) === "3 profiles, 1 running", "the footer");
      const panel = page.getByRole("complementary", { name: "Details" });
      if (opens) await until(async () => (await panel.count()) === 1, "the details");
      else {
        // Two frames after the list: the auto-open effect has had its chance.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        assert.equal(await panel.count(), 0);
      }
      await close();
    });
  }

  it("renders a window of a long list and reaches its end", async () => {
    const names = Array.from({ length: 1000 }, (_, i) => `Profile ${String(i).padStart(4, "0")}`);
    const profiles = names.map((name, i) => profileItem(`00000000-0000-4000-8000-${String(i).padStart(12, "0")}`, name));
    const { page, text, close } = await profilesPage({ profiles });
    await until(async () => /^1,?000 profiles, 0 running$/.test((await text(".profiles-footer")) ?? ""), "the footer");
    assert.ok((await page.locator("tbody tr[data-id]").count()) < 100);
    await page.locator(".profile-table-scroll").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await until(async () => (await page.getByRole("button", { name: "Start Profile 0999" }).count()) === 1, "the last row");
    assert.ok((await page.locator("tbody tr[data-id]").count()) < 100);
    await close();
  });

  it("a redirected start leaves the row stopped and names the copy it started", async () => {
    const copy = "8c1d2e3f-9a8b-4c7d-8e6f-5a4b3c2d1e0f";
    const { page, toasts, close } = await profilesPage({
      routes: { "POST /v1/profiles/{id}/run": () => ({ body: { profile_id: copy, lifecycle: { state: "starting" }, redirected: true } }) },
    });
    await page.getByRole("button", { name: "Start Shop" }).click();
    await until(async () => (await toasts()).includes("Conflict copy 8c1d2e3f started."), "the redirected toast");
    await until(async () => (await page.getByRole("button", { name: "Start Shop" }).count()) === 1, "the row stopped");
    assert.equal(await page.locator(`tr[data-id="${SHOP}"] .row-status`).textContent(), "Stopped");
    await close();
  });

  it("an inspect-lifecycle refusal keeps the state read back and reports the error", async () => {
    const { page, sent, toasts, close } = await profilesPage({
      routes: {
        "POST /v1/profiles/{id}/run": () => ({ status: 409, body: { error: "conflict", message: "profile busy: inspect lifecycle before retrying" } }),
        "GET /v1/profiles/{id}/run": ({ params }) => ({ body: { profile_id: params.id, state: "starting" } }),
      },
    });
    await page.getByRole("button", { name: "Start Shop" }).click();
    await until(async () => (await toasts()).includes("Something changed in the meantime. Try again."), "the error toast");
    assert.equal(sent("GET", `/v1/profiles/${SHOP}/run`).length, 1);
    assert.equal(await page.getByRole("button", { name: "Starting Shop" }).textContent(), "Starting…");
    await close();
  });

  it("saves a changed note only", async () => {
    const { page, sent, toasts, model, close } = await profilesPage();
    model.change(() => (model.item(SHOP).profile.notes = "call back"));
    const note = page.getByTitle("Edit note: call back");
    await until(async () => (await note.count()) === 1, "the note");
    await note.click();
    const editor = page.getByRole("dialog", { name: "Edit note for Shop" });
    await editor.getByRole("button", { name: "Save note" }).click();
    await until(async () => (await editor.count()) === 0, "the editor closed");
    await note.click();
    await editor.getByRole("textbox").fill("call on Monday");
    await page.keyboard.press("Control+Enter");
    await until(async () => (await toasts()).includes("Note saved for Shop."), "the saved toast");
    assert.deepEqual(sent("PATCH", `/v1/profiles/${SHOP}`).map((r) => r.body), [{ notes: "call on Monday" }]);
    await close();
  });

  const views = [
    ["a search without match", [three()[0]], "zzz", null, "No profiles match"],
    ["no profiles", [], "", null, "No profiles yet"],
    ["running", [three()[0]], "", "Running", "No profiles running"],
    ["pinned", [three()[0]], "", "Pinned", "No pinned profiles"],
    ["recent", [three()[0]], "", "Recent", "Nothing opened today"],
    ["attention", [three()[0]], "", "Needs attention", "Nothing needs attention"],
  ];
  it("shows each empty state", async () => {
    for (const [name, profiles, search, view, title] of views) {
      const { page, close } = await profilesPage({ profiles });
      await until(async () => (await page.locator(".profile-table, .empty-state").count()) > 0, `the list: ${name}`);
      if (search) await page.getByRole("searchbox", { name: "Search profiles" }).fill(search);
      if (view) {
        await page.getByRole("button", { name: "Filters" }).click();
        await page.getByRole("dialog", { name: "Filters" }).getByRole("radio", { name: new RegExp(`^${view}`) }).check();
      }
      await until(async () => (await page.locator(".empty-state-title").textContent().catch(() => null)) === title, `the empty state: ${name}`);
      await close();
    }
  });

  it("selects with the keyboard and moves by pages", async () => {
    const profiles = Array.from({ length: 60 }, (_, i) => profileItem(`00000000-0000-4000-8000-${String(i).padStart(12, "0")}`, `P ${String(i).padStart(2, "0")}`));
    const { page, close } = await profilesPage({ profiles, viewport: { width: 1440, height: 700 } });
    const focused = () => page.evaluate(() => document.activeElement?.querySelector(".row-name")?.textContent ?? null);
    const first = page.locator("tbody tr[data-id]").first();
    await until(async () => (await first.count()) === 1, "the rows");
    await first.focus();
    await page.keyboard.press("Space");
    await until(async () => (await first.getAttribute("aria-selected")) === "true", "the row selected");
    await page.keyboard.press("PageDown");
    await until(async () => (await focused()) !== "P 00", "a page down");
    const perPage = Number((await focused()).slice(2));
    assert.ok(perPage > 1 && perPage < 59, `a page of ${perPage} rows`);
    await page.keyboard.press("End");
    await until(async () => (await focused()) === "P 59", "the last row");
    await page.keyboard.press("PageUp");
    await until(async () => (await focused()) === `P ${String(59 - perPage)}`, "a page up");
    await page.keyboard.press("Control+a");
    await until(async () => (await page.locator('tbody tr[aria-selected="true"]').count()) === 60, "all selected");
    await page.keyboard.press("Escape");
    await until(async () => (await page.locator('tbody tr[aria-selected="true"]').count()) === 0, "the selection cleared");
    await close();
  });

  it("takes screenshots in both themes", { skip: !ARTIFACTS }, async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    for (const theme of ["dark", "light"]) {
      const { page, text, close } = await profilesPage();
      await until(async () => (await text(".profiles-footer")) === "3 profiles, 1 running", "the footer");
      await page.evaluate((theme) => document.documentElement.setAttribute("data-theme", theme), theme);
      await page.screenshot({ path: join(ARTIFACTS, `frontend-profiles-${theme}.png`) });
      await close();
    }
  });
});
