import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { DATA_DIR, DaemonStandIn, HostStandIn, launchBrowser, openPage, shellFixtures, until } from "./support.mjs";

let session;
before(async () => {
  session = await launchBrowser();
});
after(async () => {
  await session?.close();
});

async function harness(host = new HostStandIn()) {
  const opened = await openPage(session, "harness", host);
  await opened.page.waitForSelector("html[data-ready=true]");
  return { ...opened, host };
}

const GENERATION = "0f8e4b2a-5c3d-4e6f-8a9b-1c2d3e4f5a6b";
const NEXT_GENERATION = "9a8b7c6d-5e4f-4a3b-9c1d-0e9f8a7b6c5d";
const envelope = (generation, seq, event) => ({
  context_id: "ctx", context_revision: 1, connection_generation: 1, kind: "frame",
  frame: { protocol: "vorn-events/v1", type: "event", generation, seq, event },
});
const stateFrame = (state, code = null) => ({
  context_id: "ctx", context_revision: 1, connection_generation: 1, kind: "state", state, code,
});

describe("host bridge in chromium", () => {
  it("listens and stops with exactly the framework's commands; a stopped handler gets nothing", async () => {
    const { page, deliver, host, policy, close } = await harness();
    // The page's inline script runs by its hash in the program's policy.
    assert.match(policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+/);
    assert.equal(await page.getAttribute("html", "data-harness"), "inline");
    await page.evaluate(async () => {
      const h = window.__vornHarness;
      window.stop = await h.bridge.listen("session:changed", (e) => h.record("session", e));
    });
    await deliver("session:changed", { state: "signed_out" });
    await page.evaluate(() => window.stop());
    await deliver("session:changed", { state: "signed_in" });
    // A second, later listener proves delivery still runs after the stopped one.
    await page.evaluate(async () => {
      const h = window.__vornHarness;
      await h.bridge.listen("session:changed", (e) => h.record("later", e.payload), "main");
    });
    await deliver("session:changed", { state: "signed_in" });
    const received = await page.evaluate(() => window.__vornHarness.received);
    assert.deepEqual(received.session, [{ event: "session:changed", id: 1, payload: { state: "signed_out" } }]);
    assert.deepEqual(received.later, [{ state: "signed_in" }]);
    const calls = host.invocations.filter((i) => i.cmd.startsWith("plugin:event|"));
    assert.deepEqual(calls, [
      { cmd: "plugin:event|listen", args: { event: "session:changed", target: { kind: "Any" }, handler: calls[0].args.handler } },
      { cmd: "plugin:event|unlisten", args: { event: "session:changed", eventId: 1 } },
      { cmd: "plugin:event|listen", args: { event: "session:changed", target: { kind: "AnyLabel", label: "main" }, handler: calls[2].args.handler } },
    ]);
    assert.equal(typeof calls[0].args.handler, "number");
    await close();
  });

  it("delivers each daemon event once per generation and sequence", async () => {
    const host = new HostStandIn({ commands: { events_subscribe: () => null, events_unsubscribe: () => null } });
    const { page, deliver, close } = await harness(host);
    await page.evaluate(() => {
      window.stopConsumer = window.__vornHarness.consume("events");
    });
    await until(() => host.commandsInvoked().includes("events_subscribe"), "the subscription");
    const first = { type: "profile.state", id: "p1", state: "running" };
    const replayed = { type: "profile.state", id: "p1", state: "stopped" };
    await deliver("daemon:event-frame", envelope(GENERATION, 5, first));
    await deliver("daemon:event-frame", envelope(GENERATION, 5, first));
    await deliver("daemon:event-frame", envelope(GENERATION, 4, replayed));
    await deliver("daemon:event-frame", envelope(NEXT_GENERATION, 3, replayed));
    assert.deepEqual(await page.evaluate(() => window.__vornHarness.received.events), [first, replayed]);
    assert.deepEqual(
      host.invocations.find((i) => i.cmd === "events_subscribe").args,
      { protocol: "vorn-events/v1" },
    );
    await page.evaluate(() => window.stopConsumer());
    await until(() => host.commandsInvoked().includes("events_unsubscribe"), "the unsubscription");
    await until(() => host.commandsInvoked().includes("plugin:event|unlisten"), "the stop of the listener");
    await close();
  });

  it("calls onDisconnect for a lost relay and onResync for a reset", async () => {
    const host = new HostStandIn({ commands: { events_subscribe: () => null } });
    const { page, deliver, close } = await harness(host);
    await page.evaluate(() => {
      window.__vornHarness.consume("events");
    });
    await until(() => host.commandsInvoked().includes("events_subscribe"), "the subscription");
    for (const state of ["disconnected", "connecting", "reset", "error"]) {
      await deliver("daemon:event-frame", stateFrame(state, state === "error" ? "events.invalid_frame" : null));
    }
    assert.deepEqual(await page.evaluate(() => window.__vornHarness.received.events), ["disconnect", "resync", "disconnect"]);
    await close();
  });

  it("a refused subscription is logged once at Warn and tried again on the next status event", async () => {
    let refuse = true;
    const host = new HostStandIn({
      commands: {
        events_subscribe: () => {
          if (refuse) throw new Error("events refused");
          return null;
        },
      },
    });
    const { page, deliver, close } = await harness(host);
    await page.evaluate(() => window.__vornHarness.consume("events"));
    await until(() => host.listenerIds("daemon:status").length === 1, "the status listener");
    await deliver("daemon:status", { state: "starting" });
    await until(() => host.commandsInvoked().filter((c) => c === "events_subscribe").length === 2, "the retry");
    refuse = false;
    await deliver("daemon:status", { state: "running" });
    await until(() => host.listenerIds("daemon:status").length === 0, "the retry to stop");
    const subscribes = host.commandsInvoked().filter((c) => c === "events_subscribe").length;
    assert.equal(subscribes, 3);
    const warnings = host.logRecords().filter((r) => r.level === 4);
    assert.equal(warnings.length, 1);
    assert.match(warnings[0].message, /^daemon event subscription refused: events refused$/);
    await close();
  });

  it("api_request reaches the daemon stand-in and its failures are bare texts", async () => {
    const daemon = new DaemonStandIn({
      "GET /v1/health": () => ({ body: { ok: true } }),
      "POST /v1/profiles": () => {
        throw "cannot connect to the daemon";
      },
    });
    const { page, close } = await harness(new HostStandIn({ daemon }));
    const answers = await page.evaluate(async () => {
      const { invoke } = window.__vornHarness.bridge;
      const ok = await invoke("api_request", {
        req: { method: "GET", path: "/v1/health", query: [["full", "1"]], headers: [["accept", "application/json"]], body: null },
      });
      const failed = await invoke("api_request", {
        req: { method: "POST", path: "/v1/profiles", query: [], headers: [], body: { name: "a" } },
      }).catch((e) => e);
      const missing = await invoke("cloud_me").catch((e) => e);
      return { ok, failed, missing };
    });
    assert.deepEqual(answers.ok, { status: 200, headers: [["content-type", "application/json"]], body: '{"ok":true}' });
    assert.equal(answers.failed, "cannot connect to the daemon");
    assert.equal(answers.missing.code, "command.unavailable");
    assert.equal(answers.missing.status, 0);
    assert.deepEqual(daemon.requests[0], {
      method: "GET", path: "/v1/health", query: [["full", "1"]], headers: [["accept", "application/json"]], body: null,
    });
    await close();
  });
});

