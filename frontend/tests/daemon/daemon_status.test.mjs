// The daemon's state in the built page, with the stand-in host: wake-ups, the strip's
// actions and its looks.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { DaemonStandIn, HostStandIn, Rejection, openPage, sharedBrowser, until } from "../browser/support.mjs";

const browser = sharedBrowser();

const BASE_URL = "http://127.0.0.1:27100";

const daemonStatus = (state, code = null, message = null) => ({
  state, version: null, base_url: state === "running" ? BASE_URL : null, pid: null, managed: true, message, code,
  detail: null, slow: false,
});

const healthy = () => new DaemonStandIn({ "GET /v1/health": () => ({ body: { version: "0.3.21", home: "/h" } }) });

/** The built page in a host whose `daemon_status` answers `status`. */
async function programWith(status, commands = {}) {
  const host = new HostStandIn({
    daemon: healthy(),
    commands: {
      daemon_status: () => status,
      daemon_connection: () => ({ base_url: BASE_URL, connected: true, generation: 1 }),
      session_state: () => ({ state: "signed_out" }),
      ...commands,
    },
  });
  const opened = await openPage(browser.session, "program", host, { permissions: ["clipboard-read", "clipboard-write"] });
  return { ...opened, host };
}

const strip = (page) =>
  page.evaluate(() => {
    const el = document.querySelector(".daemon-strip");
    return el && {
      title: el.querySelector(".daemon-strip-title")?.textContent,
      body: el.querySelector(".daemon-strip-body")?.textContent,
      error: el.querySelector(".daemon-strip-error")?.textContent ?? null,
      buttons: [...el.querySelectorAll("button")].map((b) => [b.textContent, b.className]),
    };
  });

const count = (host, cmd) => host.commandsInvoked().filter((c) => c === cmd).length;

