// Proxy entry in chromium: the kit gallery's proxy dialog over the page bridge, its
// requests answered by the daemon stand-in's proxies.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { DaemonStandIn, HostStandIn, InventoryModel, openPage, sharedBrowser, until } from "./support.mjs";

const browser = sharedBrowser({ pages: ["kit"] });
const ARTIFACTS = process.env.VORN_ARTIFACTS_DIR;
const PASTED = "1.2.3.4:8080\n# c\n\nsocks5h://u%40x:p%3Ay@[2001:db8::1]:1080/\nftp://h:1";
const SAVED = {
  id: "7d3c2b1a-0f9e-4d8c-9b7a-6f5e4d3c2b1a", name: "Berlin", type: "socks5", host: "de.example.com", port: 1080,
  username: "ana", password_ref: "ref-berlin", change_ip_url: null, session_pattern: null, provider: null, udp: true,
  tags: ["eu"], notes: "", last_check: null,
};

async function entryPage({ model = new InventoryModel(), routes = {} } = {}) {
  const daemon = new DaemonStandIn(model.routes(routes));
  const host = new HostStandIn({ daemon });
  const opened = await openPage(browser.session, "kit", host, { viewport: { width: 1280, height: 900 } }, { path: "/kit.html" });
  const { page } = opened;
  await page.waitForSelector("html[data-ready=true]");
  const dialog = page.locator("dialog[open]");
  return {
    ...opened,
    model,
    dialog,
    sent: (method, path) => daemon.requests.filter((r) => r.method === method && r.path === path),
    rows: () => dialog.locator(".proxy-preview-list > li").evaluateAll((items) =>
      items.map((li) => [Number(li.dataset.line), li.textContent.replace(/^\d+/, "")])),
    events: () => page.evaluate(() => window.__kitGallery.events),
    focusedLabel: () => page.evaluate(() => document.activeElement?.labels?.[0]?.textContent ?? document.activeElement?.tagName),
    closed: () => until(async () => (await dialog.count()) === 0, "the dialog closed"),
  };
}

