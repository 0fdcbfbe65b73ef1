// The kit in chromium: the gallery page served like the program's, with the page
// bridge over a stand-in host.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { HostStandIn, launchBrowser, openPage, settled, until } from "../browser/support.mjs";

const CLOCK_START = Date.UTC(2026, 0, 1);

// Two pages serve every test, each drawn afresh before a test: one whose clock runs,
// one whose clock moves only when the test says so. Both may use the clipboard.
let session;
const pages = {};
before(async () => {
  session = await launchBrowser({ pages: ["kit"] });
  for (const clock of [false, true]) {
    const host = new HostStandIn();
    const opened = await openPage(
      session, "kit", host,
      { viewport: { width: 1280, height: 800 }, permissions: ["clipboard-read", "clipboard-write"] },
      { path: "/kit.html", beforeLoad: clock ? (page) => page.clock.install({ time: CLOCK_START }) : undefined },
    );
    await opened.page.waitForSelector("html[data-ready=true]");
    if (clock) await opened.page.clock.pauseAt(CLOCK_START + 60_000);
    pages[clock ? "clocked" : "plain"] = { ...opened, host };
  }
});
after(async () => {
  await session?.close();
});

async function gallery({ clock = false, reducedMotion = "no-preference" } = {}) {
  const opened = pages[clock ? "clocked" : "plain"];
  opened.host.invocations.length = 0;
  await opened.page.emulateMedia({ reducedMotion });
  await opened.page.mouse.move(1, 1);
  await opened.page.evaluate(() => window.__kitGallery.reset());
  await opened.page.waitForSelector(".toast-region", { state: "attached" });
  assert.deepEqual(opened.violations, []);
  return opened;
}

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el?.id || el?.getAttribute("aria-label") || el?.textContent || el?.tagName;
  });

const dialogOpen = (page) => page.evaluate(() => [...document.querySelectorAll("dialog")].some((d) => d.open));

describe("dialogs", () => {
  it("take focus to their first field and return it to the opener on Escape and on Close", async () => {
    const { page } = await gallery();
    await page.click("#open-dialog");
    await until(() => focused(page).then((f) => f === "dialog-name"), "focus in the dialog's field");
    assert.equal(await page.$eval("dialog[open]", (d) => d.dataset.width), "560");
    await page.keyboard.press("Escape");
    await until(async () => !(await dialogOpen(page)), "the dialog closed");
    assert.equal(await focused(page), "open-dialog");
    await page.click("#open-dialog");
    await page.click("dialog[open] .dialog-close");
    await until(async () => !(await dialogOpen(page)), "the dialog closed");
    assert.equal(await focused(page), "open-dialog");
  });

  it("a busy confirm dialog ignores Escape and the backdrop; Cancel stops the work", async () => {
    const { page } = await gallery();
    await page.click("#open-confirm");
    await until(() => focused(page).then((f) => f === "Cancel"), "Cancel focused first");
    assert.equal(await page.$eval("dialog[open]", (d) => d.getAttribute("role")), "alertdialog");
    await page.click("dialog[open] .dialog-footer .btn-danger");
    await page.waitForSelector("dialog[open] [aria-busy=true]");
    assert.match(await page.textContent("dialog[open] .dialog-footer .btn-danger"), /Working…/);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.mouse.click(5, 5);
    await settled(page);
    assert.equal(await dialogOpen(page), true);
    await page.click("dialog[open] .dialog-footer button:first-child");
    await until(() => page.$("dialog[open] [aria-busy=true]").then((b) => b === null), "the work stopped");
    await page.mouse.click(5, 5);
    await until(async () => !(await dialogOpen(page)), "the backdrop closed the dialog");
    assert.equal(await focused(page), "open-confirm");
  });
});

