// The profile details panel of the built page against a connected host: the header's
// actions, the overview's developer data and launch-option notice, a row without the
// cdp permission, the proxy check, the profile folder, the identity's failed read and
// its mismatch warning; screenshots of each tab in both themes.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import {
  DATA_DIR, DEFAULT_BROWSER, InventoryModel, Rejection, connectedHost, openPage, profileItem, settled, sharedBrowser, toastsOf, unavailable,
  until,
} from "./support.mjs";

const browser = sharedBrowser();
const ARTIFACTS = process.env.VORN_ARTIFACTS_DIR;
const SHOP = "3f2a9c1e-8b3a-4d4f-8e2b-6a7f8e9d0c1b";
const ADS = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
const PROXY = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
const WS = "ws://127.0.0.1:9333/devtools/browser/0c1d2e3f";
const ACCESS = "Access restricted for this workspace.";

const running = (id, name, lifecycle = {}) => {
  const item = profileItem(id, name, "running");
  return { ...item, lifecycle: { ...item.lifecycle, browser_version: DEFAULT_BROWSER, headless: false, ...lifecycle } };
};
const withPermissions = (item, permissions) => ({ ...item, permissions: { ...item.permissions, ...permissions } });
const checkedProxy = (country) => ({
  id: PROXY, type: "socks5", name: "Paris exit", host: "198.51.100.7", port: 1080,
  last_check: { ok: true, at: new Date().toISOString(), latency_ms: 140, country },
});
const withProxy = (item) => ({ ...item, profile: { ...item.profile, proxy_id: PROXY } });

async function detailsPage({ profiles, proxies = [], routes = () => ({}), setup = () => {}, commands = {}, width = 1440 }) {
  const model = new InventoryModel({ profiles, proxies });
  setup(model);
  const { host, daemon } = connectedHost({ model, routes: routes(model), commands });
  const opened = await openPage(browser.session, "program", host, { viewport: { width, height: 900 } });
  const { page } = opened;
  const panel = page.getByRole("complementary", { name: "Details" });
  const sent = (method, path) => daemon.requests.filter((r) => r.method === method && r.path === path);
  const { toasts, toasted } = toastsOf(page);
  const row = (id) => page.locator(`tr[data-id="${id}"]`);
  await until(async () => (await row(profiles[0].profile.id).count()) === 1, "the rows");
  /** Opens the details of `id` from its row's name, as a user does. */
  const open = async (id, name) => {
    await row(id).locator(".row-name").click();
    await until(async () => (await panel.getByRole("heading", { level: 2 }).textContent().catch(() => null)) === name, `the details of ${name}`);
  };
  const tab = async (name) => {
    await panel.getByRole("tab", { name }).click();
    await until(async () => (await panel.getByRole("tab", { name }).getAttribute("aria-selected")) === "true", `the ${name} tab`);
  };
  const field = (label) => panel.locator("dt", { hasText: new RegExp(`^${label}$`) }).locator("xpath=following-sibling::dd[1]");
  return { ...opened, model, host, daemon, panel, sent, toasts, toasted, row, open, tab, field };
}

