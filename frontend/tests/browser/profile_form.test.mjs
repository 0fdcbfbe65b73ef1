// The profile form on the Profiles screen of the built page against a connected host:
// a new profile's body with the context's pixel ratio, Create and start, a taken name,
// a proxy added from the picker, edits that change only the browser; screenshots.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { InventoryModel, connectedHost, openPage, profileItem, sharedBrowser, until } from "./support.mjs";

const browser = sharedBrowser();
const ARTIFACTS = process.env.VORN_ARTIFACTS_DIR;
const WIN = "8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

/** A Windows Chrome profile with its detail fields. */
const winProfile = () => {
  const item = profileItem(WIN, "Win");
  return {
    ...item,
    profile: {
      ...item.profile, local_folder_id: null, network: { proxy_id: null }, overrides: { platform: "windows", brand: "Chrome" },
      identity: { canvas: "real" }, launch: { headless: false, start_urls: [] }, tags: [], notes: "",
    },
  };
};

async function formPage({ deviceScaleFactor = 1, setup = () => undefined } = {}) {
  const model = new InventoryModel({ profiles: [winProfile()] });
  setup(model);
  const { host, daemon } = connectedHost({ model });
  const opened = await openPage(browser.session, "program", host, { viewport: { width: 1400, height: 1000 }, deviceScaleFactor }, { path: "/index.html" });
  const { page } = opened;
  const writes = () => daemon.requests.filter((r) => r.method !== "GET" && r.path !== "/v1/display").map((r) => ({ method: r.method, path: r.path, body: r.body }));
  const toasts = () => page.$$eval(".toast-message", (els) => els.map((el) => el.textContent));
  await until(() => page.locator("tbody tr[data-id]").count(), "the rows");
  const dialog = (name) => page.getByRole("dialog", { name });
  const gone = (name) => until(async () => (await dialog(name).count()) === 0, `${name} closed`);
  const openNew = async () => {
    await page.getByRole("toolbar").getByRole("button", { name: "Create profile" }).click();
    await until(() => dialog("New profile").count(), "the new profile form");
    return dialog("New profile");
  };
  const openEdit = async () => {
    await page.getByRole("button", { name: "More actions for Win" }).click();
    await page.getByRole("menuitem", { name: "Edit", exact: true }).click();
    await until(() => dialog("Edit profile").count(), "the edit form");
    return dialog("Edit profile");
  };
  return { ...opened, model, daemon, writes, toasts, dialog, gone, openNew, openEdit };
}