describe("menus and lists", () => {
  it("a menu opened near the bottom flips above and stays 8 px inside; the keyboard drives it", async () => {
    const { page } = await gallery();
    await page.focus("#menu-bottom");
    await page.keyboard.press("Enter");
    await page.waitForSelector("[role=menu]");
    const [menu, anchor, height] = await page.evaluate(() => {
      for (const a of document.querySelector("[role=menu]").getAnimations()) a.finish();
      return [
      document.querySelector("[role=menu]").getBoundingClientRect().toJSON(),
      document.querySelector("#menu-bottom").getBoundingClientRect().toJSON(),
      document.documentElement.clientHeight,
    ];
    });
    assert.equal(Math.round(menu.bottom), Math.round(anchor.top - 4));
    assert.ok(menu.top >= 8 && menu.bottom <= height - 8, JSON.stringify(menu));
    assert.equal(menu.width, 240);
    // Opened from the keyboard: the first item has focus; Up wraps to the last.
    assert.equal(await focused(page), "Start");
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(page), "Move to folder");
    await page.keyboard.press("Home");
    await page.keyboard.type("d");
    assert.equal(await focused(page), "Duplicate");
    await page.keyboard.press("Enter");
    await until(() => page.$("[role=menu]").then((m) => m === null), "the menu closed");
    assert.deepEqual(await page.evaluate(() => window.__kitGallery.events), ["menu:Duplicate"]);
    assert.equal(await focused(page), "menu-bottom");
  });

  it("101 matching options render a window of rows, 100 render all", async () => {
    const { page } = await gallery();
    const rendered = async (n) => {
      await page.evaluate((n) => window.__kitGallery.set({ options: n }), n);
      await page.click("#select-box .select-trigger");
      await page.waitForSelector("[role=listbox]");
      const count = await page.$$eval("[role=option]", (o) => o.length);
      await page.keyboard.press("Escape");
      await until(() => page.$("[role=listbox]").then((l) => l === null), "the list closed");
      return count;
    };
    assert.equal(await rendered(100), 100);
    const windowed = await rendered(101);
    assert.ok(windowed < 101 && windowed >= 10, String(windowed));
    // Searching filters by the trimmed, lower-cased query: 2 and 20 to 29.
    await page.click("#select-box .select-trigger");
    await page.keyboard.type(" OPTION 2");
    assert.deepEqual(await page.$$eval("[role=option]", (o) => o.length), 11);
    await page.keyboard.press("Escape");
  });
});

describe("side panel", () => {
  for (const dir of ["ltr", "rtl"]) {
    it(`widens by 16 and 64 px towards its start edge (${dir})`, async () => {
      const { page } = await gallery();
      await page.evaluate((dir) => document.documentElement.setAttribute("dir", dir), dir);
      const width = () => page.$eval(".side-panel", (p) => Math.round(p.getBoundingClientRect().width));
      assert.equal(await width(), 440);
      await page.focus(".side-panel-separator");
      const widen = dir === "rtl" ? "ArrowRight" : "ArrowLeft";
      const narrow = dir === "rtl" ? "ArrowLeft" : "ArrowRight";
      await page.keyboard.press(widen);
      assert.equal(await width(), 456);
      await page.keyboard.press(`Shift+${widen}`);
      assert.equal(await width(), 520);
      await page.keyboard.press(narrow);
      assert.equal(await width(), 504);
      await page.keyboard.press("End");
      assert.equal(await width(), 720);
      assert.equal(await page.evaluate(() => localStorage.getItem("vorn-kit-gallery-panel")), "720");
    });
  }
});

describe("tooltips", () => {
  it("appear 500 ms after the pointer enters, at once within 300 ms of another closing", async () => {
    const { page } = await gallery({ clock: true });
    const tip = () => page.$eval("body", () => document.querySelector("[role=tooltip]")?.textContent ?? null);
    await page.hover("#tip-a");
    await page.clock.runFor(499);
    assert.equal(await tip(), null);
    await page.clock.runFor(1);
    await until(() => tip().then((t) => t === "First tooltip"), "the first tooltip");
    await page.hover("#tip-b");
    await page.clock.runFor(200);
    await until(() => tip().then((t) => t === "Second tooltip"), "the second tooltip at once");
    // Long after the last one closed, the delay is back.
    await page.mouse.move(5, 700);
    await page.clock.runFor(1000);
    await page.hover("#tip-a");
    await page.clock.runFor(400);
    assert.equal(await tip(), null);
  });
});

