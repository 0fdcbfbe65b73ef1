// The Extensions screen of the built page against a connected host: adding from the
// program's folder and file dialogs (the same path twice, a cancel, a refused
// extension), removing with and without the profiles that use it, the second
// confirmation when a profile took the extension up meanwhile, the link to those
// profiles, icons that do not load, and screenshots.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { InventoryModel, connectedHost, openPage, profileItem, sharedBrowser, until } from "./support.mjs";

const browser = sharedBrowser();
const ARTIFACTS = process.env.VORN_ARTIFACTS_DIR;
const NOW = Date.parse("2026-03-10T12:00:00Z");
const DAY = 86_400_000;
const DARK = "/home/tester/extensions/dark-reader";
const PIXEL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

const darkReader = (fields = {}) => ({
  id: "ext-dark", name: "Dark Reader", version: "4.9.1", description: "Dark mode for every website.", path: DARK,
  size_bytes: 1_572_864, added_at: new Date(NOW - 3 * DAY).toISOString(), ...fields,
});
/** A profile whose launch paths hold `paths`. */
const user = (id, name, paths = [DARK]) => {
  const item = profileItem(id, name);
  item.profile.launch = { extensions: [...paths] };
  return item;
};

/** The screen over a connected host; `dialog` answers each `plugin:dialog|open` in turn. */
// The page of `model` with Dark Reader's removal confirmation opened from its row's menu.
async function openForcedRemoval(model) {
  const p = await extensionsPage({ model });
  await until(async () => (await p.names()).length === 1, "the row");
  await p.page.getByRole("button", { name: "More actions for Dark Reader" }).click();
  await p.page.getByRole("menuitem", { name: "Remove" }).click();
  await until(() => p.confirmation().count(), "the confirmation");
  return p;
}

async function extensionsPage({ model, dialog = [], viewport = { width: 1440, height: 900 } }) {
  const answers = [...dialog];
  const { host, daemon } = connectedHost({ model, commands: { "plugin:dialog|open": () => answers.shift() ?? null } });
  const opened = await openPage(browser.session, "program", host, { viewport },
    { path: "/index.html#/extensions", beforeLoad: (p) => p.clock.install({ time: NOW }) });
  const { page } = opened;
  return {
    ...opened,
    host,
    daemon,
    answers,
    names: () => page.locator(".extension-table tbody tr[data-id] .col-name .truncate").allTextContents(),
    dialogCalls: () => host.invocations.filter((i) => i.cmd === "plugin:dialog|open").map((i) => i.args.options),
    requests: (method, path) => daemon.requests.filter((r) => r.method === method && r.path.startsWith(path)),
    toast: (text) => until(async () => (await page.locator(".toast-message", { hasText: text }).count()) > 0, `the toast "${text}"`),
    confirmation: () => page.getByRole("alertdialog"),
  };
}

