import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { HostStandIn, openPage, settled, sharedBrowser, shellFixtures, until } from "./support.mjs";

const browser = sharedBrowser();

const withTheme = (theme) =>
  new HostStandIn({ commands: { settings_get: () => ({ ...shellFixtures.settings_get(), theme }) } });

/** The built page at `hash`, with the history length its first script saw. */
async function shell({ hash = "", host = new HostStandIn(), context = {}, storage = {} } = {}) {
  const opened = await openPage(browser.session, "program", host, context, {
    path: `/index.html${hash}`,
    beforeLoad: (page) =>
      page.addInitScript((items) => {
        window.__historyAtStart = history.length;
        for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
      }, storage),
  });
  await opened.page.waitForSelector("#main h1");
  return { ...opened, host };
}

const state = (page) =>
  page.evaluate(() => ({
    hash: location.hash,
    title: document.title,
    heading: document.querySelector("#main h1")?.textContent ?? null,
    dialog: document.querySelector("dialog[open] .dialog-title")?.textContent ?? null,
    current: document.querySelector('nav [aria-current="page"]')?.textContent ?? null,
    history: history.length - window.__historyAtStart,
  }));

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return { tag: el?.tagName ?? null, text: el?.textContent ?? null, tabIndex: el?.tabIndex ?? null };
  });

describe("routes and the product shell in chromium", () => {
  it("a legacy engine address becomes the settings one in place and shows settings", async () => {
    const { page, violations, close } = await shell({ hash: "#engine" });
    await page.waitForSelector("dialog[open]");
    assert.deepEqual(await state(page), {
      hash: "#/settings/engine", title: "Settings - Vorn", heading: "Profiles", dialog: "Settings",
      current: "Settings", history: 0,
    });
    // A later change of the fragment to the old address is mended the same way.
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => location.hash === "#/profiles");
    await page.evaluate(() => (location.hash = "#/engine"));
    await page.waitForFunction(() => location.hash === "#/settings/engine" && document.querySelector("dialog[open]"));
    assert.deepEqual(violations, []);
    await close();
  });

  it("an unknown page shows profiles, and the sidebar lists the pages in their groups", async () => {
    const { page, close } = await shell({ hash: "#/nowhere" });
    const s = await state(page);
    assert.deepEqual([s.title, s.heading, s.current], ["Profiles - Vorn", "Profiles", "Profiles"]);
    const nav = await page.evaluate(() => {
      const list = document.querySelector('nav[aria-label="Primary"]');
      return {
        links: [...list.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")]),
        groups: [...list.querySelectorAll("ul")].map((ul) => ul.children.length),
        product: document.querySelector(".sidebar-top")?.textContent,
      };
    });
    assert.deepEqual(nav, {
      links: [
        ["Profiles", "#/profiles"], ["Proxies", "#/proxies"], ["Automation", "#/automation"],
        ["Extensions", "#/extensions"], ["Sync", "#/sync"], ["Team", "#/team"], ["Trash", "#/trash"],
        ["Settings", "#/settings"],
      ],
      groups: [3, 3, 2],
      product: "Vorn",
    });
    await close();
  });

  it("a navigation focuses the page's heading; the indicator follows the current entry", async () => {
    const { page, close } = await shell({ hash: "#/profiles" });
    assert.notEqual((await focused(page)).tag, "H1");
    // The indicator's top is rounded: its middle lies within half a pixel of the entry's.
    const besideCurrent = () =>
      page.waitForFunction(() => {
        const entry = document.querySelector('nav [aria-current="page"]').getBoundingClientRect();
        const mark = document.querySelector(".nav-indicator");
        const box = mark.getBoundingClientRect();
        return !mark.hidden && Math.abs(box.top + box.height / 2 - (entry.top + entry.height / 2)) <= 0.5;
      });
    await besideCurrent();
    await page.click("nav >> text=Proxies");
    await page.waitForFunction(() => document.activeElement?.tagName === "H1");
    assert.deepEqual(await focused(page), { tag: "H1", text: "Proxies", tabIndex: -1 });
    const s = await state(page);
    assert.deepEqual([s.hash, s.title, s.current, s.history], ["#/proxies", "Proxies - Vorn", "Proxies", 1]);
    await besideCurrent();
    await close();
  });

  it("the first Tab reaches the skip link, which focuses the main region without navigating", async () => {
    const { page, close } = await shell({ hash: "#/trash" });
    await page.keyboard.press("Tab");
    assert.deepEqual(await focused(page), { tag: "A", text: "Skip to content", tabIndex: 0 });
    await page.keyboard.press("Enter");
    assert.deepEqual((await focused(page)).tag, "MAIN");
    assert.equal((await state(page)).hash, "#/trash");
    await close();
  });

  it("settings is a dialog over the last other page, and closing it goes back there", async () => {
    const { page, close } = await shell({ hash: "#/proxies" });
    // Ctrl+, works while typing in a field.
    await page.evaluate(() => {
      const field = document.querySelector("#main section").appendChild(document.createElement("input"));
      field.type = "text";
      field.focus();
    });
    await page.keyboard.press("Control+Comma");
    await page.waitForSelector("dialog[open]");
    assert.deepEqual(
      await state(page),
      { hash: "#/settings", title: "Settings - Vorn", heading: "Proxies", dialog: "Settings", current: "Settings", history: 1 },
    );
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector("dialog[open]"));
    const s = await state(page);
    assert.deepEqual([s.hash, s.title, s.heading, s.current], ["#/proxies", "Proxies - Vorn", "Proxies", "Proxies"]);
    await close();

    const first = await shell({ hash: "#/settings" });
    await first.page.waitForSelector("dialog[open]");
    assert.equal((await state(first.page)).heading, "Profiles");
    await first.page.click("dialog .dialog-close");
    await first.page.waitForFunction(() => location.hash === "#/profiles" && !document.querySelector("dialog[open]"));
    assert.equal((await state(first.page)).title, "Profiles - Vorn");
    await first.close();
  });

  it("the profiles page has its folder column from a window 1356 px wide, when shown", async () => {
    const { page, close } = await shell({
      hash: "#/profiles", storage: { "vorn-folders-collapsed": "0" }, context: { viewport: { width: 1355, height: 800 } },
    });
    const column = () => page.evaluate(() => document.querySelector("aside.folder-column")?.getBoundingClientRect().width ?? null);
    assert.equal(await column(), null);
    await page.setViewportSize({ width: 1356, height: 800 });
    await page.waitForSelector("aside.folder-column");
    assert.equal(await column(), 232);
    await page.click("nav >> text=Proxies");
    await page.waitForFunction(() => !document.querySelector("aside.folder-column"));
    await close();
  });

  it("sends the frame colours of each resolved theme, and screenshots the shell in both", async () => {
    const host = withTheme("system");
    const { page, close } = await shell({ host, context: { colorScheme: "dark", viewport: { width: 1440, height: 900 } } });
    const sent = () => host.invocations.filter((i) => i.cmd === "set_window_theme").map((i) => i.args);
    await until(() => sent().length === 1, "the first window theme");
    await page.emulateMedia({ colorScheme: "light" });
    await until(() => sent().length === 2, "the light window theme");
    assert.deepEqual(sent(), [
      { theme: "dark", chrome: { caption: "#1d1e1d", border: "#353736" } },
      { theme: "light", chrome: { caption: "#ffffff", border: "#d3d5d3" } },
    ]);
    const artifacts = process.env.VORN_ARTIFACTS_DIR;
    if (artifacts) {
      mkdirSync(artifacts, { recursive: true });
      for (const theme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme: theme });
        await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
        await settled(page);
        await page.screenshot({ path: path.join(artifacts, `frontend-shell-${theme}.png`) });
      }
    }
    await close();
  });

  it("a new signed-in identity rebuilds the shell from scratch; other session changes keep it", async () => {
    const { page, host, deliver, close } = await shell({ hash: "#/sync" });
    await until(() => host.listenerIds("session:changed").length === 1, "the session listener");
    const mark = () => page.evaluate(() => (document.querySelector(".shell").__kept = true));
    const kept = () => page.evaluate(() => document.querySelector(".shell")?.__kept === true);
    const rebuilt = () => page.waitForFunction(() => document.querySelector(".shell") && !document.querySelector(".shell").__kept);
    const who = { email: "a@example.com", workspace: { id: "w1" }, device_id: "d1", sign_pub: "k1" };
    await mark();
    await deliver("session:changed", { state: "signed_in", ...who });
    await rebuilt();
    await mark();
    await deliver("session:changed", { state: "signed_in", ...who, handover_blocker: "key_conflict" });
    await settled(page);
    assert.equal(await kept(), true);
    await deliver("session:changed", { state: "signed_in", ...who, workspace: { id: "w2" } });
    await rebuilt();
    assert.equal((await state(page)).heading, "Sync");
    await close();
  });

  it("outside the host the shell shows, and nothing is sent", async () => {
    const { page, violations, close } = await shell({ host: null });
    assert.equal((await state(page)).title, "Profiles - Vorn");
    assert.equal(await page.evaluate(() => "__VORN_IPC__" in window), false);
    assert.deepEqual(violations, []);
    await close();
  });
});