describe("toasts", () => {
  it("the notifications focus operation reaches the newest toast; Escape moves to the previous one", async () => {
    const { page } = await gallery();
    await page.evaluate(() => {
      window.__kitToast("Older", "warn");
      window.__kitToast("Newer", "error", "Retry");
    });
    await page.waitForSelector(".toast >> text=Newer");
    assert.equal(await page.getAttribute(".toast-region", "aria-label"), "Notifications");
    assert.equal(await page.evaluate(() => window.__kitGallery.focusNotifications()), true);
    assert.equal(await focused(page), "Retry");
    await page.keyboard.press("Escape");
    assert.equal(await focused(page), "Dismiss: Older");
    assert.deepEqual(
      await page.$$eval("[data-announcer]", (lists) => lists.map((l) => l.textContent)),
      ["Older", "Newer Action available: Retry"],
    );
  });

  it("lie above an open modal dialog and stay reachable there", async () => {
    const { page } = await gallery();
    await page.click("#open-confirm");
    await page.waitForSelector("dialog[open]");
    await page.evaluate(() => window.__kitToast("Above the dialog", "error", "Retry"));
    await page.waitForSelector(".toast >> text=Above the dialog");
    const state = await page.evaluate(() => {
      const toast = document.querySelector(".toast");
      const box = toast.getBoundingClientRect();
      const hit = document.elementFromPoint(box.x + 4, box.y + box.height / 2);
      return { hit: hit?.closest(".toast") === toast, focused: window.__kitGallery.focusNotifications() };
    });
    assert.deepEqual(state, { hit: true, focused: true });
    assert.equal(await focused(page), "Retry");
    await page.keyboard.press("Escape");
    await until(() => page.$(".toast >> text=Above the dialog").then((t) => t === null), "the toast dismissed");
    // Escape on the toast is the toast's: the dialog stays open.
    assert.equal(await dialogOpen(page), true);
    await page.keyboard.press("Escape");
    await until(async () => !(await dialogOpen(page)), "the dialog closed");
    await page.evaluate(() => window.__kitToast("After the dialog", "info"));
    await page.waitForSelector(".toast-region:popover-open .toast >> text=After the dialog");
  });

  it("copy writes the clipboard and toasts \"Copied.\"", async () => {
    const { page } = await gallery();
    // The copied flag lasts 1600 ms: record its rise, since a loaded machine can take
    // longer than that between the toast and a later read of the attribute.
    await page.evaluate(() => {
      const button = document.querySelector("#copy");
      window.__copiedSeen = false;
      new MutationObserver(() => {
        if (button.getAttribute("data-copied") === "true") window.__copiedSeen = true;
      }).observe(button, { attributes: true, attributeFilter: ["data-copied"] });
    });
    await page.click("#copy");
    await page.waitForSelector(".toast >> text=Copied.");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "vorn-copy-check");
    assert.equal(await page.evaluate(() => window.__copiedSeen), true);
    await page.click("#copy-named");
    await page.waitForSelector(".toast >> text=Path copied.");
  });
});

describe("help", () => {
  it("\"Learn more\" opens the topic's page through the host; \"Show tour\" dispatches the tour event", async () => {
    const { page, host } = await gallery();
    await page.click("[aria-label='Help: Profiles']");
    await page.waitForSelector("[role=dialog][aria-label='About Profiles']");
    await page.click("text=Learn more");
    await until(() => host.invocations.find((i) => i.cmd === "open_path"), "open_path");
    assert.deepEqual(host.invocations.find((i) => i.cmd === "open_path").args, { path: "https://docs.vorn.example/profiles" });
    await page.click("text=Show tour");
    await until(() => page.$("[aria-label='About Profiles']").then((p) => p === null), "the popover closed");
    assert.deepEqual(await page.evaluate(() => window.__kitGallery.events), ["vorn:show-tour"]);
  });
});

