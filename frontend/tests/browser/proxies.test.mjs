// The Proxies screen of the built page against a connected host: the list with each
// proxy's last check, and its link to the profiles that use it.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { InventoryModel, connectedHost, openPage, profileItem, sharedBrowser, until } from "./support.mjs";

const browser = sharedBrowser();
const NOW = Date.parse("2026-03-10T12:00:00Z");
const ago = (ms) => new Date(NOW - ms).toISOString();
const HOUR = 3_600_000;
const ARTIFACTS = process.env.VORN_ARTIFACTS_DIR;

const full = (id, name, last_check, fields = {}) => ({
  id, type: "http", name, host: `${id}.example.com`, port: 8080, provider: null, tags: [], change_ip_url: null,
  password_ref: null, last_check, ...fields,
});

const proxies = () => [
  full("px-work", "US 10", { ok: true, at: ago(60_000), latency_ms: 999.6, country: "US", ip: "203.0.113.1" }),
  full("px-slow", "US 2", { ok: true, at: ago(60_000), latency_ms: 2000, country: "DE" }),
  full("px-fail", "US 1", { ok: false, at: ago(60_000), latency_ms: 300, error: "dial: cannot connect" }, { type: "socks5" }),
  full("px-stale", "", { ok: true, at: ago(25 * HOUR), latency_ms: 1549, country: "FR" }, { host: "2001:db8::1" }),
  { id: "px-summary", type: "https", name: "Shop", last_check: null },
];

describe("the proxies screen in chromium", () => {
  it("lists the proxies in label order with their last check, and opens the profiles that use one", async () => {
    const users = [profileItem("p1", "Ads"), profileItem("p2", "Mail"), profileItem("p3", "Shop")];
    users[0].profile.proxy_id = "px-slow";
    users[1].profile.proxy_id = "px-slow";
    users[2].profile.proxy_id = "px-fail";
    const model = new InventoryModel({ profiles: users, proxies: proxies() });
    const { host } = connectedHost({ model });
    const { page, violations, close } = await openPage(browser.session, "program", host,
      { viewport: { width: 1440, height: 900 } },
      { path: "/index.html#/proxies", beforeLoad: (p) => p.clock.install({ time: NOW }) });
    const cells = (selector) => page.$$eval(`.proxy-table tbody tr`, (rows, sel) =>
      rows.map((row) => row.querySelector(sel)?.textContent ?? null), selector);
    await until(async () => (await cells(".col-name")).length === 5, "the rows");
    assert.deepEqual(await cells(".col-name .truncate"), ["[2001:db8::1]:8080", "Shop", "US 1", "US 2", "US 10"]);
    assert.deepEqual(await cells(".col-status"), ["Working", "Not checked", "Failed", "Slow", "Working"]);
    assert.deepEqual(await cells(".col-latency"), ["1.5 s", "—", "—", "2.0 s", "1000 ms"]);
    assert.deepEqual(await cells(".col-type"), ["HTTP", "HTTPS", "SOCKS5", "HTTP", "HTTP"]);
    assert.deepEqual(await cells(".col-country"), ["France", "—", "—", "Germany", "United States"]);
    const badge = (id) => page.locator(`tr[data-id="${id}"] .proxy-badge`);
    assert.equal(await badge("px-stale").getAttribute("class"), "proxy-badge tone-ok quiet");
    assert.equal(await badge("px-stale").getAttribute("title"),
      "Last checked 1d ago. Run Check now to confirm it still works.");
    assert.equal(await badge("px-fail").getAttribute("title"), "Couldn't connect to the proxy.");
    assert.equal(await badge("px-summary").getAttribute("title"), "This proxy has not been checked yet. Use Check now.");
    await until(async () => (await cells(".col-used-by")).join("|") === "—|—|1 profile|2 profiles|—", "the used-by counts");

    if (ARTIFACTS) {
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, "frontend-proxies-list.png") });
    }
    const link = page.getByRole("link", { name: "2 profiles" });
    assert.equal(await link.getAttribute("title"), "Show the profiles that use US 2");
    await link.click();
    await until(() => page.evaluate(() => location.hash === "#/profiles?proxy=px-slow"), "the profiles page");
    assert.deepEqual(violations, []);
    await close();
  });
});
