// The Proxies screen of the built page against a connected host: the list with each
// proxy's last check and its link to the profiles that use it, Check all with at most
// eight checks open, its cancel and banner, deletes, duplicates, the details panel.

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

    const link = page.getByRole("link", { name: "2 profiles" });
    assert.equal(await link.getAttribute("title"), "Show the profiles that use US 2");
    await link.click();
    await until(() => page.evaluate(() => location.hash === "#/profiles?proxy=px-slow"), "the profiles page");
    // The profile list shows only the profiles that use it.
    await until(async () => (await page.locator(".profile-table tbody tr[data-id]").count()) === 2, "the filtered profiles");
    assert.deepEqual((await page.locator(".profile-table tbody tr[data-id] .row-name").allTextContents()).sort(), ["Ads", "Mail"]);
    assert.deepEqual(violations, []);
    await close();
  });

  it("keeps at most 8 checks open, and a cancelled run counts only the checks that finished", async () => {
    const model = new InventoryModel({ proxies: Array.from({ length: 20 }, (_, i) => full(`px-${i}`, `P ${i + 1}`, null)) });
    const waiting = [];
    let open = 0;
    let most = 0;
    let sent = 0;
    model.checkAnswer = () => {
      sent += 1;
      most = Math.max(most, ++open);
      return new Promise((resolve) => waiting.push(() => {
        open -= 1;
        resolve({ ok: true, at: ago(0), latency_ms: 100, country: "US" });
      }));
    };
    const { host } = connectedHost({ model });
    const { page, violations, close } = await openPage(browser.session, "program", host, { viewport: { width: 1440, height: 900 } },
      { path: "/index.html#/proxies", beforeLoad: (p) => p.clock.install({ time: NOW }) });
    await until(async () => (await page.locator(".proxy-table tbody tr").count()) === 20, "the rows");
    await page.getByRole("button", { name: "Check all" }).click();
    await until(() => sent === 8, "eight checks sent");
    await until(async () => (await page.locator(".proxy-badge", { hasText: "Checking…" }).count()) === 8, "eight rows checking");
    for (let answered = 1; answered <= 10; answered += 1) {
      waiting.shift()();
      await until(() => sent === Math.min(20, 8 + answered) && open === 8, `check ${answered} answered and the next sent`);
    }
    await until(async () => (await page.getByRole("button", { name: "Checking 10 of 20" }).count()) === 1, "the progress");
    await page.getByRole("button", { name: "Cancel" }).click();
    while (waiting.length > 0) waiting.shift()();
    const banner = page.locator(".proxy-check-banner");
    await until(async () => (await banner.textContent().catch(() => "")).includes("Checked 18 proxies. All are working."), "the banner");
    assert.equal(sent, 18);
    assert.equal(most, 8);
    const unchecked = await page.locator('.proxy-table tbody tr[data-status="unchecked"]').count();
    assert.equal(unchecked, 2);
    assert.equal(await page.getByRole("button", { name: "Check all" }).count(), 1);
    assert.deepEqual(violations, []);
    await close();
  });

  it("names the proxies that failed and the ones it could not check", async () => {
    const model = new InventoryModel({ proxies: ["A", "B", "C", "D", "E"].map((name) => full(`px-${name}`, name, null)) });
    model.checkAnswer = (record) => {
      if (record.name === "E") throw "connection reset";
      return { ok: false, at: ago(0), latency_ms: null, country: null, error: "exit ip lookup failed" };
    };
    const { host } = connectedHost({ model });
    const { page, violations, close } = await openPage(browser.session, "program", host, { viewport: { width: 1440, height: 900 } },
      { path: "/index.html#/proxies", beforeLoad: (p) => p.clock.install({ time: NOW }) });
    await until(async () => (await page.locator(".proxy-table tbody tr").count()) === 5, "the rows");
    await page.getByRole("button", { name: "Check all" }).click();
    const lines = page.locator(".proxy-check-banner p");
    await until(async () => (await lines.count()) === 2, "the banner");
    assert.deepEqual(await lines.allTextContents(),
      ["4 of 5 proxies are not responding: A, B, C and 1 more.", "Couldn't check E. Try again."]);
    await page.getByRole("button", { name: "Show them" }).click();
    await until(async () => (await page.locator(".proxy-table tbody tr").count()) === 4, "only the failed rows");
    assert.equal(await lines.count(), 0);
    // The check's error text arrives with the re-read after the checks.
    await until(async () => (await page.locator('tr[data-id="px-A"] .proxy-badge').getAttribute("title"))
      === "The proxy connected, but nothing answered through it.", "the failure text");
    assert.deepEqual(violations, []);
    await close();
  });

  it("deletes three, keeps the dialog open for the one in use naming its profile, and duplicates one with a password", async () => {
    const users = [profileItem("p1", "Mail")];
    users[0].profile.proxy_id = "px-b";
    const model = new InventoryModel({
      profiles: users,
      proxies: [full("px-a", "Alpha", null), full("px-b", "Beta", null), full("px-c", "Gamma", null),
        full("px-o", "Office", null, { password_ref: "ref-o", username: "ana" }), full("px-o1", "Office copy", null),
        full("px-o2", "Office copy 2", null)],
    });
    const { host, daemon } = connectedHost({ model });
    const { page, violations, close } = await openPage(browser.session, "program", host, { viewport: { width: 1440, height: 900 } },
      { path: "/index.html#/proxies" });
    await until(async () => (await page.locator(".proxy-table tbody tr").count()) === 6, "the rows");
    await until(async () => (await page.locator('tr[data-id="px-b"] .col-used-by').textContent()) === "1 profile", "the used-by count");
    for (const name of ["Alpha", "Beta", "Gamma"]) await page.getByRole("checkbox", { name: `Select ${name}` }).click();
    await page.getByRole("toolbar", { name: "Bulk proxy actions" }).getByRole("button", { name: "Delete" }).click();
    const dialog = page.getByRole("alertdialog");
    assert.equal(await dialog.getByRole("heading").textContent(), "Delete 3 proxies?");
    await dialog.getByRole("button", { name: "Delete proxies" }).click();
    await until(async () => (await dialog.getByRole("heading").textContent().catch(() => "")) === "Delete Beta?", "the dialog kept for Beta");
    assert.equal(await dialog.locator(".confirm-error").textContent(), "Beta: In use by Mail. Change that profile's proxy first.");
    await until(async () => (await page.getByText("2 proxies deleted.").count()) > 0, "the deleted toast");
    assert.deepEqual(model.proxies.map((p) => p.id), ["px-b", "px-o", "px-o1", "px-o2"]);
    await dialog.getByRole("button", { name: "Cancel" }).click();

    await page.locator('tr[data-id="px-o"]').click({ button: "right" });
    await page.getByRole("menuitem", { name: "Duplicate" }).click();
    await until(async () => (await page.getByText("Office duplicated as Office copy 3. Enter the password under Edit.").count()) > 0,
      "the duplicate's toast");
    const body = daemon.requests.filter((r) => r.method === "POST" && r.path === "/v1/proxies").at(-1).body;
    assert.deepEqual(body, { name: "Office copy 3", type: "http", host: "px-o.example.com", port: 8080, tags: [], username: "ana" });
    await until(async () => (await page.locator(".proxy-table tbody tr").count()) === 5, "the copy listed");
    assert.deepEqual(violations, []);
    await close();
  });

  it("shows the details of a proxy and takes screenshots of the list and the panel in both themes", async () => {
    const users = [profileItem("p1", "Ads"), profileItem("p2", "Mail")];
    users[0].profile.proxy_id = "px-work";
    users[1].profile.proxy_id = "px-work";
    const rows = proxies();
    rows[0].last_check.udp = { ok: true, same_ip: false, dns_ok: true };
    rows[0].tags = ["eu", "fast", "shop"];
    const model = new InventoryModel({ profiles: users, proxies: rows });
    const { host } = connectedHost({ model });
    const { page, violations, close } = await openPage(browser.session, "program", host,
      { viewport: { width: 1800, height: 900 } },
      { path: "/index.html#/proxies", beforeLoad: (p) => p.clock.install({ time: NOW }) });
    // A wide window opens the first row's details by itself.
    const panel = page.getByRole("complementary", { name: "Proxy details" });
    await until(async () => (await panel.count()) === 1, "the details panel");
    await page.locator('tr[data-id="px-work"] .proxy-name').click();
    await until(async () => (await panel.getByRole("heading").textContent()) === "US 10", "the details of US 10");
    const field = (name) => panel.locator("dt", { hasText: name }).locator("xpath=following-sibling::dd[1]").textContent();
    assert.equal(await field("Address"), "px-work.example.com:8080");
    assert.equal(await field("UDP"), "Works, different IP");
    assert.equal(await field("DNS service"), "Works");
    assert.equal(await field("Latency"), "1000 ms");
    await until(async () => (await field("Used by")) === "2 profilesAdsMail", "the profiles that use it");
    assert.equal(await panel.getByRole("link", { name: "Ads" }).getAttribute("href"), "#/profiles?open=p1");
    if (ARTIFACTS) {
      mkdirSync(ARTIFACTS, { recursive: true });
      for (const theme of ["dark", "light"]) {
        await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
        await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
        await page.screenshot({ path: join(ARTIFACTS, `frontend-proxies-details-${theme}.png`) });
      }
    }
    await panel.getByRole("button", { name: "Close" }).click();
    await until(async () => (await panel.count()) === 0, "the panel closed");
    await until(() => page.evaluate(() => document.activeElement?.getAttribute("data-id")).then((id) => id === "px-work"),
      "the focus back on the row");
    // The wider table has room for the tags.
    await until(async () => (await page.locator('tr[data-id="px-work"] .col-tags').textContent().catch(() => null)) === "eufast+1", "the tags");
    assert.equal(await page.locator('tr[data-id="px-work"] .col-tags .chip[title="shop"]').count(), 1);
    if (ARTIFACTS) {
      for (const theme of ["dark", "light"]) {
        await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
        await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
        await page.screenshot({ path: join(ARTIFACTS, `frontend-proxies-list-${theme}.png`) });
      }
    }
    assert.deepEqual(violations, []);
    await close();
  });
});