describe("load-error panel", () => {
  it("shows one state per row; Retry refetches; the diagnostics line reads copied for 2000 ms", async () => {
    const { page } = await gallery({ clock: true });
    const row = (name) => `[data-state=${name}]`;
    // The data cache tells its observers on a timer: the test moves the clock on.
    const ticking = (condition) => async () => (await page.clock.runFor(20), condition());
    await until(ticking(() => page.$(`${row("error")} >> text=Retry`)), "the failed load");
    assert.deepEqual(
      await page.$eval(row("offline"), (r) => [...r.querySelectorAll("p")].map((p) => p.textContent)),
      ["Not available yet", "This fills in once the background service is running."],
    );
    assert.deepEqual(
      await page.$eval(row("error"), (r) => [...r.querySelectorAll("p")].map((p) => p.textContent)),
      ["Couldn't load profiles", "Try again. If it keeps happening, copy the diagnostics."],
    );
    for (const name of ["loading", "connecting"]) assert.ok(await page.$(`${row(name)} .list-skeleton`), name);
    // A transient failed inventory read: the background service's body.
    assert.deepEqual(
      await page.$eval(row("plain-error"), (r) => [...r.querySelectorAll("p")].map((p) => p.textContent)),
      ["Couldn't load proxies", "Vorn's background service isn't running. Try again in a moment."],
    );
    const fetches = () => page.evaluate(() => Number(document.documentElement.dataset.fetches));
    const before = await fetches();
    await page.click(`${row("error")} >> text=Retry`);
    await until(ticking(async () => (await fetches()) === before + 1), "a refetch");
    await page.click(`${row("error")} >> text=Copy diagnostics`);
    await page.waitForSelector(`${row("error")} >> text=Diagnostics copied.`);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "vorn diagnostics");
    await page.clock.runFor(1999);
    assert.ok(await page.$(`${row("error")} >> text=Diagnostics copied.`));
    await page.clock.runFor(1);
    await page.waitForSelector(`${row("error")} >> text=Copy diagnostics`);
  });
});

describe("error toasts", () => {
  const FIX = "sudo apparmor_parser -r /etc/apparmor.d/vorn-browser";
  const SANDBOX = "Linux blocked the browser sandbox. Reinstall Vorn or run the fix in a terminal.";
  const errorToast = (page, failure) => page.evaluate((failure) => window.__errorToast(failure), failure);

  it("of a missing engine offers its install, which opens the engine settings", async () => {
    const { page } = await gallery();
    await page.evaluate(() => history.replaceState(null, "", "#/profiles"));
    await errorToast(page, { api: { status: 404, body: { error: "browser.not_installed", message: "no engine" } } });
    await page.click(".toast-error .toast-action >> text=Install Vorn Browser");
    await until(() => page.evaluate(() => location.hash === "#/settings/engine"), "the engine settings' address");
  });

  it("of a blocked sandbox copies the fix, and says when the clipboard refuses it", async () => {
    const { page } = await gallery();
    await page.evaluate(() => navigator.clipboard.writeText("before"));
    await errorToast(page, { api: { status: 500, body: { error: "launch.sandbox_unavailable" } } });
    await page.click(`.toast-error:has-text("${SANDBOX}") .toast-action >> text=Copy fix`);
    await page.waitForSelector(".toast-ok >> text=Copied.");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), FIX);
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
    });
    try {
      await errorToast(page, { host: { code: "launch.sandbox_unavailable", message: "blocked", status: 500, details: null } });
      await page.click(".toast-error .toast-action >> text=Copy fix");
      await page.waitForSelector(".toast-error >> text=Could not copy that.");
    } finally {
      await page.evaluate(() => delete navigator.clipboard.writeText);
    }
  });
});

