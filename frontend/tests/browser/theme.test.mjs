import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { HostStandIn, launchBrowser, openPage, shellFixtures, until } from "./support.mjs";

let session;
before(async () => {
  session = await launchBrowser();
});
after(async () => {
  await session?.close();
});

// Runs before any page script: sets up the stored value (or storage that throws) and
// records `data-theme` once the start page's inline script has run, that is when the
// parser reaches the module script, which runs only later.
function earlyTheme(stored) {
  const storage =
    stored === undefined
      ? ""
      : stored === "throws"
        ? `Object.defineProperty(window, "localStorage", { configurable: true, get() { throw new Error("denied"); } });`
        : `localStorage.setItem("vorn-theme", ${JSON.stringify(stored)});`;
  return `${storage}
new MutationObserver((_, observer) => {
  if (!document.querySelector('script[type="module"]')) return;
  window.__earlyTheme = document.documentElement.getAttribute("data-theme");
  window.__earlyTitle = document.title;
  observer.disconnect();
}).observe(document, { childList: true, subtree: true });`;
}

async function startPage({ stored, colorScheme, host = null, edit }) {
  const context = await session.browser.newContext({ colorScheme });
  const page = await context.newPage();
  const violations = [];
  page.on("console", (m) => {
    if (/Content Security Policy/.test(m.text())) violations.push(m.text());
  });
  await page.addInitScript(earlyTheme(stored));
  if (edit) {
    await page.route("**/index.html", async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, body: edit(await response.text()) });
    });
  }
  const url = `${session.servers.program.origin}/index.html`;
  await page.goto(url);
  return {
    page,
    violations,
    early: () => page.evaluate(() => window.__earlyTheme),
    now: () => page.getAttribute("html", "data-theme"),
    close: () => context.close(),
  };
}

describe("start page theme", () => {
  const cases = [
    ["light", "dark", "light", "light"],
    ["dark", "light", "dark", "dark"],
    [undefined, "light", "light", "light"],
    ["Light ", "dark", "dark", "light"],
    ["throws", "light", "light", "light"],
  ];
  for (const [stored, colorScheme, first, later] of cases) {
    it(`stored ${JSON.stringify(stored ?? null)} under ${colorScheme}: ${first}, then ${later}`, async () => {
      const opened = await startPage({ stored, colorScheme });
      assert.equal(await opened.early(), first);
      assert.equal(await opened.now(), later);
      assert.deepEqual(opened.violations, []);
      await opened.close();
    });
  }

  it("the page is laid out as its first frame needs", async () => {
    const { page, close } = await startPage({ colorScheme: "dark" });
    const shape = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      scheme: document.querySelector('meta[name="color-scheme"]')?.getAttribute("content"),
      // The application titles the window once it runs.
      title: window.__earlyTitle,
      bodyChildren: [...document.body.children].map((e) => e.id),
      order: [...document.head.querySelectorAll("script[src], link[rel=stylesheet]")].map((e) => e.tagName),
      inline: document.head.querySelectorAll("script:not([src])").length,
    }));
    assert.deepEqual(shape, {
      lang: "en", scheme: "dark light", title: "Vorn", bodyChildren: ["root"], order: ["SCRIPT", "LINK"], inline: 1,
    });
    await close();
  });

  it("an inline script changed by one space is refused under the old hash and the page stays dark", async () => {
    const opened = await startPage({
      stored: "light",
      colorScheme: "light",
      edit: (html) => html.replace("(function(){", "(function(){ "),
    });
    assert.equal(await opened.early(), "dark");
    assert.ok(opened.violations.some((v) => /inline script/i.test(v)), opened.violations.join("\n"));
    await opened.close();
  });
});

describe("page theme after start", () => {
  it("follows the colour scheme under system without a reload and saves a chosen theme", async () => {
    const host = new HostStandIn({ commands: { settings_get: () => ({ ...shellFixtures.settings_get(), theme: "system" }) } });
    const { page, close } = await openPage(session, "harness", host, { colorScheme: "dark" });
    await page.waitForSelector("html[data-ready=true]");
    await page.evaluate(() => {
      window.__seen = [];
      window.__theme = window.__vornHarness.startTheme();
      window.__theme.subscribe((c) => window.__seen.push(c.resolved));
    });
    await until(() => host.commandsInvoked().includes("settings_get"), "the settings record");
    await page.waitForFunction(() => localStorage.getItem("vorn-theme") === "system");
    const entries = await page.evaluate(() => performance.getEntriesByType("navigation")[0].startTime);
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    assert.deepEqual(await page.evaluate(() => window.__seen), ["light", "dark"]);
    // The same document throughout: its marker survives, nothing reloaded.
    assert.equal(await page.evaluate(() => performance.getEntriesByType("navigation")[0].startTime), entries);
    assert.equal(await page.getAttribute("html", "data-ready"), "true");

    await page.evaluate(() => window.__theme.set("light"));
    assert.equal(await page.evaluate(() => localStorage.getItem("vorn-theme")), "light");
    assert.equal(await page.getAttribute("html", "data-theme"), "light");
    await until(() => host.invocations.some((i) => i.cmd === "settings_set"), "settings_set");
    assert.deepEqual(host.invocations.find((i) => i.cmd === "settings_set").args, { patch: { theme: "light" } });
    await close();
  });
});