describe("daemon status in chromium", () => {
  it("re-reads the status at once when the event relay loses the daemon", async () => {
    const { page, host, deliver, violations, close } = await programWith(daemonStatus("running"), {
      events_subscribe: () => null,
      events_unsubscribe: () => null,
    });
    await page.waitForSelector("#main");
    await until(() => host.listenerIds("daemon:event-frame").length === 1 && host.commandsInvoked().includes("events_subscribe"), "the event subscription");
    await until(() => host.daemon.requests.some((r) => r.path === "/v1/health"), "the health check");
    // Connected, the next poll is a minute away.
    const before = count(host, "daemon_status");
    await deliver("daemon:event-frame", { kind: "state", state: "disconnected", code: null });
    await until(() => count(host, "daemon_status") > before, "the status re-read");
    assert.equal(await strip(page), null);
    assert.deepEqual(violations, []);
    await close();
  });

  it("copies the page's own diagnostics when the host has none, and says so", async () => {
    const { page, host, close } = await programWith(daemonStatus("failed", "daemon.exited", "vornd exited: code 3"));
    await page.waitForSelector(".daemon-strip");
    assert.deepEqual(await strip(page), {
      title: "Vorn's background service stopped",
      body: "Restart it to continue. If it keeps stopping, copy diagnostics for support.",
      error: null,
      buttons: [["Restart", "btn btn-primary"], ["Copy diagnostics", "btn btn-link"]],
    });
    await page.click(".daemon-strip button:has-text(\"Copy diagnostics\")");
    await page.waitForSelector(".toast >> text=Diagnostics copied.");
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(copied.startsWith("=== Vorn runtime diagnostics ===\nTime:    "), copied);
    assert.match(copied, /\nState:   error\nCode:    daemon\.exited\nMessage: vornd exited: code 3$/);
    assert.ok(host.commandsInvoked().includes("runtime_diagnostics"));
    await close();
  });

  it("opens the download page for Reinstall", async () => {
    const { page, host, close } = await programWith(daemonStatus("failed", "runtime.payload_tampered", "payload differs"));
    await page.waitForSelector(".daemon-strip");
    assert.equal((await strip(page)).title, "Vorn's installation was modified");
    await page.click(".daemon-strip button:has-text(\"Reinstall\")");
    const opened = await until(() => host.invocations.find((i) => i.cmd === "open_path"), "open_path");
    assert.deepEqual(opened.args, { path: "https://vorn.example/download" });
    await close();
  });

  it("shows Restarting… while a restart runs and its failure under the strip's body", async () => {
    let refuse;
    const { page, host, close } = await programWith(daemonStatus("stopped"), {
      daemon_restart: () => new Promise((resolve) => {
        refuse = () => resolve(new Rejection({ code: "daemon.stop_failed", message: "could not stop", status: 0, details: null }));
      }),
    });
    await page.waitForSelector(".daemon-strip");
    await page.click(".daemon-strip button:has-text(\"Restart\")");
    await until(() => refuse, "the restart call");
    await page.waitForSelector(".daemon-strip button[aria-busy=true] >> text=Restarting…");
    const statusBefore = count(host, "daemon_status");
    refuse();
    await page.waitForSelector(".daemon-strip-error");
    assert.deepEqual(await strip(page), {
      title: "Vorn's background service is not running",
      body: "Profiles and proxies won't work until it's back.",
      error: "Restart failed. Try again.",
      buttons: [["Restart", "btn btn-primary"]],
    });
    // A settled restart re-reads the daemon's state.
    await until(() => count(host, "daemon_status") > statusBefore, "the status re-read");
    await close();
  });

  it("outside the host, says restart works only in the desktop app", async () => {
    const { page, violations, close } = await openPage(browser.session, "program", null);
    await page.waitForSelector(".daemon-strip");
    assert.equal(await page.textContent(".system-row-text"), "Background service is off");
    await page.click(".daemon-strip button:has-text(\"Restart\")");
    await page.waitForSelector(".daemon-strip-error");
    assert.equal(
      await page.textContent(".daemon-strip-error"),
      "Restart only works in the desktop app. In a terminal, use the vorn CLI.",
    );
    assert.deepEqual(violations, []);
    await close();
  });

  it("draws every row of the strip in both themes", async () => {
    const dir = process.env.VORN_ARTIFACTS_DIR;
    if (dir) mkdirSync(dir, { recursive: true });
    const error = (code) => ({ view: { state: "error", message: "failed", ...(code ? { code } : {}) } });
    const rows = [
      { view: { state: "not_running" } },
      { view: { state: "not_running" }, reportCode: "daemon.exited", restartError: "Restart failed. Try again." },
      { view: { state: "not_running" }, reportCode: "daemon.start_failed", restarting: true },
      { view: { state: "not_running" }, reportCode: "daemon.stop_failed" },
      error("daemon.unavailable"),
      error("daemon.untrusted"),
      error("daemon.sidecar_tampered"),
      error("runtime.payload_tampered"),
      error("runtime.registered_manual"),
      error("runtime.future_check"),
      error("runtime.home_unprotected"),
    ];
    for (const theme of ["dark", "light"]) {
      const { page, violations, close } = await openPage(browser.session, "harness", new HostStandIn(), { viewport: { width: 1100, height: 1200 } });
      await page.waitForSelector("html[data-ready=true]");
      await page.evaluate(([t, r]) => window.__vornHarness.daemonStrips(t, r), [theme, rows]);
      await page.waitForFunction((n) => document.querySelectorAll(".daemon-strip").length === n, rows.length);
      const titles = await page.$$eval(".daemon-strip-title", (els) => els.map((e) => e.textContent));
      assert.equal(titles.length, rows.length);
      assert.equal(titles[8], "Vorn is set up for the command line");
      if (dir) await page.screenshot({ path: path.join(dir, `frontend-daemon-strip-${theme}.png`), fullPage: true });
      assert.deepEqual(violations, []);
      await close();
    }
  });
});