describe("keyboard commands in chromium", () => {
  async function harness() {
    const opened = await openPage(browser.session, "harness", new HostStandIn());
    await opened.page.waitForSelector("html[data-ready=true]");
    await opened.page.evaluate(() => {
      window.__runs = [];
      const search = document.body.appendChild(document.createElement("input"));
      search.type = "search";
      window.__vornHarness.commands.register({
        id: "profile.duplicate", label: "Duplicate", shortcut: "Ctrl+D", run: () => window.__runs.push("duplicate"),
      });
      window.__vornHarness.commands.register({
        id: "app.search", label: "Search", shortcut: "/", run: () => window.__runs.push("search"),
      });
    });
    return opened;
  }
  const runs = (page) => page.evaluate(() => window.__runs);

  it("a command without fields stays quiet while typing; a held key runs it once", async () => {
    const { page, close } = await harness();
    await page.focus("input[type=search]");
    await page.keyboard.press("Control+D");
    await page.keyboard.type("ab");
    assert.deepEqual([await runs(page), await page.inputValue("input[type=search]")], [[], "ab"]);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.down("Control");
    for (let i = 0; i < 3; i++) await page.keyboard.down("d");
    await page.keyboard.up("d");
    await page.keyboard.up("Control");
    // "/" fires whether or not Shift is held for it.
    await page.keyboard.press("/");
    await page.keyboard.down("Shift");
    await page.keyboard.press("/");
    await page.keyboard.up("Shift");
    assert.deepEqual(await runs(page), ["duplicate", "search", "search"]);
    await close();
  });

  it("reads colours as six hexadecimal digits and drops what is no opaque colour", async () => {
    const { page, close } = await harness();
    const read = await page.evaluate(() =>
      ["oklch(23.5% .003 155)", " #ABCDEF ", "rgb(0 0 0 / 50%)", "transparent", "not a colour", ""].map((c) =>
        window.__vornHarness.colourHex(c) ?? null),
    );
    assert.deepEqual(read, ["#1d1e1d", "#abcdef", null, null, null, null]);
    await close();
  });
});
