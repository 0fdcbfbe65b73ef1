// The browser harness of the front-end tests: Debian's chromium driven by
// playwright-core, pages from page_server (the real asset table and policy), and a
// scripted stand-in of the host behind the program's own page bridge.

import { spawn, execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const SERVER = process.env.VORN_PAGE_SERVER;
const CHROMIUM = process.env.VORN_CHROMIUM ?? "/usr/bin/chromium";
if (!SERVER) throw new Error("VORN_PAGE_SERVER names the page server (run from ctest)");

export const DATA_DIR = "/home/tester/.local/share/Vorn";

/** The shell commands' answers, as the program gives them today. */
export const shellFixtures = {
  settings_get: () => ({
    theme: "dark", locale: "system", data_dir: null, check_updates: true, crash_reports: false,
    first_run_completed: false, onboarding_dismissed: false, update_security: "verified", update_channel: "stable",
  }),
  settings_set: ({ patch }) => ({ ...shellFixtures.settings_get(), ...patch }),
  set_window_theme: () => null,
  open_path: () => null,
  data_dir_info: () => ({
    path: DATA_DIR, source: "default", platform_default: DATA_DIR, logs_path: `${DATA_DIR}/logs`, runtime: null,
  }),
  data_dir_usage: () => 4096,
};

export class Rejection {
  constructor(value) {
    this.value = value;
  }
}

export const unavailable = (command) =>
  new Rejection({
    code: "command.unavailable",
    message: `${command} is not available in this build: the part of the program that owns it is not built yet`,
    status: 0,
    details: null,
  });

/**
 * The daemon behind `api_request`: routes "METHOD /path" to handlers that take
 * {method, path, query, headers, body} (query and headers as [name, value] pairs,
 * body parsed JSON or null) and answer {status, headers, body}; a handler that
 * throws a text makes the host reject with that bare text.
 */
export class DaemonStandIn {
  constructor(routes = {}) {
    this.routes = routes;
    this.requests = [];
  }

  handle(req) {
    this.requests.push(req);
    const route = this.routes[`${req.method} ${req.path}`];
    if (!route) {
      return { status: 404, headers: [["content-type", "application/json"]], body: JSON.stringify({ code: "not_found" }) };
    }
    try {
      const answer = route(req);
      return {
        status: answer.status ?? 200,
        headers: answer.headers ?? [["content-type", "application/json"]],
        body: typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body ?? null),
      };
    } catch (error) {
      if (typeof error === "string") return new Rejection(error);
      throw error;
    }
  }
}

/** Host commands answered by per-test handlers over the defaults. */
export class HostStandIn {
  constructor({ commands = {}, daemon = new DaemonStandIn() } = {}) {
    this.commands = commands;
    this.daemon = daemon;
    this.invocations = [];
    this.listeners = new Map(); // event id -> event name
    this.nextEventId = 1;
  }

  answer(cmd, args) {
    if (cmd in this.commands) return this.commands[cmd](args);
    if (cmd === "plugin:event|listen") {
      const id = this.nextEventId++;
      this.listeners.set(id, args.event);
      return id;
    }
    if (cmd === "plugin:event|unlisten") {
      this.listeners.delete(args.eventId);
      return null;
    }
    if (cmd === "plugin:log|log") return null;
    if (cmd === "api_request") return this.daemon.handle(args.req);
    if (cmd in shellFixtures) return shellFixtures[cmd](args);
    return unavailable(cmd);
  }

  /** The bridge's message handler: "1" + JSON resolves, "0" + JSON rejects. */
  async receive(messageText) {
    const message = JSON.parse(messageText);
    const args = message.args === undefined ? undefined : JSON.parse(message.args);
    this.invocations.push({ cmd: message.cmd, args });
    try {
      const value = await this.answer(message.cmd, args);
      if (value instanceof Rejection) return "0" + JSON.stringify(value.value);
      return "1" + JSON.stringify(value ?? null);
    } catch (error) {
      return "0" + JSON.stringify(String(error?.message ?? error));
    }
  }

  commandsInvoked() {
    return this.invocations.map((i) => i.cmd);
  }

  logRecords() {
    return this.invocations.filter((i) => i.cmd === "plugin:log|log").map((i) => i.args);
  }

  listenerIds(event) {
    return [...this.listeners].filter(([, name]) => name === event).map(([id]) => id);
  }
}

let bridgeScript;
function pageBridge() {
  bridgeScript ??= execFileSync(SERVER, ["--bridge-script"], { encoding: "utf8" });
  return bridgeScript;
}

/** Starts page_server for one page set; resolves to its origin. */
function startServer(which) {
  const child = spawn(SERVER, [which], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`page_server exited with ${code}`)));
    createInterface({ input: child.stdout }).once("line", (line) => {
      const port = /^port (\d+)$/.exec(line)?.[1];
      if (!port) return reject(new Error(`page_server said ${line}`));
      resolve({ origin: `http://127.0.0.1:${port}`, stop: () => child.kill() });
    });
  });
}

/** Starts chromium and a page server for each of `pages` ("program", "harness", "kit"). */
export async function launchBrowser({ pages = ["program", "harness"] } = {}) {
  // playwright gives the browser a fresh profile of its own.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run",
    ],
  });
  const servers = {};
  for (const which of pages) servers[which] = await startServer(which);
  return {
    browser,
    servers,
    async close() {
      await browser.close();
      for (const s of Object.values(servers)) s.stop();
    },
  };
}

/** One browser for a test file: started before its tests, closed after them. */
export function sharedBrowser(options) {
  const shared = {};
  before(async () => {
    shared.session = await launchBrowser(options);
  });
  after(async () => {
    await shared.session?.close();
  });
  return shared;
}

/**
 * Opens `which` page set ("program", "harness" or "kit") in a fresh context (playwright's
 * context options: screen, pixel ratio), at `path`, after `beforeLoad` has had the
 * page (to install a clock). With a host, the
 * program's page bridge is added before any page script, over a message handler
 * that answers from the stand-in. Policy violations are collected.
 */
export async function openPage(session, which, host, contextOptions = {}, { path = "/index.html", beforeLoad } = {}) {
  const context = await session.browser.newContext(contextOptions);
  const page = await context.newPage();
  await beforeLoad?.(page);
  const violations = [];
  page.on("pageerror", (e) => violations.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy/.test(m.text())) violations.push(m.text());
  });
  if (host) {
    await page.exposeBinding("__vornHostStandIn", (_source, message) => host.receive(message));
    await page.addInitScript(
      `window.webkit = { messageHandlers: { vorn: { postMessage: (m) => window.__vornHostStandIn(JSON.stringify(m)) } } };\n` +
        pageBridge(),
    );
  }
  const response = await page.goto(`${session.servers[which].origin}${path}`);
  return {
    page,
    violations,
    policy: response.headers()["content-security-policy"],
    /** Delivers a host event, as the program does, to every listener of its name. */
    deliver: (event, payload) =>
      page.evaluate(
        ([e, p, ids]) => window.__VORN_IPC__.__event(e, p, ids),
        [event, JSON.stringify(payload), host.listenerIds(event)],
      ),
    close: () => context.close(),
  };
}

/** Resolves once the page has drawn two more frames: React's effects of the last
 *  commit have run by then. */
export const settled = (page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

/** Waits for a condition (never for a time). */
export async function until(condition, what, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
