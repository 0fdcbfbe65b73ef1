// The browser engines in the built page against a connected host: the automatic
// first install with its job poll and its outcome toasts, the update check, the
// sidebar's install row, the flag the daemon refuses, the start gate on the profile
// list, the version menu; screenshots of the section. Where time matters the page's
// clock moves only when the test says so.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import {
  BrowserModel, DEFAULT_BROWSER, InventoryModel, browserRecord, connectedHost, eventFrames, openPage, profileItem,
  settled, sharedBrowser, until,
} from "./support.mjs";

const browser = sharedBrowser();
const ARTIFACTS = process.env.VORN_ARTIFACTS_DIR;
const START = Date.UTC(2026, 0, 5, 9, 0, 0);
const NEXT = "123.0.6312.58-vorn.1";
const FAILED = "The install failed. Try again, or copy diagnostics from Settings › About.";
const VIEWPORT = { viewport: { width: 1440, height: 900 } };

async function enginePage({ browsers = new BrowserModel(), profiles = [], path = "/index.html#/settings/engine", clock = false } = {}) {
  const model = new InventoryModel({ profiles, browsers });
  const { host, daemon } = connectedHost({ model });
  const opened = await openPage(browser.session, "program", host, VIEWPORT, {
    path,
    beforeLoad: clock ? async (p) => {
      await p.clock.install({ time: START });
      await p.clock.pauseAt(START + 1000);
    } : undefined,
  });
  const { page } = opened;
  const sent = (method, path) => daemon.requests.filter((r) => r.method === method && (typeof path === "string" ? r.path === path : path.test(r.path)));
  const toasts = () => page.$$eval(".toast-message", (els) => els.map((el) => el.textContent));
  // The data cache tells its observers on a timer: with the clock paused, it moves on in small steps.
  const ticking = (condition) => async () => (clock && (await page.clock.runFor(20)), condition());
  const section = page.locator(".engine-section");
  const frames = eventFrames();
  const event = async (fields) => {
    await until(() => host.commandsInvoked().includes("events_subscribe"), "the event subscription");
    const at = new Date(clock ? await page.evaluate(() => Date.now()) : Date.now()).toISOString();
    await opened.deliver("daemon:event-frame", frames.envelope({ type: "browser.install", at, ...fields }));
  };
  // The sidebar's status row, without its tooltip's hidden description.
  const rowText = () => page.locator(".system-area .system-row-text").textContent({ timeout: 100 }).catch(() => null);
  // A paused clock draws no frames: the page's own work in flight is let through in small steps instead.
  const quiet = async () => {
    for (let step = 0; step < 10; step++) await page.clock.runFor(20);
  };
  return { ...opened, model, host, daemon, sent, toasts, ticking, section, event, rowText, quiet };
}