describe("proxy entry in chromium", () => {
  it("previews pasted lines by their own numbers and sends only the lines that parse", async () => {
    const { page, dialog, rows, sent, events, focusedLabel, closed, violations, close } = await entryPage();
    await page.click("#open-proxy-add");
    await until(async () => (await focusedLabel()) === "Proxy lines", "the paste field focused");
    assert.equal(await dialog.locator(".dialog-title").textContent(), "Add proxy");
    await dialog.getByLabel("Proxy lines").fill(PASTED);
    assert.deepEqual(await rows(), [
      [1, "HTTP1.2.3.4:8080No password"],
      [4, "SOCKS5[2001:db8::1]:1080u@x••••••Password set"],
      [5, "Unsupported type \"ftp\". Use http, https, socks4 or socks5."],
    ]);
    assert.equal(await dialog.locator(".proxy-preview-head span").textContent(), "2 ready, 1 with errors");
    assert.equal(await dialog.locator(".proxy-submit").textContent(), "Add 2 proxies");
    await dialog.locator(".proxy-submit").click();
    await closed();
    assert.deepEqual(sent("POST", "/v1/proxies").map((r) => r.body), [
      { lines: "1.2.3.4:8080\nsocks5h://u%40x:p%3Ay@[2001:db8::1]:1080/" },
    ]);
    assert.deepEqual(await events(), ["proxies-created:1.2.3.4:8080,[2001:db8::1]:1080"]);
    assert.deepEqual(violations, []);
    await close();
  });

  it("keeps the pasted text on a failed request, and keeps only the daemon's refused lines after a partial add", async () => {
    let failing = true;
    const model = new InventoryModel();
    model.proxyLines = (lines, m) => {
      if (failing) throw "connection refused";
      const [a, , c] = lines.split("\n");
      return { created: [a, c].map((line) => m.addProxy({ type: "http", host: line.split(":")[0], port: 1 })), errors: [{ line: 2, message: "A proxy with this address exists." }] };
    };
    const { page, dialog, rows, sent, events, focusedLabel, close } = await entryPage({ model });
    await page.click("#open-proxy-add");
    const field = dialog.getByLabel("Proxy lines");
    const text = "a.example:1\n# x\nb.example:1\n\nc.example:1\nnot a proxy";
    await field.fill(text);
    await dialog.locator(".proxy-submit").click();
    await until(async () => (await dialog.getByRole("alert").count()) === 1, "the error banner");
    assert.equal(await dialog.getByRole("alert").textContent(), "Vorn's background service isn't responding. Try again in a moment.");
    assert.equal(await field.inputValue(), text);
    assert.equal(sent("POST", "/v1/proxies").length, 1);

    failing = false;
    await dialog.locator(".proxy-submit").click();
    await until(async () => (await field.inputValue()) === "b.example:1", "the refused line alone");
    assert.deepEqual(sent("POST", "/v1/proxies").map((r) => r.body.lines), Array(2).fill("a.example:1\nb.example:1\nc.example:1"));
    assert.deepEqual(await rows(), [[1, "A proxy with this address exists."]]);
    assert.equal(await dialog.getByRole("status").textContent(), "2 added. Fix the other lines and add them again.");
    assert.equal(await dialog.getByRole("alert").count(), 0);
    assert.deepEqual(await events(), ["proxies-created:a.example:1,c.example:1"]);
    // An edited line is judged by the parser again.
    await field.fill("b.example:2");
    assert.deepEqual(await rows(), [[1, "HTTPb.example:2No password"]]);
    // Nothing valid: the field says so and keeps the focus.
    await field.fill("# only a comment");
    await dialog.locator(".proxy-submit").click();
    await until(async () => (await dialog.locator(".proxy-error").textContent().catch(() => null)) === "Paste at least one proxy.", "the field error");
    assert.equal(await focusedLabel(), "Proxy lines");
    await field.fill("ftp://h:1");
    assert.equal(await dialog.locator(".proxy-error").count(), 0);
    assert.equal(await dialog.locator(".proxy-submit").textContent(), "Add proxies");
    await dialog.locator(".proxy-submit").click();
    await until(async () => (await dialog.locator(".proxy-error").textContent().catch(() => null)) ===
      "None of these lines can be added. See the errors in the list.", "the none-valid error");
    assert.equal(sent("POST", "/v1/proxies").length, 2);
    await close();
  });

  it("the fields form focuses the empty host, re-checks it as it is typed, and creates one proxy", async () => {
    const { page, dialog, sent, events, focusedLabel, closed, close } = await entryPage();
    await page.click("#open-proxy-add");
    await dialog.getByRole("radio", { name: "Enter fields" }).click();
    assert.equal(await focusedLabel(), "Name");
    await dialog.locator(".proxy-submit").click();
    await until(async () => (await focusedLabel()) === "Host", "the host focused");
    const errors = () => dialog.locator(".proxy-error").allTextContents();
    assert.deepEqual(await errors(), ["Enter the proxy host.", "Port must be 1–65535."]);
    assert.equal(await dialog.getByLabel("Host").getAttribute("aria-invalid"), "true");
    await page.keyboard.type("proxy.example.com");
    assert.deepEqual(await errors(), ["Port must be 1–65535."]);
    await dialog.getByLabel("Port").fill("8080");
    assert.deepEqual(await errors(), []);
    assert.equal(await dialog.locator(".proxy-field", { has: page.getByLabel("Name", { exact: true }) }).locator(".proxy-help").textContent(),
      "If empty, it's saved as proxy.example.com:8080.");
    // A changed field is checked when it loses the focus.
    await dialog.getByRole("button", { name: "Advanced" }).click();
    await dialog.getByLabel("Change-IP URL").fill("provider.example.com");
    assert.deepEqual(await errors(), []);
    await dialog.getByLabel("Provider").focus();
    assert.deepEqual(await errors(), ["Enter a full web address starting with http:// or https://."]);
    await dialog.getByLabel("Change-IP URL").fill("");
    await dialog.locator(".proxy-submit").click();
    await closed();
    assert.deepEqual(sent("POST", "/v1/proxies").map((r) => r.body),
      [{ name: "proxy.example.com:8080", type: "http", host: "proxy.example.com", port: 8080 }]);
    assert.deepEqual(await events(), ["proxies-created:proxy.example.com:8080"]);
    await close();
  });

  it("edits a saved SOCKS5 proxy into SOCKS4 with one patch, and an unchanged save sends nothing", async () => {
    const model = new InventoryModel({ proxies: [structuredClone(SAVED)] });
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const { page, dialog, sent, events, focusedLabel, closed, close } = await entryPage({
      model,
      routes: { [`GET /v1/proxies/${SAVED.id}`]: async () => (await held, { body: model.proxy(SAVED.id) }) },
    });
    await page.evaluate((record) => (window.__proxyRecord = record), SAVED);
    await page.click("#open-proxy-edit");
    await until(async () => (await dialog.locator(".proxy-loading .skeleton").count()) === 5, "the loading lines");
    const submit = dialog.locator(".proxy-submit");
    assert.equal(await submit.textContent(), "Save changes");
    assert.equal(await submit.getAttribute("aria-disabled"), "true");
    await submit.dispatchEvent("click");
    assert.equal(sent("PATCH", `/v1/proxies/${SAVED.id}`).length, 0);
    await submit.hover();
    await until(async () => (await page.locator(".tooltip").textContent().catch(() => null)) === "Loading the proxy…", "the reason");
    release();

    await until(async () => (await dialog.getByLabel("Name", { exact: true }).inputValue().catch(() => null)) === "Berlin", "the form");
    await until(async () => (await focusedLabel()) === "Name", "the name focused");
    assert.equal(await dialog.locator(".dialog-title").textContent(), "Edit proxy");
    assert.equal(await dialog.getByRole("radiogroup", { name: "How to add" }).count(), 0);
    assert.equal(await dialog.getByLabel("Password", { exact: true }).getAttribute("placeholder"), "••••••");
    assert.equal(await dialog.getByLabel("Relay UDP through the proxy").isChecked(), true, "the advanced section opened");
    await dialog.getByRole("radio", { name: "SOCKS4" }).click();
    assert.equal(await dialog.getByText("The saved password will be removed.").count(), 1);
    assert.equal(await dialog.getByLabel("Password", { exact: true }).count(), 0);
    await submit.click();
    await closed();
    assert.deepEqual(sent("PATCH", `/v1/proxies/${SAVED.id}`).map((r) => r.body), [{ type: "socks4", password: null, udp: false }]);

    await page.click("#open-proxy-edit");
    await until(async () => (await dialog.getByRole("radio", { name: "SOCKS4" }).getAttribute("aria-checked").catch(() => null)) === "true",
      "the saved proxy's form");
    await submit.click();
    await closed();
    assert.equal(sent("PATCH", `/v1/proxies/${SAVED.id}`).length, 1);
    assert.deepEqual(await events(), ["proxy-updated:Berlin"]);
    await close();
  });

  it("takes screenshots of both entry modes and of edit mode in both themes", { skip: !ARTIFACTS }, async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    const { page, dialog, closed, close } = await entryPage({ model: new InventoryModel({ proxies: [structuredClone(SAVED)] }) });
    for (const theme of ["dark", "light"]) {
      await page.evaluate((theme) => window.__kitGallery.theme(theme), theme);
      const shot = async (name) => {
        await page.evaluate(() => document.activeElement?.blur());
        await page.evaluate(() => {
          for (const a of document.getAnimations()) if (a.effect?.getComputedTiming().iterations !== Infinity) a.finish();
        });
        await page.screenshot({ path: join(ARTIFACTS, `frontend-proxy-entry-${name}-${theme}.png`) });
      };
      await page.click("#open-proxy-add");
      await dialog.getByLabel("Proxy lines").fill(PASTED);
      await shot("paste");
      await dialog.getByRole("radio", { name: "Enter fields" }).click();
      await dialog.locator(".proxy-submit").click();
      await until(async () => (await dialog.locator(".proxy-error").count()) === 2, "the field errors");
      await shot("fields");
      await page.keyboard.press("Escape");
      await closed();
      await page.evaluate((record) => (window.__proxyRecord = record), SAVED);
      await page.click("#open-proxy-edit");
      await until(async () => (await dialog.getByLabel("Name", { exact: true }).inputValue().catch(() => null)) === "Berlin", "the form");
      await shot("edit");
      await page.keyboard.press("Escape");
      await closed();
    }
    await close();
  });
});