describe("motion", () => {
  // A dialog's entry is held where it begins: once over, its animation is gone.
  const holdDialogAnimations = (page) =>
    page.evaluate(() => document.addEventListener("animationstart", (event) => {
      if (event.target instanceof HTMLDialogElement) event.target.getAnimations()[0]?.pause();
    }));

  // The transform an element's animation gives at `at` of its duration, paused there.
  const transformAt = (page, selector, at) =>
    page.$eval(selector, (el, at) => {
      for (const a of el.getAnimations()) {
        a.pause();
        a.currentTime = a.effect.getComputedTiming().duration * at;
      }
      return new DOMMatrix(getComputedStyle(el).transform).m41;
    }, at);

  it("toasts leave and drawers enter towards the other side right to left", async () => {
    // The clock stands still: the leaving toast stays until the test has read it.
    const { page } = await gallery({ clock: true });
    for (const [dir, sign] of [["ltr", 1], ["rtl", -1]]) {
      await page.evaluate((dir) => document.documentElement.setAttribute("dir", dir), dir);
      await page.evaluate((dir) => window.__kitToast(`Leaving ${dir}`, "info"), dir);
      const toast = `.toast:has-text("Leaving ${dir}")`;
      await page.click(`${toast} .toast-dismiss`);
      await page.waitForSelector(`${toast}.toast-out`);
      assert.equal(Math.round(await transformAt(page, `${toast}.toast-out`, 0.999)), 16 * sign);
      await holdDialogAnimations(page);
      await page.click("#open-drawer");
      await page.waitForSelector("dialog.drawer[open]");
      await until(() => page.$eval("dialog.drawer[open]", (el) => el.getAnimations()[0]?.playState === "paused"), "the held animation");
      assert.equal(Math.round(await transformAt(page, "dialog.drawer[open]", 0)), 24 * sign);
      await page.keyboard.press("Escape");
      await until(async () => !(await dialogOpen(page)), "the drawer closed");
    }
  });

  it("with reduced motion a dialog fades in without rising", async () => {
    for (const reducedMotion of ["no-preference", "reduce"]) {
      const { page } = await gallery({ reducedMotion });
      await holdDialogAnimations(page);
      await page.click("#open-dialog");
      await page.waitForSelector("dialog[open]");
      await until(() => page.$eval("dialog[open]", (el) => el.getAnimations()[0]?.playState === "paused"), "the held animation");
      const [name, rise] = await page.$eval("dialog[open]", (el) => {
        const a = el.getAnimations()[0];
        a.pause();
        a.currentTime = 0;
        return [getComputedStyle(el).animationName, new DOMMatrix(getComputedStyle(el).transform).m42];
      });
      assert.deepEqual([name, Math.round(rise)], reducedMotion === "reduce" ? ["rm-fade", 0] : ["dialog-in", 8]);
    }
  });
});

describe("screenshots", () => {
  it("the gallery in both themes", async () => {
    const dir = process.env.VORN_ARTIFACTS_DIR;
    if (dir) mkdirSync(dir, { recursive: true });
    for (const theme of ["dark", "light"]) {
      const { page } = await gallery({ reducedMotion: "reduce" });
      await page.evaluate((theme) => window.__kitGallery.theme(theme), theme);
      await page.evaluate(() => {
        window.__kitToast("Profile started.", "ok");
        window.__kitToast("Checking proxies…", "info");
        window.__kitToast("The proxy did not answer.", "warn", "Check again");
        window.__kitToast("Couldn't start the profile.", "error");
      });
      await page.click("#menu-top");
      await page.waitForSelector("[role=menu]");
      const shot = async (name) => {
        await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
        if (dir) await page.screenshot({ path: path.join(dir, `frontend-kit-${name}-${theme}.png`) });
      };
      await shot("gallery");
      await page.click("#select-box .select-trigger");
      await page.waitForSelector("[role=listbox]");
      await shot("select");
      await page.keyboard.press("Escape");
      await page.click("#open-confirm");
      await page.waitForSelector("dialog[open] .confirm-items");
      await shot("confirm");
    }
  });
});
