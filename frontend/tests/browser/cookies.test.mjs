// Cookies on the Profiles screen of the built page against a connected host whose
// dialog and text-file plug-ins answer per test: import into one or several profiles
// with the access gate checked again before each, export through the save dialog and
// the raw write, clearing; screenshots of the export dialog.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import {
  COOKIE_EXPORTS, InventoryModel, connectedHost, eventFrames, fileCommands, holdFirst, openPage, profileItem, settled, sharedBrowser, toastsOf, until,
} from "./support.mjs";

const browser = sharedBrowser();
const ARTIFACTS = process.env.VORN_ARTIFACTS_DIR;
const SHOP = "3f2a9c1e-8b3a-4d4f-8e2b-6a7f8e9d0c1b";
const ADS = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
const MAIL = "0c1d2e3f-4a5b-4c6d-8e7f-8a9b0c1d2e3f";
const NETSCAPE = "# Netscape HTTP Cookie File\n.shop.example\tTRUE\t/\tTRUE\t0\tsid\t1\n";
const ACCESS = "Access restricted for this workspace.";

async function cookiesPage({ profiles, answers = {}, routes = () => ({}) }) {
  const model = new InventoryModel({ profiles });
  const { host, daemon } = connectedHost({ model, routes: routes(model), commands: fileCommands(answers) });
  const opened = await openPage(browser.session, "program", host, { viewport: { width: 1440, height: 900 } });
  const { page } = opened;
  const sent = (method, id) => daemon.requests.filter((r) => r.method === method && r.path === `/v1/profiles/${id}/cookies`);
  const { toasts, toasted } = toastsOf(page);
  const row = (id) => page.locator(`tr[data-id="${id}"]`);
  await until(async () => (await row(profiles[0].profile.id).count()) === 1, "the rows");
  /** The entry of a row's "Cookies" submenu. */
  const cookieEntry = async (id, label) => {
    await row(id).locator(".col-menu button").click();
    await page.getByRole("menu").getByRole("menuitem", { name: "Cookies" }).click();
    const entry = page.getByRole("menu", { name: /^Cookies for / }).getByRole("menuitem", { name: label });
    await entry.click();
  };
  const fromMore = async (label) => {
    await page.getByRole("toolbar", { name: "Bulk actions" }).getByRole("button", { name: "More" }).click();
    await page.getByRole("menu").getByRole("menuitem", { name: label }).click();
  };
  const selectAll = async () => {
    await row(profiles[0].profile.id).focus();
    await page.keyboard.press("Control+a");
    await until(() => page.getByRole("toolbar", { name: "Bulk actions" }).count(), "the selection bar");
  };
  return { ...opened, host, daemon, model, sent, toasts, toasted, row, cookieEntry, fromMore, selectAll };
}

const exportDialog = (page, name) => page.getByRole("dialog", { name: `Export cookies from ${name}` });