describe("the extensions screen in chromium", () => {
  it("adds from the folder and file dialogs, names a path added twice, sends nothing for a cancel and says why one is refused", async () => {
    const model = new InventoryModel();
    model.extensionSources = { [DARK]: { name: "Dark Reader", version: "4.9.1" } };
    model.invalidExtensionMessage = "manifest missing.";
    const p = await extensionsPage({ model, dialog: [DARK, DARK, null, "/home/tester/Downloads/broken.zip"] });
    const { page } = p;
    await until(() => page.getByText("No extensions yet").count(), "the empty library");

    await page.getByRole("button", { name: "From folder…" }).click();
    await p.toast("Added Dark Reader v4.9.1.");
    assert.deepEqual(p.dialogCalls(), [{ multiple: false, directory: true, title: "Choose an unpacked extension folder" }]);
    assert.deepEqual(p.requests("POST", "/v1/extensions").map((r) => r.body), [{ path: DARK }]);
    const added = model.extensions[0].id;
    await until(() => page.evaluate(() => document.activeElement?.getAttribute("data-id")).then((id) => id), "the new row focused")
      .then((id) => assert.equal(id, added));

    await page.getByRole("button", { name: "From folder…" }).click();
    await p.toast("Dark Reader is already in the library.");
    assert.deepEqual(await p.names(), ["Dark Reader"]);

    // A cancelled dialog, then an archive the daemon refuses: only the refused one is sent.
    await page.getByRole("button", { name: "From folder…" }).click();
    await until(() => p.dialogCalls().length === 3, "the cancelled dialog");
    await page.getByRole("button", { name: "Add extension" }).click();
    await p.toast("Not a valid extension: manifest missing.");
    assert.deepEqual(p.dialogCalls()[3], {
      multiple: false, directory: false, title: "Choose a .zip or .crx file", filters: [{ name: "Extension archive", extensions: ["zip", "crx"] }],
    });
    assert.deepEqual(p.requests("POST", "/v1/extensions").map((r) => r.body.path), [DARK, DARK, "/home/tester/Downloads/broken.zip"]);
    assert.deepEqual(await p.names(), ["Dark Reader"]);
    assert.deepEqual(p.violations, []);
    await p.close();
  });

  for (const [what, users, body, query, toast] of [
    ["used by no profile, unforced", [], "It is removed from your library. Your profiles are not affected.", [], "Removed Dark Reader."],
    ["used by two profiles, forced", [user("p1", "Ads"), user("p2", "Mail")], "2 profiles use it. It is removed from them too.",
      [["force", "true"]], "Removed Dark Reader from the library and 2 profiles."],
  ]) {
    it(`removes an extension ${what}`, async () => {
      const model = new InventoryModel({ profiles: [...users, user("p3", "Shop", [])], extensions: [darkReader()] });
      const p = await extensionsPage({ model });
      const { page } = p;
      await until(async () => (await p.names()).length === 1, "the row");
      // The focused row's delete command asks first.
      await page.locator('tr[data-id="ext-dark"]').focus();
      await page.keyboard.press("Delete");
      await until(() => p.confirmation().count(), "the confirmation");
      assert.equal(await p.confirmation().getByRole("heading").textContent(), "Remove Dark Reader?");
      await until(async () => (await p.confirmation().locator(".confirm-body").textContent()) === body, "the body");
      if (users.length > 1) assert.deepEqual(await p.confirmation().locator(".confirm-items li").allTextContents(), ["Ads", "Mail"]);
      await p.confirmation().getByRole("button", { name: "Remove extension" }).click();
      await p.toast(toast);
      assert.deepEqual(p.requests("DELETE", "/v1/extensions/").map((r) => r.query ?? []), [query]);
      await until(async () => (await p.names()).length === 0, "the row gone");
      assert.deepEqual(model.profiles.map((item) => item.profile.launch.extensions), [...users.map(() => []), []]);
      assert.equal(await p.confirmation().count(), 0);
      await p.close();
    });
  }

  it("asks again, naming a profile the daemon says took the extension up, and then removes it from that profile", async () => {
    const model = new InventoryModel({ profiles: [user("p1", "Ads", [])], extensions: [darkReader()] });
    const p = await extensionsPage({ model });
    const { page } = p;
    await until(async () => (await p.names()).length === 1, "the row");
    await page.locator('tr[data-id="ext-dark"]').click({ button: "right" });
    await page.getByRole("menuitem", { name: "Remove" }).click();
    await until(() => p.confirmation().count(), "the confirmation");
    // A profile the page has not listed yet starts to use it.
    model.change((m) => m.profiles.push(user("f00dcafe-0000-4000-8000-000000000001", "Shop")));
    await p.confirmation().getByRole("button", { name: "Remove extension" }).click();
    await until(async () => (await p.confirmation().getByRole("alert").textContent().catch(() => "")) ===
      "Now used by Shop. Confirm again to remove it from them.", "the second confirmation");
    assert.equal(await p.confirmation().locator(".confirm-body").textContent(), "Shop uses it. It is removed from that profile too.");
    await p.confirmation().getByRole("button", { name: "Remove extension" }).click();
    await p.toast("Removed Dark Reader from the library and 1 profile.");
    assert.deepEqual(p.requests("DELETE", "/v1/extensions/").map((r) => r.query ?? []), [[], [["force", "true"]]]);
    await p.close();
  });

  it("reads the library before a forced removal and sends none when a third profile took the extension up", async () => {
    const model = new InventoryModel({ profiles: [user("p1", "Ads"), user("p2", "Mail"), user("p3", "Shop", [])], extensions: [darkReader()] });
    const p = await openForcedRemoval(model);
    const reads = p.requests("GET", "/v1/extensions").length;
    model.change((m) => m.profiles[2].profile.launch.extensions.push(DARK));
    await p.confirmation().getByRole("button", { name: "Remove extension" }).click();
    await until(async () => (await p.confirmation().getByRole("alert").textContent().catch(() => "")) ===
      "Now used by Ads, Mail, Shop. Confirm again to remove it from them.", "the second confirmation");
    assert.equal(p.requests("GET", "/v1/extensions").length, reads + 1);
    assert.deepEqual(p.requests("DELETE", "/v1/extensions/"), []);
    assert.deepEqual(await p.confirmation().locator(".confirm-items li").allTextContents(), ["Ads", "Mail", "Shop"]);
    await p.confirmation().getByRole("button", { name: "Remove extension" }).click();
    await p.toast("Removed Dark Reader from the library and 3 profiles.");
    assert.deepEqual(p.requests("DELETE", "/v1/extensions/").map((r) => r.query), [[["force", "true"]]]);
    await p.close();
  });

  it("closes the forced removal's confirmation without a request when the fresh library no longer has the extension", async () => {
    const model = new InventoryModel({ profiles: [user("p1", "Ads"), user("p2", "Mail")], extensions: [darkReader()] });
    const p = await openForcedRemoval(model);
    const reads = p.requests("GET", "/v1/extensions").length;
    model.change((m) => { m.extensions = []; });
    await p.confirmation().getByRole("button", { name: "Remove extension" }).click();
    await until(async () => (await p.confirmation().count()) === 0, "the confirmation closed");
    assert.equal(p.requests("GET", "/v1/extensions").length, reads + 1);
    assert.deepEqual(p.requests("DELETE", "/v1/extensions/"), []);
    await until(async () => (await p.names()).length === 0, "the row gone with the fresh library");
    await p.close();
  });

  it("links the profiles that use an extension to the profile list filtered by it", async () => {
    const model = new InventoryModel({ profiles: [user("p1", "Ads"), user("p2", "Mail"), user("p3", "Shop", [])], extensions: [darkReader()] });
    const p = await extensionsPage({ model });
    const { page } = p;
    const link = page.getByRole("link", { name: "2 profiles" });
    await until(() => link.count(), "the used-by link");
    assert.equal(await link.getAttribute("title"), "Show the profiles that use Dark Reader");
    await link.click();
    await until(() => page.evaluate(() => location.hash === "#/profiles?extension=ext-dark"), "the profiles page");
    await until(async () => (await page.locator(".profile-table tbody tr[data-id]").count()) === 2, "the two profiles");
    assert.deepEqual((await page.locator(".profile-table tbody tr[data-id] .row-name").allTextContents()).sort(), ["Ads", "Mail"]);
    assert.deepEqual(await page.locator(".filter-chip .truncate").allTextContents(), ["Extension: Dark Reader"]);
    assert.deepEqual(p.violations, []);
    await p.close();
  });

  it("shows the glyph for an icon that does not load, and takes screenshots of the library in both themes", async () => {
    const model = new InventoryModel({
      profiles: [user("p1", "Ads"), user("p2", "Mail", ["/home/tester/extensions/ublock"])],
      extensions: [
        darkReader({ icon_data_url: "data:image/png;base64,bm90IGFuIGltYWdl" }),
        darkReader({ id: "ext-ublock", name: "uBlock Origin", version: "1.57.2", description: "", path: "/home/tester/extensions/ublock", icon_data_url: PIXEL, added_at: new Date(NOW - 40 * DAY).toISOString() }),
        darkReader({ id: "ext-json", name: "JSON Viewer", version: "0.18.0", description: "Formats JSON documents.", path: "/home/tester/Downloads/json-viewer.crx", size_bytes: 204_800, added_at: new Date(NOW - 2 * 3_600_000).toISOString() }),
      ],
    });
    const p = await extensionsPage({ model });
    const { page } = p;
    await until(async () => (await p.names()).join("|") === "Dark Reader|JSON Viewer|uBlock Origin", "the rows in name order");
    const glyph = (id) => page.locator(`tr[data-id="${id}"] [data-glyph="placeholder"]`).count();
    await until(async () => (await glyph("ext-dark")) === 1, "the broken icon's glyph");
    assert.equal(await glyph("ext-json"), 1);
    assert.equal(await glyph("ext-ublock"), 0);
    assert.equal(await page.locator('tr[data-id="ext-ublock"] img.extension-icon').evaluate((img) => img.naturalWidth), 1);
    assert.equal(await page.locator('tr[data-id="ext-dark"] .extension-version').getAttribute("title"), `1.5 MB (${DARK})`);
    if (ARTIFACTS) {
      mkdirSync(ARTIFACTS, { recursive: true });
      for (const theme of ["dark", "light"]) {
        await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
        await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
        await page.screenshot({ path: join(ARTIFACTS, `frontend-extensions-${theme}.png`) });
      }
    }
    // The description gives way once the table's area is 56 rem wide or less.
    const description = () => page.locator('tr[data-id="ext-dark"] .col-description').evaluate((cell) => getComputedStyle(cell).display);
    assert.equal(await description(), "table-cell");
    const width = (px) => page.locator(".extension-table-scroll").evaluate((el, w) => void (el.style.width = `${w}px`), px);
    await width(897);
    assert.equal(await description(), "table-cell");
    await width(896);
    await until(async () => (await description()) === "none", "the description hidden");
    assert.deepEqual(p.violations, []);
    await p.close();
  });
});