describe("locales in chromium", () => {
  const withLocale = (locale) =>
    new HostStandIn({ commands: { settings_get: () => ({ ...shellFixtures.settings_get(), locale }) } });
  const state = (page) =>
    page.evaluate(() => ({
      lang: document.documentElement.getAttribute("lang"),
      dir: getComputedStyle(document.documentElement).direction,
      texts: document.getElementById("texts")?.textContent ?? null,
      body: document.body.innerText.trim(),
      sameDocument: window.sameDocument === true,
      navigations: performance.getEntriesByType("navigation").length + history.length,
    }));
  const preferLanguages = (page, languages) =>
    page.evaluate((list) => {
      Object.defineProperty(Navigator.prototype, "languages", { get: () => list, configurable: true });
      window.dispatchEvent(new Event("languagechange"));
    }, languages);

  it("follows the webview's languages while the setting is system, in the same document", async () => {
    const { page, host, violations, close } = await harness(withLocale("system"));
    await page.evaluate(() => window.__vornHarness.startLocale());
    await until(() => host.commandsInvoked().includes("settings_get"), "the settings record");
    await page.waitForSelector("#texts");
    const before = await page.evaluate(() => {
      window.sameDocument = true;
      return performance.getEntriesByType("navigation").length + history.length;
    });
    assert.equal((await state(page)).texts, "Vorn Dark");
    await preferLanguages(page, ["ru-RU", "en"]);
    await page.waitForFunction(() => document.getElementById("texts")?.textContent === "Ворн Тёмная");
    assert.deepEqual(await state(page), {
      lang: "ru", dir: "ltr", texts: "Ворн Тёмная", body: "Ворн Тёмная", sameDocument: true, navigations: before,
    });
    await preferLanguages(page, ["de-DE"]);
    await page.waitForFunction(() => document.documentElement.lang === "en");
    assert.equal((await state(page)).texts, "Vorn Dark");
    assert.deepEqual(violations, []);
    await close();
  });

  it("keeps a fixed locale when the webview's languages change", async () => {
    // "fr" is a fixed setting no locale serves: resolving it again would follow the
    // webview's languages.
    const { page, host, close } = await harness(withLocale("fr"));
    await page.evaluate(() => window.__vornHarness.startLocale());
    await until(() => host.commandsInvoked().includes("settings_get"), "the settings record");
    await page.waitForSelector("#texts");
    await preferLanguages(page, ["ru"]);
    // Once the module is loaded, any re-run that started would have switched.
    await page.evaluate(async () => {
      await window.__vornHarness.i18n.loadLocale("ru");
      await new Promise(requestAnimationFrame);
    });
    const after = await state(page);
    assert.deepEqual([after.lang, after.texts], ["en", "Vorn Dark"]);
    await close();
  });

  it("stays in English, with no message, when a locale module fails to load", async () => {
    const { page, violations, close } = await harness(withLocale("vi"));
    // The server answers an unknown asset with the start page, which is no script.
    const fetched = page.waitForResponse((r) => r.url().includes("/assets/vi-00000000.js"));
    await page.evaluate(() => window.__vornHarness.startLocale());
    await fetched;
    await page.waitForSelector("#texts");
    assert.equal(await page.evaluate(() => window.__vornHarness.i18n.loadLocale("vi")), false);
    const after = await state(page);
    assert.deepEqual([after.lang, after.dir, after.texts, after.body], ["en", "ltr", "Vorn Dark", "Vorn Dark"]);
    assert.deepEqual(violations, []);
    await close();
  });
});