describe("the profile details in chromium", () => {
  it("shows the developer data, copies the CDP address and leaves out a missing runtime", async () => {
    const shop = { ...running(SHOP, "Shop"), detail: { runtime: { pid: 4711, debug_port: 9333, ws_endpoint: WS, cdp_http: "http://127.0.0.1:9333" } } };
    const ads = { ...running(ADS, "Ads", { headless: true }), detail: { runtime: null } };
    const p = await detailsPage({ profiles: [shop, ads] });
    const { page, panel, field, violations, close } = p;
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await p.open(SHOP, "Shop");
    // Opened by the user: the selected tab has the focus.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Overview");
    assert.equal(await panel.getByRole("tablist", { name: "Profile sections" }).getByRole("tab").allTextContents().then((t) => t.join("|")),
      "Overview|Identity|Network|Storage");
    await panel.getByText("Developer").click();
    await until(async () => (await field("Process id").textContent().catch(() => null)) === "4711", "the process id");
    assert.equal(await field("Debug port").textContent(), "9333");
    assert.equal(await field("Vorn Browser").textContent(), DEFAULT_BROWSER);
    assert.equal(await field("Headless").textContent(), "No");
    await panel.getByRole("button", { name: "Copy CDP WebSocket" }).click();
    await p.toasted("CDP WebSocket copied.");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), WS);

    await p.open(ADS, "Ads");
    await until(async () => p.sent("GET", `/v1/profiles/${ADS}`).length === 1, "the detail read");
    await panel.getByText("Developer").click();
    await until(async () => (await field("Vorn Browser").textContent().catch(() => null)) === DEFAULT_BROWSER, "the lifecycle's version");
    assert.equal(await field("Headless").textContent(), "Yes");
    await settled(page);
    for (const label of ["Process id", "Debug port", "CDP WebSocket", "CDP HTTP"]) assert.equal(await field(label).count(), 0, label);
    assert.equal(await field("Profile ID").locator(".mono").textContent(), ADS);

    // Escape inside the panel closes it.
    await panel.getByRole("tab", { name: "Overview" }).focus();
    await page.keyboard.press("Escape");
    await until(async () => (await panel.count()) === 0, "the panel closed");
    assert.deepEqual(violations, []);
    await close();
  });

  it("removes the ignored launch options, and without the edit permission says who may", async () => {
    const shop = { ...profileItem(SHOP, "Shop"), launchArgs: { ignored: ["--a", "--b"], retained: ["--lang=de"] } };
    const ads = { ...withPermissions(profileItem(ADS, "Ads"), { edit: false }), launchArgs: { ignored: ["--c"], retained: [] } };
    const p = await detailsPage({
      profiles: [shop, ads],
      routes: (model) => {
        const patch = model.routes()["PATCH /v1/profiles/{id}"];
        return {
          "PATCH /v1/profiles/{id}": (req) => {
            if (!model.failNextPatch) return patch(req);
            model.failNextPatch = false;
            return { status: 409, body: { error: "profile.running", message: "profile is running" } };
          },
        };
      },
    });
    const { panel, close } = p;
    await p.open(SHOP, "Shop");
    const notice = panel.locator(".launch-notice");
    await until(async () => (await notice.count()) === 1, "the notice");
    assert.match(await notice.textContent(), /^Some launch options in this profile were ignored for safety\.Ignored: --a, --bRemove them$/);
    // The first change fails: its text is toasted and the notice stays.
    p.model.failNextPatch = true;
    await notice.getByRole("button", { name: "Remove them" }).click();
    await p.toasted("Stop the profile before changing it.");
    assert.equal(await notice.count(), 1);
    await notice.getByRole("button", { name: "Remove them" }).click();
    await p.toasted("Ignored launch options removed from Shop.");
    assert.deepEqual(p.sent("PATCH", `/v1/profiles/${SHOP}`).map((r) => r.body), Array(2).fill({ launch: { extra_args: ["--lang=de"] } }));
    await until(async () => (await notice.count()) === 0, "the notice gone after the report's new read");
    assert.equal(p.sent("GET", `/v1/profiles/${SHOP}/launch-args`).length, 2);

    await p.open(ADS, "Ads");
    await until(async () => (await notice.count()) === 1, "the notice without the action");
    assert.equal(await notice.getByRole("button").count(), 0);
    assert.ok((await notice.textContent()).endsWith("Only a workspace owner or manager can remove them from a shared profile."));
    assert.equal(await panel.getByRole("button", { name: "Edit", exact: true }).getAttribute("aria-disabled"), "true");
    await close();
  });

  it("leaves the focus alone when the details open by themselves, and shows a failed detail read", async () => {
    const p = await detailsPage({
      profiles: [profileItem(SHOP, "Shop")], width: 1680,
      routes: () => ({ [`GET /v1/profiles/${SHOP}`]: () => ({ status: 500, body: { error: "internal", message: "store unavailable" } }) }),
    });
    const { page, panel, close } = p;
    await until(async () => (await panel.getByRole("alert").textContent().catch(() => null)) === "Profile list unavailable. Try again.", "the banner");
    assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
    assert.equal(await panel.getByRole("tab", { name: "Overview" }).getAttribute("aria-selected"), "true");
    await close();
  });

  it("reads nothing of a row without the cdp permission and restricts its identity", async () => {
    const shop = withPermissions(profileItem(SHOP, "Shop"), { cdp: false });
    const p = await detailsPage({ profiles: [shop] });
    const { page, panel, close } = p;
    await p.open(SHOP, "Shop");
    await p.tab("Identity");
    await until(async () => (await panel.getByRole("tabpanel").textContent()) === ACCESS, "the restricted identity");
    await p.tab("Storage");
    await until(async () => (await panel.getByText("Profile data").count()) === 1, "the profile folder");
    assert.equal(await panel.getByText("Cookies", { exact: true }).count(), 0);
    await p.tab("Overview");
    await settled(page);
    const reads = p.daemon.requests.filter((r) => r.path.startsWith(`/v1/profiles/${SHOP}`)).map((r) => `${r.method} ${r.path}`);
    assert.deepEqual(reads, []);
    await close();
  });

  it("checks the proxy once from the Network tab and opens the profile's folder", async () => {
    const shop = withProxy(profileItem(SHOP, "Shop"));
    const p = await detailsPage({ profiles: [shop], proxies: [{ ...checkedProxy("FR"), last_check: null }] });
    const { panel, host, field, close } = p;
    await p.open(SHOP, "Shop");
    await p.tab("Network");
    assert.equal(await field("Type").textContent(), "SOCKS5");
    await panel.getByRole("button", { name: "Check now" }).click();
    await until(async () => (await field("Speed").textContent().catch(() => null)) === "120 ms", "the checked speed");
    assert.equal(p.sent("POST", `/v1/proxies/${PROXY}/check`).length, 1);
    assert.match(await field("Status").textContent(), /^WorkingChecked /);
    assert.equal(await field("Country").locator(".country-label").getAttribute("title"), "United States (US)");

    await p.tab("Storage");
    await panel.getByRole("button", { name: "Open folder" }).click();
    await until(() => host.calls("open_path").length === 1, "the folder opened");
    assert.deepEqual(host.calls("open_path")[0].args, { path: `${DATA_DIR}/profiles/${SHOP}` });
    assert.equal(await panel.getByRole("button", { name: "Export…" }).getAttribute("aria-disabled"), "true");
    await close();
  });

  it("takes the daemon's home without the host's data folder and toasts the folder's failures", async () => {
    const host = { offers: true };
    const commands = {
      data_dir_info: () => new Rejection("data folder unknown"),
      open_path: () => (host.offers ? new Rejection("xdg-open failed") : unavailable("open_path")),
    };
    const p = await detailsPage({
      profiles: [profileItem(SHOP, "Shop")], commands,
      routes: () => ({ "GET /v1/health": () => ({ body: { version: "1.0.0", home: "C:\\Users\\u\\Vorn\\" } }) }),
    });
    const { panel, close } = p;
    await p.open(SHOP, "Shop");
    await p.tab("Storage");
    await until(async () => (await panel.locator(".details-path").textContent()) === `C:\\Users\\u\\Vorn\\profiles\\${SHOP}`, "the daemon's home");
    await panel.getByRole("button", { name: "Open folder" }).click();
    await p.toasted("Something went wrong. Try again.");
    host.offers = false;
    await panel.getByRole("button", { name: "Open folder" }).click();
    await p.toasted("Available in the desktop app");
    await close();
  });

  it("reads a failed identity again on Retry and warns when the proxy's country and the timezone disagree", async () => {
    const shop = {
      ...withProxy(profileItem(SHOP, "Shop")),
      detail: { identity: { mode: "synthetic", canvas: "real" }, overrides: { timezone: "Europe/Berlin" }, network: { webrtc: "proxy-only", proxy_id: PROXY } },
      identityReply: {
        persona: { compatibility: { os_family: "windows" }, display: { width: 1920, height: 1080, device_pixel_ratio: 1 } },
        warnings: [{ code: "override_shadows_geo", message: "tz" }, { code: "unknown_check", message: "The daemon's own words." }],
        persisted: false, mode: "synthetic",
      },
    };
    let reads = 0;
    const p = await detailsPage({
      profiles: [shop], proxies: [checkedProxy("FR")],
      setup: (model) => {
        model.identityAnswer = (item) => {
          reads += 1;
          if (reads === 1) throw "identity store unavailable";
          return item.identityReply;
        };
      },
    });
    const { panel, close } = p;
    await p.open(SHOP, "Shop");
    await p.tab("Identity");
    const view = panel.locator(".identity-view");
    await until(async () => (await view.getByRole("alert").textContent().catch(() => null)) === "Couldn't load the identity. Try again.Retry", "the error banner");
    assert.equal(await view.getByRole("status").textContent(), "Couldn't check the identity");
    assert.equal(await view.locator(".identity-row").count(), 0);
    await view.getByRole("button", { name: "Retry" }).click();
    await until(async () => (await view.getByRole("status").textContent()) === "2 warnings", "the warnings' count");
    assert.equal(reads, 2);
    // The engine's major comes from the default installed version, read beside.
    await until(async () => (await view.locator(".identity-row").count()) === 6, "the browser row");
    const rows = Object.fromEntries(await view.locator(".identity-row").evaluateAll((els) =>
      els.map((el) => [el.querySelector("dt").textContent, el.querySelector("dd").textContent])));
    assert.deepEqual(rows, {
      Platform: "Windows", Browser: "Vorn Browser 122", Timezone: "Europe/Berlinoverride", Screen: "1920×1080 @1.0", WebRTC: "Proxy only", Canvas: "Real",
    });
    assert.equal(await view.locator(".identity-mismatch").textContent(),
      "Proxy is in FR but the timezone is Europe/Berlin. Override the timezone or use a FR proxy.");
    assert.ok((await view.textContent()).includes("Saved the first time you start it."));
    await view.getByRole("button", { name: "2 warnings" }).click();
    assert.deepEqual(await view.locator(".identity-warnings li").allTextContents(),
      ["The timezone override replaces the location timezone.", "The daemon's own words."]);
    await close();
  });

  it("reports the header's actions to the screen's operations", async () => {
    const p = await detailsPage({ profiles: [profileItem(SHOP, "Shop"), running(ADS, "Ads")] });
    const { page, panel, close } = p;
    await p.open(SHOP, "Shop");
    await panel.getByRole("button", { name: "Actions for Shop" }).click();
    const menu = page.getByRole("menu", { name: "Actions for Shop" });
    assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), ["Duplicate", "Pin", "Move to folder", "Move to trash"]);
    await menu.getByRole("menuitem", { name: "Pin" }).click();
    await until(() => p.sent("PATCH", `/v1/profiles/${SHOP}`).length === 1, "the pin");
    assert.deepEqual(p.sent("PATCH", `/v1/profiles/${SHOP}`)[0].body, { pinned: true });
    await panel.getByRole("button", { name: "Start Shop" }).click();
    await until(() => p.sent("POST", `/v1/profiles/${SHOP}/run`).length === 1, "the start");
    await panel.getByRole("button", { name: "Edit", exact: true }).click();
    const form = page.getByRole("dialog", { name: "Edit profile" });
    await until(() => form.count(), "the edit form");
    assert.equal(await form.getByLabel("Name", { exact: true }).inputValue(), "Shop");
    await form.getByRole("button", { name: "Cancel" }).click();
    await until(async () => (await form.count()) === 0, "the form closed");

    await p.open(ADS, "Ads");
    await panel.getByRole("button", { name: "Actions for Ads" }).click();
    const trash = page.getByRole("menu", { name: "Actions for Ads" }).getByRole("menuitem", { name: "Move to trash" });
    assert.equal(await trash.getAttribute("aria-disabled"), "true");
    await page.keyboard.press("Escape");
    await panel.getByRole("button", { name: "Stop Ads" }).click();
    await until(() => p.sent("POST", `/v1/profiles/${ADS}/stop`).length === 1, "the stop");
    await close();
  });

  it("takes screenshots of each tab in both themes", { skip: !ARTIFACTS }, async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    for (const theme of ["dark", "light"]) {
      const shop = {
        ...withProxy(running(SHOP, "Shop")),
        profile: { ...withProxy(running(SHOP, "Shop")).profile, tags: ["shop", "eu"], notes: "Orders\nand returns" },
        launchArgs: { ignored: ["--disable-web-security"], retained: [] },
        detail: {
          runtime: { pid: 4711, debug_port: 9333, ws_endpoint: WS, cdp_http: "http://127.0.0.1:9333" },
          identity: { mode: "synthetic", canvas: "noise" }, overrides: { timezone: "Europe/Berlin" }, network: { webrtc: "proxy-only", proxy_id: PROXY },
          launch: { extensions: ["/home/tester/ext/tabs"] },
        },
        identityReply: {
          persona: {
            compatibility: { os_family: "windows", browser_family: "chrome" }, display: { width: 1920, height: 1080, device_pixel_ratio: 1.25 },
            hardware: { hardware_concurrency: 8, device_memory_gb: 16 }, fonts: { families: ["Arial", "Calibri"] },
            graphics: { webgl: { unmasked_vendor: "Google Inc. (NVIDIA)", unmasked_renderer: "ANGLE (NVIDIA, GeForce RTX 3060 Direct3D11)" } },
            locale: { languages: ["de-DE", "en"] },
          },
          warnings: [], persisted: true, mode: "synthetic",
        },
      };
      const p = await detailsPage({ profiles: [shop], proxies: [checkedProxy("FR")] });
      const { page, panel, close } = p;
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      await p.open(SHOP, "Shop");
      await until(async () => (await panel.locator(".launch-notice").count()) === 1, "the notice");
      await panel.getByText("Developer").click();
      const shots = [
        ["overview", async () => until(async () => (await p.field("CDP WebSocket").count()) === 1, "the developer data")],
        ["identity", async () => until(async () => (await panel.locator(".identity-mismatch").count()) === 1, "the identity")],
        ["network", async () => until(async () => (await p.field("Speed").count()) === 1, "the network")],
        ["storage", async () => until(async () => (await panel.getByRole("button", { name: "Open folder" }).count()) === 1, "the storage")],
      ];
      for (const [name, ready] of shots) {
        await p.tab(name[0].toUpperCase() + name.slice(1));
        await ready();
        await settled(page);
        await page.screenshot({ path: join(ARTIFACTS, `frontend-details-${name}-${theme}.png`) });
      }
      await close();
    }
  });
});