describe("cookies in chromium", () => {
  it("reads nothing after a cancelled open, and a cancelled save writes nothing and keeps the export open", async () => {
    const p = await cookiesPage({ profiles: [profileItem(SHOP, "Shop", "running")] });
    const { page, host, violations, close } = p;
    await p.cookieEntry(SHOP, "Import cookies…");
    await until(() => host.calls("plugin:dialog|open").length === 1, "the open dialog");
    assert.deepEqual(host.calls("plugin:dialog|open")[0].args, {
      options: { multiple: false, directory: false, title: "Import cookies", filters: [{ name: "Cookies", extensions: ["json", "txt"] }] },
    });
    await settled(page);
    assert.equal(host.calls("plugin:fs|read_text_file").length, 0);
    assert.equal(p.sent("POST", SHOP).length, 0);

    await p.cookieEntry(SHOP, "Export cookies…");
    const dialog = exportDialog(page, "Shop");
    await until(() => dialog.count(), "the export dialog");
    assert.equal(await dialog.getByRole("radio", { name: "JSON" }).getAttribute("aria-checked"), "true");
    await dialog.getByRole("radio", { name: "Netscape" }).click();
    await until(async () => (await dialog.textContent()).includes("File: Shop-cookies.txt"), "the Netscape file name");
    assert.ok((await dialog.textContent()).includes("cookies.txt, as used by curl, wget and yt-dlp."));
    await dialog.getByRole("button", { name: "Export cookies" }).click();
    await until(() => host.calls("plugin:dialog|save").length === 1, "the save dialog");
    assert.deepEqual(host.calls("plugin:dialog|save")[0].args, {
      options: { defaultPath: "Shop-cookies.txt", title: "Save cookies", filters: [{ name: "Netscape cookies.txt", extensions: ["txt"] }] },
    });
    const [read] = p.sent("GET", SHOP);
    assert.deepEqual(read.query, [["format", "netscape"]]);
    assert.ok(read.headers.some(([name, value]) => name === "accept" && value === "text/plain"));
    await until(async () => (await dialog.getByRole("button", { name: "Export cookies" }).getAttribute("aria-busy")) !== "true", "the read over");
    await settled(page);
    assert.equal(await dialog.count(), 1);
    assert.equal(host.calls("plugin:fs|write_text_file").length, 0);
    assert.deepEqual(await p.toasts(), []);

    // JSON again on every opening.
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await until(async () => (await dialog.count()) === 0, "the dialog closed");
    await p.cookieEntry(SHOP, "Export cookies…");
    await until(() => dialog.count(), "the dialog again");
    assert.equal(await dialog.getByRole("radio", { name: "JSON" }).getAttribute("aria-checked"), "true");
    assert.deepEqual(violations, []);
    await close();
  });

  it("imports into three profiles in order: the second lost its cookie access meanwhile, so it and the third fail", async () => {
    let held;
    // Listed, and so selected, in this order.
    const profiles = [profileItem(SHOP, "First", "running"), profileItem(ADS, "Second", "running"), profileItem(MAIL, "Third", "running")];
    const p = await cookiesPage({
      profiles,
      answers: { open: "/home/u/cookies.txt", files: { "/home/u/cookies.txt": NETSCAPE } },
      routes: (model) => {
        held = holdFirst(model.routes()["POST /v1/profiles/{id}/cookies"]);
        return { "POST /v1/profiles/{id}/cookies": held.handler };
      },
    });
    const { page, daemon, model, violations, close } = p;
    await p.selectAll();
    await p.fromMore("Import cookies");
    await until(() => held.calls === 1, "the first import sent");
    assert.deepEqual(p.sent("POST", SHOP)[0].body, { format: "auto", data: NETSCAPE });

    const reads = () => daemon.requests.filter((r) => r.path === "/v1/inventory/profiles").length;
    const before = reads();
    model.change(() => (profiles[1].permissions.cdp = false));
    await page.getByRole("button", { name: "Refresh", exact: true }).click();
    await until(() => reads() > before, "the list read again");
    held.release();

    const banner = page.locator(".bulk-banner");
    await until(() => banner.count(), "the banner");
    assert.equal(await banner.locator("p.fw-semibold").textContent(), "12 cookies imported into 1 profiles. 2 failed.");
    assert.deepEqual(await banner.locator("li").allTextContents(), [`Second: ${ACCESS}`, `Third: ${ACCESS}`]);
    assert.match(await banner.getAttribute("class"), /banner-warn/);
    assert.equal(p.sent("POST", ADS).length + p.sent("POST", MAIL).length, 0);
    assert.deepEqual(violations, []);
    await close();
  });

  it("counts the queued import of a stopped profile in the summary toast", async () => {
    const p = await cookiesPage({
      profiles: [profileItem(SHOP, "Shop", "running"), profileItem(MAIL, "Mail")],
      answers: { open: "C:\\Users\\u\\cookies.json", files: { "C:\\Users\\u\\cookies.json": "\uFEFF[]" } },
    });
    await p.selectAll();
    await p.fromMore("Import cookies");
    await p.toasted("24 cookies imported into 2 profiles. 1 queued until the next start.");
    // Read as UTF-8, the byte-order mark goes.
    assert.deepEqual([...p.sent("POST", SHOP), ...p.sent("POST", MAIL)].map((r) => r.body.data), ["[]", "[]"]);
    await p.close();
  });

  it("sends no file it does not recognise, says when a read fails, and imports one profile's file", async () => {
    const answers = { open: "/home/u/notes.txt", files: { "/home/u/notes.txt": "hello\tthere\nworld", "/home/u/c.txt": NETSCAPE } };
    const p = await cookiesPage({ profiles: [profileItem(MAIL, "Mail")], answers });
    await p.cookieEntry(MAIL, "Import cookies…");
    await p.toasted("notes.txt is not a cookie file. Use a Cookie-Editor JSON or Netscape cookies.txt export.");
    answers.open = "/home/u/gone.txt";
    await p.cookieEntry(MAIL, "Import cookies…");
    await p.toasted("Vorn couldn't read that file.");
    assert.equal(p.sent("POST", MAIL).length, 0);
    answers.open = "/home/u/c.txt";
    await p.cookieEntry(MAIL, "Import cookies…");
    await p.toasted("12 cookies added to Mail. They load the next time it starts.");
    assert.equal(p.sent("POST", MAIL).length, 1);
    await p.close();
  });

  it("exports under the made-safe name and writes the daemon's text raw to the path the save dialog answered", async () => {
    const p = await cookiesPage({ profiles: [profileItem(SHOP, "  ..Shop: EU/1  ", "running")], answers: { save: "/home/u/out put.json" } });
    const { page, host, violations, close } = p;
    await p.selectAll();
    await p.fromMore("Export cookies");
    const dialog = exportDialog(page, "..Shop: EU/1");
    await until(() => dialog.count(), "the export dialog");
    await dialog.getByRole("button", { name: "Export cookies" }).click();
    await p.toasted("Cookies saved to Shop_ EU_1-cookies.json.");
    assert.equal(host.calls("plugin:dialog|save")[0].args.options.defaultPath, "Shop_ EU_1-cookies.json");
    const [write] = host.calls("plugin:fs|write_text_file");
    assert.deepEqual(write.headers, { path: "%2Fhome%2Fu%2Fout%20put.json", options: "{}" });
    assert.equal(write.args, undefined);
    assert.equal(write.raw.toString("utf8"), COOKIE_EXPORTS.json);
    const [read] = p.sent("GET", SHOP);
    assert.deepEqual(read.query, [["format", "json"]]);
    assert.ok(read.headers.some(([name, value]) => name === "accept" && value === "application/json"));
    await until(async () => (await dialog.count()) === 0, "the dialog closed");
    assert.deepEqual(violations, []);
    await close();
  });

  it("shows the export's refusal with Retry once the profile stopped, and offers the export again after Retry", async () => {
    const p = await cookiesPage({ profiles: [profileItem(SHOP, "Shop", "running")] });
    const { page, host, deliver, model, close } = p;
    await until(() => host.commandsInvoked().includes("events_subscribe"), "the event subscription");
    await p.cookieEntry(SHOP, "Export cookies…");
    const dialog = exportDialog(page, "Shop");
    const action = dialog.getByRole("button", { name: "Export cookies" });
    const refusal = dialog.locator(".cookie-refusal");
    await until(() => dialog.count(), "the export dialog");
    assert.equal(await refusal.count(), 0);
    // The list says stopped too, so a read of the page's own keeps the refusal until Retry.
    const setState = (state) => model.change((m) => { m.item(SHOP).lifecycle = { state, started_at: state === "running" ? "2026-01-01T00:00:00Z" : null }; });
    setState("stopped");
    await deliver("daemon:event-frame", eventFrames().envelope({ type: "profile.state", profile_id: SHOP, state: "stopped" }));
    await until(async () => (await refusal.textContent().catch(() => "")).includes("Start the profile first."), "the refusal");
    assert.equal(await action.getAttribute("aria-disabled"), "true");
    // The daemon says it runs after all: Retry reads the list again.
    setState("running");
    await refusal.getByRole("button", { name: "Retry" }).click();
    await until(async () => (await refusal.count()) === 0, "the refusal gone");
    await until(async () => (await action.getAttribute("aria-disabled")) !== "true", "the export offered again");
    await close();
  });

  it("clears a running profile, and says inside the confirmation that a stopped one has nothing to clear", async () => {
    const p = await cookiesPage({ profiles: [profileItem(SHOP, "Shop", "running"), profileItem(MAIL, "Mail")] });
    const { page, close } = p;
    await p.cookieEntry(MAIL, "Clear cookies");
    const confirm = page.getByRole("alertdialog", { name: "Clear cookies of Mail?" });
    await until(() => confirm.count(), "the confirmation");
    assert.ok((await confirm.textContent()).includes("This profile is stopped, so only cookies waiting to import are cleared."));
    await confirm.getByRole("button", { name: "Clear cookies" }).click();
    await until(async () => (await confirm.getByRole("alert").textContent().catch(() => null))
      === "Nothing to clear. The profile is stopped and no cookies are waiting to import.", "the nothing-to-clear text");
    assert.equal(p.sent("DELETE", MAIL).length, 1);
    await confirm.getByRole("button", { name: "Cancel" }).click();

    await p.cookieEntry(SHOP, "Clear cookies");
    const running = page.getByRole("alertdialog", { name: "Clear cookies of Shop?" });
    await until(() => running.count(), "the running profile's confirmation");
    assert.ok((await running.textContent()).includes("This deletes every cookie in the open browser. Sites will sign you out."));
    await running.getByRole("button", { name: "Clear cookies" }).click();
    await p.toasted("Cookies of Shop cleared.");
    await until(async () => (await running.count()) === 0, "the confirmation closed");
    await close();
  });

  it("takes screenshots of the export dialog in both themes", { skip: !ARTIFACTS }, async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    for (const theme of ["dark", "light"]) {
      const p = await cookiesPage({ profiles: [profileItem(SHOP, "Shop EU", "running")] });
      const { page, close } = p;
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      await p.cookieEntry(SHOP, "Export cookies…");
      const dialog = exportDialog(page, "Shop EU");
      await until(() => dialog.count(), "the export dialog");
      assert.equal(await dialog.getAttribute("data-width"), "440");
      await dialog.evaluate((el) => el.getAnimations({ subtree: true }).forEach((a) => a.finish()));
      await page.screenshot({ path: join(ARTIFACTS, `frontend-cookies-export-${theme}.png`) });
      await close();
    }
  });
});