describe("browser engines in chromium", () => {
  for (const outcome of ["error", "done"]) {
    it(`installs the release by itself once, polls its job every 2 s, and toasts its ${outcome}`, async () => {
      const p = await enginePage({ browsers: new BrowserModel({ installed: [] }), path: "/index.html", clock: true });
      const { page, model, sent, toasts, ticking, violations, close } = p;
      const installs = () => sent("POST", "/v1/browsers/install");
      const polls = () => sent("GET", /^\/v1\/browsers\/jobs\//);
      await until(ticking(() => installs().length === 1 && model.browsers.jobs.size === 1), "the automatic install");
      assert.deepEqual(installs()[0].body, { channel: "stable", version: DEFAULT_BROWSER });
      const [jobId] = model.browsers.jobs.keys();
      for (let poll = 1; poll <= 3; poll++) {
        await page.clock.runFor(2000);
        await until(ticking(() => polls().length === poll), `job poll ${poll}`);
      }
      assert.ok(polls().every((r) => r.path === `/v1/browsers/jobs/${jobId}`));
      await until(ticking(async () => (await p.rowText()) === "Downloading browser"), "the install row");

      const reads = sent("GET", "/v1/browsers").length;
      if (outcome === "error") {
        model.browsers.finishJobs("error", { error: "browser.install_failed", message: "sha256 differs", details: { code: "browser.checksum_mismatch" } });
      } else model.browsers.finishJobs("done");
      await page.clock.runFor(2000);
      if (outcome === "error") {
        await until(ticking(async () => (await toasts()).includes(FAILED)), "the failure toast");
        await page.clock.runFor(600_000);
        await p.quiet();
        assert.equal(installs().length, 1);
      } else {
        await until(ticking(async () => (await toasts()).includes(`Vorn Browser ${DEFAULT_BROWSER} installed.`)), "the installed toast");
        await until(ticking(() => sent("GET", "/v1/browsers").length > reads), "the installed list read again");
        await until(ticking(async () => (await p.rowText()) === null), "the install row gone");
      }
      const after = polls().length;
      await page.clock.runFor(4000);
      await p.quiet();
      assert.equal(polls().length, after, "no poll once the job ended");
      if (outcome === "error") {
        // Nothing installed and nothing installing: the first-run banner offers the install, in the section.
        await page.locator(".engine-banner").getByRole("button", { name: "Install browser" }).click();
        await until(ticking(() => installs().length === 2), "the install from the banner");
        assert.deepEqual(installs()[1].body, { channel: "stable", version: DEFAULT_BROWSER });
        assert.equal(await page.evaluate(() => location.hash), "#/settings/engine");
        await until(ticking(async () => (await p.section.locator(".engine-progress").count()) === 1), "the progress in the section");
      }
      assert.deepEqual(violations, []);
      await close();
    });
  }

  it("shows Up to date for 3 seconds after a check that ended well", async () => {
    const p = await enginePage({ clock: true });
    const { page, section, sent, ticking, close } = p;
    await until(ticking(async () => (await section.locator(".engine-current h3").textContent({ timeout: 100 }).catch(() => null)) === "Vorn Browser 122"), "the current engine");
    assert.equal(await page.locator(".settings-dialog .dialog-title").textContent(), "Settings");
    const check = section.getByRole("button", { name: "Check for updates" });
    await until(ticking(async () => (await check.count()) === 1), "the check button");
    const reads = sent("GET", "/v1/browsers/available").length;
    await check.click();
    const upToDate = section.getByText("Up to date", { exact: true });
    await until(ticking(async () => (await upToDate.count()) === 1), "Up to date");
    assert.equal(sent("GET", "/v1/browsers/available").length, reads + 1);
    assert.deepEqual(sent("GET", "/v1/browsers/available").at(-1).query, [["channel", "stable"]]);
    await page.clock.runFor(2500);
    await p.quiet();
    assert.equal(await upToDate.count(), 1);
    await page.clock.runFor(500);
    await until(ticking(async () => (await upToDate.count()) === 0 && (await check.count()) === 1), "the check button back");
    await close();
  });

  it("shows the download's percent in the sidebar for an install event", async () => {
    const { page, event, rowText, close } = await enginePage({ path: "/index.html" });
    await until(async () => (await page.locator("tbody, .empty-state").count()) > 0, "the profiles page");
    await event({ version: NEXT, phase: "download", bytes: 62, total: 100 });
    const area = page.locator(".system-area");
    await until(async () => (await rowText()) === "Downloading browser 62%", "the install row");
    assert.equal(await area.getByRole("progressbar").getAttribute("aria-valuenow"), "62");
    assert.equal(await area.getByRole("progressbar").getAttribute("aria-label"), `Installing Vorn Browser ${NEXT}`);
    await event({ version: NEXT, phase: "verify" });
    await until(async () => (await rowText()) === "Installing browser", "the verify phase");
    assert.equal(await area.getByRole("progressbar").getAttribute("data-indeterminate"), "");
    await close();
  });

  it("asks again without the integrity flag the daemon refuses", async () => {
    const browsers = new BrowserModel();
    browsers.refusedFlags = ["integrity"];
    const { sent, section, close } = await enginePage({ browsers });
    await until(async () => (await section.locator(`tr[data-version="${DEFAULT_BROWSER}"]`).count()) === 1, "the installed versions");
    const queries = sent("GET", "/v1/browsers").map((r) => r.query);
    const refused = queries.findIndex((q) => JSON.stringify(q) === JSON.stringify([["integrity", "true"], ["capabilities", "true"]]));
    assert.ok(refused >= 0, JSON.stringify(queries));
    assert.deepEqual(queries.slice(refused + 1).find((q) => q.some(([flag]) => flag === "integrity")), undefined);
    assert.ok(queries.slice(refused + 1).some((q) => JSON.stringify(q) === JSON.stringify([["capabilities", "true"]])), JSON.stringify(queries));
    // Without the integrity proof the row says nothing of it.
    assert.equal(await section.locator(".engine-integrity").count(), 0);
    await close();
  });

  it("keeps a profile pinned to a version that is not installed from starting", async () => {
    const pinned = profileItem("1d2e3f4a-5b6c-4d7e-8f9a-0b1c2d3e4f5a", "Pinned");
    pinned.profile.browser_version = "120.0.1";
    const free = profileItem("2e3f4a5b-6c7d-4e8f-9a0b-1c2d3e4f5a6b", "Free");
    const { page, sent, close } = await enginePage({ profiles: [pinned, free], path: "/index.html" });
    const start = page.getByRole("button", { name: "Start Pinned" });
    await until(async () => (await start.getAttribute("aria-disabled").catch(() => null)) === "true", "the blocked start");
    assert.equal(await page.getByRole("button", { name: "Start Free" }).getAttribute("aria-disabled"), null);
    await start.hover();
    const tip = page.getByRole("tooltip");
    await until(async () => (await tip.textContent().catch(() => null)) === "Vorn Browser 120.0.1 isn't installed. Open Settings.", "the reason");
    await start.click({ force: true });
    await settled(page);
    assert.equal(sent("POST", /\/run$/).length, 0);
    await close();
  });

  it("copies a version's path and removes it after asking; the only version stays", async () => {
    const browsers = new BrowserModel({ installed: [browserRecord(DEFAULT_BROWSER, { isDefault: true }), browserRecord("121.0.6167.85-vorn.2")] });
    const { page, section, sent, toasts, close } = await enginePage({ browsers });
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    const more = (version) => section.getByRole("button", { name: `More actions for ${version}` });
    await until(async () => (await more("121.0.6167.85-vorn.2").count()) === 1, "the version rows");
    assert.deepEqual(await section.locator("tbody .engine-version > .mono").allTextContents(), ["122", "121"]);
    assert.equal(await section.locator(`tr[data-version="${DEFAULT_BROWSER}"] .engine-chip`).textContent(), "Default");

    await more("121.0.6167.85-vorn.2").click();
    const menu = page.getByRole("menu", { name: "Actions for 121.0.6167.85-vorn.2" });
    await menu.getByRole("menuitem", { name: "Copy path" }).click();
    await until(async () => (await toasts()).includes("Path copied."), "the copy toast");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), browsers.installed[1].path);

    await more("121.0.6167.85-vorn.2").click();
    await menu.getByRole("menuitem", { name: "Remove" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Remove 121.0.6167.85-vorn.2?" });
    await dialog.getByRole("button", { name: "Remove version" }).click();
    await until(async () => (await toasts()).includes("121.0.6167.85-vorn.2 removed."), "the removed toast");
    assert.deepEqual(sent("DELETE", /^\/v1\/browsers\//).map((r) => r.path), ["/v1/browsers/121.0.6167.85-vorn.2"]);
    await until(async () => (await more("121.0.6167.85-vorn.2").count()) === 0, "the row gone");

    await more(DEFAULT_BROWSER).click();
    const last = page.getByRole("menu", { name: `Actions for ${DEFAULT_BROWSER}` }).getByRole("menuitem", { name: "Remove" });
    assert.equal(await last.getAttribute("aria-disabled"), "true");
    assert.equal(await last.getAttribute("title"), "The only installed version");
    await close();
  });

  it("reinstalls a damaged version after asking, and switches automatic updates off", async () => {
    const installed = [browserRecord(DEFAULT_BROWSER, { isDefault: true, integrity: { status: "failed", path: "libvorn.so" } })];
    const { page, section, sent, model, close } = await enginePage({ browsers: new BrowserModel({ installed }) });
    const banner = section.locator(".engine-notice", { hasText: "has a damaged file" });
    await until(async () => (await banner.getByRole("button", { name: "Reinstall" }).count()) === 1, "the damaged notice");
    assert.equal(await banner.locator("p").first().textContent(), `${DEFAULT_BROWSER} has a damaged file. Remove it and install it again. Damaged: libvorn.so`);
    await banner.getByRole("button", { name: "Reinstall" }).click();
    const dialog = page.getByRole("alertdialog", { name: `Reinstall ${DEFAULT_BROWSER}?` });
    await dialog.getByRole("button", { name: "Reinstall" }).click();
    await until(() => sent("POST", "/v1/browsers/install").length === 1, "the reinstall");
    assert.deepEqual(sent("POST", "/v1/browsers/install")[0].body, { channel: "stable", version: DEFAULT_BROWSER, replace: true });
    // While it runs, the notice says why it cannot start another.
    await until(async () => (await banner.textContent()).includes("Reinstall is available when Vorn is connected and signed in, and no install is running."), "the blocked reinstall");

    const toggle = section.getByRole("switch", { name: "Update automatically" });
    assert.equal(await toggle.getAttribute("aria-checked"), "true");
    await toggle.click();
    await until(async () => (await toggle.getAttribute("aria-checked")) === "false", "automatic updates off");
    assert.deepEqual(sent("PUT", "/v1/browsers/updates").map((r) => r.body), [{ enabled: false }]);
    assert.equal(model.browsers.autoUpdates, false);
    await close();
  });

  it("takes screenshots of the section installing, damaged and installed in both themes", { skip: !ARTIFACTS }, async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    for (const theme of ["dark", "light"]) {
      for (const state of ["installing", "damaged", "installed"]) {
        const installed = state === "damaged"
          ? [browserRecord(DEFAULT_BROWSER, { isDefault: true, integrity: { status: "failed", path: `${DEFAULT_BROWSER}/libvorn.so` } }),
            browserRecord("121.0.6167.85-vorn.2", { integrity: { status: "failed", path: null }, reinstall: false })]
          : [browserRecord(DEFAULT_BROWSER, { isDefault: true })];
        const { page, section, event, close } = await enginePage({ browsers: new BrowserModel({ installed }) });
        await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
        await until(async () => (await section.locator("tbody tr").count()) === installed.length, "the versions");
        if (state === "installing") {
          await event({ version: NEXT, phase: "download", bytes: 62 * 1024 * 1024, total: 100 * 1024 * 1024 });
          await until(async () => (await section.locator(".engine-progress-line").textContent({ timeout: 100 }).catch(() => null)) === "Downloading 62 MB of 100 MB · 62%", "the progress");
        }
        if (state === "damaged") {
          await until(async () => (await section.getByRole("button", { name: "Reinstall" }).count()) === 1, "the reinstall");
          assert.match(await section.locator(".engine-notice").nth(1).textContent(), /Reinstall it from a terminal: vorn browsers rm 121\.0\.6167\.85-vorn\.2/);
        }
        if (state === "installed") await until(async () => (await section.getByText("Files verified").count()) === 0 && (await section.getByRole("button", { name: "Check for updates" }).count()) === 1, "the check");
        await settled(page);
        await page.screenshot({ path: join(ARTIFACTS, `frontend-engine-${state}-${theme}.png`) });
        await close();
      }
    }
  });
});