describe("the profile form in chromium", () => {
  it("creates a profile named \"  A  \" as \"A\" on linux with the context's pixel ratio and no identity", async () => {
    const p = await formPage({ deviceScaleFactor: 1.25 });
    const form = await p.openNew();
    await form.getByLabel("Name").fill("  A  ");
    await form.getByRole("button", { name: "Create profile" }).click();
    await p.gone("New profile");
    const [post] = p.writes();
    assert.equal(post.path, "/v1/profiles");
    assert.equal(post.body.name, "A");
    assert.equal(post.body.overrides.platform, "linux");
    assert.equal(post.body.overrides.devicePixelRatio, 1.25);
    assert.equal("identity" in post.body, false);
    await until(async () => (await p.toasts()).includes("A created."), "the created toast");
    await until(() => p.page.locator("tbody tr[data-id]").count().then((n) => n === 2), "the new row");
    assert.deepEqual(p.violations, []);
    await p.close();
  });

  it("\"Create and start\" posts the profile and then its run", async () => {
    const p = await formPage();
    const form = await p.openNew();
    await form.getByLabel("Name").fill("Runner");
    await form.getByRole("button", { name: "Create and start" }).click();
    await until(async () => (await p.toasts()).includes("Runner started."), "the started toast");
    const [post, run] = p.writes();
    assert.equal(post.path, "/v1/profiles");
    const created = p.model.profiles.find((item) => item.profile.name === "Runner").profile.id;
    assert.deepEqual([run.method, run.path], ["POST", `/v1/profiles/${created}/run`]);
    await p.close();
  });

  it("shows a taken name under the name field, focused", async () => {
    const p = await formPage({
      setup: (model) => (model.createAnswer = (body) => ({
        status: 409, body: { error: "profile.name_taken", message: "profile name taken", details: { name: body.name, existing: "Win" } },
      })),
    });
    const form = await p.openNew();
    await form.getByLabel("Name").fill("win");
    await form.getByLabel("Name").press("Enter");
    await until(() => form.getByText("“Win” already exists (names ignore case). Choose another name.").count(), "the name error");
    assert.equal(await p.page.evaluate(() => document.activeElement?.labels?.[0]?.textContent), "Name");
    assert.equal(await form.getByRole("alert").count(), 0);
    await p.close();
  });

  it("\"Add new proxy…\" selects the proxy it creates", async () => {
    const p = await formPage();
    const form = await p.openNew();
    await form.getByRole("button", { name: "Proxy", exact: true }).click();
    await p.page.getByRole("option", { name: "Add new proxy…" }).click();
    await until(() => p.dialog("Add proxy").count(), "the proxy dialog");
    await p.dialog("Add proxy").getByLabel("Proxy lines").fill("198.51.100.7:3128");
    await p.dialog("Add proxy").locator(".proxy-submit").click();
    await p.gone("Add proxy");
    await until(async () => (await form.getByRole("button", { name: "Proxy", exact: true }).textContent()) === "198.51.100.7:3128", "the new proxy chosen");
    await form.getByLabel("Name").fill("Proxied");
    await form.getByRole("button", { name: "Create profile" }).click();
    await p.gone("New profile");
    const post = p.writes().find((w) => w.path === "/v1/profiles");
    assert.equal(post.body.network.proxy_id, p.model.proxies[0].id);
    await p.close();
  });

  it("an edit only to Edge keeping the identity sends nothing; a new identity sends the reclaim alone", async () => {
    for (const [choice, expected] of [
      ["Keep the current identity", []],
      ["New identity for the new platform", [{ method: "POST", path: `/v1/profiles/${WIN}/identity/reclaim`, body: { platform: "windows", brand: "Edge" } }]],
    ]) {
      const p = await formPage();
      const form = await p.openEdit();
      await form.getByRole("radio", { name: "Edge" }).click();
      await form.getByRole("radio", { name: choice }).check();
      await form.getByRole("button", { name: "Save changes" }).click();
      await p.gone("Edit profile");
      assert.deepEqual(p.writes(), expected, choice);
      await p.close();
    }
  });

  /** Opens the review for `count` profiles named `name`. */
  const review = async (p, name, count) => {
    const form = await p.openNew();
    await form.getByLabel("Name").fill(name);
    await form.getByLabel("Quantity").fill(String(count));
    await form.getByRole("button", { name: `Create ${count} profiles` }).click();
    const dialog = p.dialog("Review new profiles");
    await until(() => dialog.getByText("Ready to create").count(), "the preview");
    return dialog;
  };
  const resultRows = (dialog) => dialog.getByRole("table", { name: "Creation results" }).locator("tr")
    .evaluateAll((rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
  const bulkSizes = (p) => p.writes().filter((w) => w.path === "/v1/profiles/bulk").map((w) => w.body.items.length);

  it("a quantity of 60 opens the review, and \"Create 60 profiles\" sends batches of 25, 25 and 10", async () => {
    const p = await formPage();
    const dialog = await review(p, "Name", 60);
    assert.deepEqual(p.writes().find((w) => w.path === "/v1/profiles/bulk/preview").body, {
      count: 60, name_pattern: "Name {n}", os: "linux", local_folder_id: null, tags: [], proxy_id: null, identity: { mode: "synthetic" },
    });
    assert.equal(await dialog.getByText("Creates 60 profiles.").count(), 1);
    await dialog.getByRole("button", { name: "Create 60 profiles" }).click();
    await until(() => dialog.getByRole("heading", { name: "Done" }).count(), "the creation done");
    assert.deepEqual(bulkSizes(p), [25, 25, 10]);
    const rows = await resultRows(dialog);
    assert.deepEqual(rows.slice(0, 3), [["1", "Name 1", "Created"], ["2", "Name 2", "Created"], ["3", "Name 3", "Created"]]);
    assert.equal(rows.length, 25);
    await until(() => p.page.locator("tbody tr[data-id]").count().then((n) => n === 61), "the new rows listed");
    await dialog.getByRole("button", { name: "Close" }).last().click();
    await p.gone("Review new profiles");
    await p.close();
  });

  it("a batch answered with 24 ids leaves all 25 rows unconfirmed and sends no further batch", async () => {
    const p = await formPage({
      setup: (model) => (model.bulkAnswer = (items, batch, m) => (batch === 1
        ? { body: { created: items.slice(1).map((item) => m.addProfile(item).id), errors: [] } } : undefined)),
    });
    const dialog = await review(p, "Name", 60);
    await dialog.getByRole("button", { name: "Create 60 profiles" }).click();
    await until(() => dialog.getByRole("heading", { name: "Some profiles may not have been created" }).count(), "the unconfirmed heading");
    assert.deepEqual(bulkSizes(p), [25]);
    const rows = await resultRows(dialog);
    assert.deepEqual(new Set(rows.map((row) => row[2])), new Set(["Unconfirmed"]));
    assert.equal(rows.length, 25);
    if (ARTIFACTS) {
      mkdirSync(ARTIFACTS, { recursive: true });
      for (const theme of ["dark", "light"]) {
        await p.page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
        await p.page.screenshot({ path: join(ARTIFACTS, `frontend-profile-form-unconfirmed-${theme}.png`) });
      }
    }
    await p.close();
  });

  it("an error on row 3 fails that row and gives the created ids in order to the others", async () => {
    const p = await formPage({
      setup: (model) => (model.bulkAnswer = (items, _batch, m) => ({
        body: {
          created: items.filter((_, i) => i !== 2).map((item) => m.addProfile(item).id),
          errors: [{ row: 3, message: "name already exists" }],
        },
      })),
    });
    const dialog = await review(p, "Name", 25);
    await dialog.getByRole("button", { name: "Create 25 profiles" }).click();
    await until(() => dialog.getByRole("heading", { name: "Done" }).count(), "the creation done");
    const rows = await resultRows(dialog);
    assert.deepEqual(rows[2], ["3", "Name 3", "Failed: A profile with that name already exists."]);
    assert.equal(rows.filter((row) => row[2] === "Created").length, 24);
    assert.deepEqual(p.model.profiles.slice(1).map((item) => item.profile.name), rows.filter((row) => row[2] === "Created").map((row) => row[1]));
    await p.close();
  });

  it("takes screenshots of the new and edit forms in both themes", { skip: !ARTIFACTS }, async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    const p = await formPage();
    for (const theme of ["dark", "light"]) {
      await p.page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      const form = await p.openNew();
      await form.getByLabel("Name").fill("amz-seller-01");
      await form.getByRole("button", { name: "Advanced settings" }).click();
      await p.page.screenshot({ path: join(ARTIFACTS, `frontend-profile-form-new-${theme}.png`) });
      await p.page.keyboard.press("Escape");
      await p.gone("New profile");
      const edit = await p.openEdit();
      await edit.getByRole("radio", { name: "Edge" }).click();
      await p.page.screenshot({ path: join(ARTIFACTS, `frontend-profile-form-edit-${theme}.png`) });
      await p.page.keyboard.press("Escape");
      await p.gone("Edit profile");
      await review(p, "amz-seller", 3);
      await p.page.screenshot({ path: join(ARTIFACTS, `frontend-profile-form-review-${theme}.png`) });
      await p.page.keyboard.press("Escape");
      await p.gone("Review new profiles");
    }
    await p.close();
  });
});