describe("the built page in chromium", () => {
  it("starts inside the host: platform, heading, data folder scrubbed from forwarded errors", async () => {
    const host = new HostStandIn();
    const { page, violations, close } = await openPage(session, "program", host);
    await page.waitForSelector("#root h1");
    assert.equal(await page.textContent("#root h1"), "Profiles");
    assert.equal(await page.getAttribute("html", "data-platform"), "linux");
    assert.match(await page.evaluate(() => document.documentElement.style.getPropertyValue("--sbw")), /^\d+px$/);
    await until(() => host.commandsInvoked().includes("data_dir_info"), "the data folder query");
    await page.evaluate((dir) => console.error(new Error(`cannot open ${dir}/profiles.db`)), DATA_DIR);
    const record = await until(() => host.logRecords().find((r) => r.level === 5), "the forwarded error");
    assert.match(record.message, /^Error: cannot open <data-dir>\/profiles\.db — /);
    assert.ok(!record.message.includes(DATA_DIR));
    assert.deepEqual(violations, []);
    await close();
  });

  it("mounts without the host, invokes nothing and forwards nothing", async () => {
    const host = new HostStandIn();
    const { page, violations, close } = await openPage(session, "program", null);
    await page.waitForSelector("#root h1");
    const state = await page.evaluate(() => ({
      bridge: "__VORN_IPC__" in window,
      forwarded: "__vornForwarded" in console,
      platform: document.documentElement.getAttribute("data-platform"),
    }));
    assert.deepEqual(state, { bridge: false, forwarded: false, platform: "linux" });
    assert.deepEqual(host.invocations, []);
    assert.deepEqual(violations, []);
    await close();
  });
});
