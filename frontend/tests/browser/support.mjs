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

/** A raw reply: the bytes the page receives as an ArrayBuffer, as the host answers a
 *  file's read. */
export class RawReply {
  constructor(bytes) {
    this.bytes = Buffer.from(bytes);
  }
}

export const unavailable = (command) =>
  new Rejection({
    code: "command.unavailable",
    message: `${command} is not available in this build: the part of the program that owns it is not built yet`,
    status: 0,
    details: null,
  });

/** The handler of `method path` among `routes`, whose keys may hold "{name}" parts
 *  ("GET /v1/profiles/{id}"); it gets the request with the parts' values as `params`. */
function routeFor(routes, req) {
  const exact = routes[`${req.method} ${req.path}`];
  if (exact) return (r) => exact(r);
  for (const [pattern, handler] of Object.entries(routes)) {
    const names = [];
    const source = pattern.replace(/[.*+?^$()|[\]\\]/g, "\\$&").replace(/\{(\w+)\}/g, (_whole, name) => {
      names.push(name);
      return "([^/]+)";
    });
    const match = new RegExp(`^${source}$`).exec(`${req.method} ${req.path}`);
    if (match && names.length > 0) {
      const params = Object.fromEntries(names.map((name, i) => [name, decodeURIComponent(match[i + 1])]));
      return (r) => handler({ ...r, params });
    }
  }
  return undefined;
}

/**
 * The daemon behind `api_request`: routes "METHOD /path" (or a pattern with "{name}"
 * parts) to handlers that take {method, path, query, headers, body, params} (query
 * and headers as [name, value] pairs, body parsed JSON or null) and answer {status,
 * headers, body}, or a promise of it (a held reply); a handler that throws a text
 * makes the host reject with that bare text.
 */
export class DaemonStandIn {
  constructor(routes = {}) {
    this.routes = routes;
    this.requests = [];
  }

  async handle(req) {
    this.requests.push(req);
    const route = routeFor(this.routes, req);
    if (!route) {
      return { status: 404, headers: [["content-type", "application/json"]], body: JSON.stringify({ code: "not_found" }) };
    }
    try {
      const answer = await route(req);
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

/** Host commands answered by per-test handlers over the defaults. A handler gets the
 *  JSON arguments and the whole invocation record: {cmd, args, and when the call sent
 *  them, headers and raw (the raw body's bytes)}. */
export class HostStandIn {
  constructor({ commands = {}, daemon = new DaemonStandIn() } = {}) {
    this.commands = commands;
    this.daemon = daemon;
    this.invocations = [];
    this.listeners = new Map(); // event id -> event name
    this.nextEventId = 1;
  }

  answer(cmd, args, invocation) {
    if (cmd in this.commands) return this.commands[cmd](args, invocation);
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

  /** The bridge's message handler: "1" + JSON resolves, "0" + JSON rejects, "2" +
   *  base64 resolves with raw bytes. */
  async receive(messageText) {
    const message = JSON.parse(messageText);
    const args = message.args === undefined ? undefined : JSON.parse(message.args);
    const invocation = { cmd: message.cmd, args };
    if (Object.keys(message.headers ?? {}).length > 0) invocation.headers = message.headers;
    if (message.raw !== undefined) invocation.raw = Buffer.from(message.raw, "base64");
    this.invocations.push(invocation);
    try {
      const value = await this.answer(message.cmd, args, invocation);
      if (value instanceof Rejection) return "0" + JSON.stringify(value.value);
      if (value instanceof RawReply) return "2" + value.bytes.toString("base64");
      return "1" + JSON.stringify(value ?? null);
    } catch (error) {
      return "0" + JSON.stringify(String(error?.message ?? error));
    }
  }

  commandsInvoked() {
    return this.invocations.map((i) => i.cmd);
  }

  /** The invocations of one command. */
  calls(cmd) {
    return this.invocations.filter((i) => i.cmd === cmd);
  }

  logRecords() {
    return this.invocations.filter((i) => i.cmd === "plugin:log|log").map((i) => i.args);
  }

  listenerIds(event) {
    return [...this.listeners].filter(([, name]) => name === event).map(([id]) => id);
  }
}

export const BASE_URL = "http://127.0.0.1:27100";
export const SESSION = Object.freeze({
  state: "signed_in",
  email: "ana@example.com",
  session_kind: "browser",
  device_id: "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b",
  sign_pub: "c2lnbmluZy1rZXktb2YtdGhpcy1kZXZpY2U",
  workspace: { id: "0b5c1e1d-7a2f-4c3e-9d1a-5f6e7d8c9b0a", name: "Shop" },
  daemon: { session: "handed_over", daemon_device_id: "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b" },
});

const pageOf = (list, query) => {
  const params = new Map(query ?? []);
  const limit = Number(params.get("limit") ?? 1000);
  const offset = Number(params.get("offset") ?? 0);
  return list.slice(offset, offset + limit);
};

/**
 * The daemon's inventory: profiles as inventory items, proxies, and a revision
 * raised on every change. Its routes answer GET /v1/health, PUT /v1/display and the
 * three inventory reads; `routes` adds to them or replaces them.
 */
const missing = { status: 404, body: { error: "not_found", message: "profile not found" } };
const missingProxy = { status: 404, body: { error: "not_found", message: "proxy not found" } };

/** The create fields of a proxy line, read roughly: the daemon's own parser is not modelled. */
function proxyFieldsOf(line) {
  const scheme = /^([a-z0-9+.-]+):\/\//i.exec(line)?.[1].toLowerCase().replace(/[ha]$/, "");
  const address = line.replace(/^[a-z0-9+.-]+:\/\//i, "").split("@").pop().replace(/\/$/, "");
  const [, host, port] = /^\[([^\]]+)\]:(\d+)/.exec(address) ?? /^([^:]+):(\d+)/.exec(address) ?? [, address, "80"];
  return { type: scheme ?? "http", host, port: Number(port) };
}

/** An installed browser version as GET /v1/browsers lists it, with its integrity and capabilities. */
export const browserRecord = (version, { isDefault = false, integrity = { status: "ok" }, reinstall = true } = {}) => ({
  version, chromium: version.replace(/-vorn\.\d+$/, ""), target: "linux-x64",
  path: `${DATA_DIR}/browsers/${version}`, executable: `${DATA_DIR}/browsers/${version}/chrome`,
  installed_at: "2026-01-01T00:00:00Z", size_bytes: 314_572_800, default: isDefault,
  integrity, capabilities: { reinstall, canvas_noise: true },
});

export const DEFAULT_BROWSER = "122.0.6261.94-vorn.1";

const refusal = (status, error, message, details) => ({ status, body: { error, message, ...(details ? { details } : {}) } });

/** The daemon's browser versions: the installed ones (by default one, the default, so
 *  that no screen's test starts the automatic install), the store's release, the
 *  install jobs (running until the test ends them) and the update setting. A test may
 *  set `refusedFlags` (GET /v1/browsers flags answered "validation_failed") and
 *  `installRefusal` (the POST's error envelope). */
export class BrowserModel {
  constructor({ installed = [browserRecord(DEFAULT_BROWSER, { isDefault: true })], available = { version: DEFAULT_BROWSER, chromium: "122.0.6261.94", size_bytes: 104_857_600 } } = {}) {
    this.installed = installed;
    this.available = available;
    this.availableRefusal = null;
    this.refusedFlags = [];
    this.installRefusal = null;
    this.jobs = new Map();
    this.autoUpdates = true;
  }

  /** Ends every running job: "done" installs its version, "error" answers `error`. */
  finishJobs(status, error = undefined) {
    for (const job of this.jobs.values()) {
      if (job.status !== "running") continue;
      job.status = status;
      if (status === "done") {
        const record = browserRecord(job.version, { isDefault: this.installed.length === 0 });
        this.installed = [...this.installed.filter((b) => b.version !== job.version), record];
        job.browser = { size_bytes: record.size_bytes };
      } else job.error = error;
    }
  }

  routes() {
    return {
      "GET /v1/browsers": ({ query }) => {
        const flags = (query ?? []).filter(([, value]) => value === "true").map(([name]) => name);
        const refused = flags.filter((flag) => this.refusedFlags.includes(flag));
        if (refused.length > 0) return refusal(400, "validation_failed", `unknown query parameter: ${refused[0]}`);
        const items = this.installed.map(({ integrity, capabilities, ...rest }) => ({
          ...rest, ...(flags.includes("integrity") ? { integrity } : {}), ...(flags.includes("capabilities") ? { capabilities } : {}),
        }));
        return { body: { items } };
      },
      "GET /v1/browsers/available": () => this.availableRefusal ?? (this.available ? { body: this.available } : refusal(404, "browser.not_found", "no release")),
      "POST /v1/browsers/install": ({ body }) => {
        if (this.installRefusal) return this.installRefusal;
        const job_id = crypto.randomUUID();
        this.jobs.set(job_id, { job_id, status: "running", version: body?.version ?? this.available?.version, phase: "download" });
        return { body: { job_id } };
      },
      "GET /v1/browsers/jobs/{id}": ({ params }) => (this.jobs.has(params.id) ? { body: this.jobs.get(params.id) } : refusal(404, "job.not_found", "job not found")),
      "GET /v1/browsers/updates": () => ({ body: { enabled: this.autoUpdates } }),
      "PUT /v1/browsers/updates": ({ body }) => {
        this.autoUpdates = body.enabled === true;
        return { body: { enabled: this.autoUpdates } };
      },
      "DELETE /v1/browsers/{version}": ({ params }) => {
        if (!this.installed.some((b) => b.version === params.version)) return refusal(404, "browser.not_found", "not installed");
        this.installed = this.installed.filter((b) => b.version !== params.version);
        return { status: 204, body: "" };
      },
    };
  }
}

/** The daemon's inventory for the browser tests: the profiles, their trash and the
 *  proxies, with the routes that read and change them; each change raises the revision.
 *  `browsers` is the browser versions' model. */
export class InventoryModel {
  constructor({ profiles = [], proxies = [], extensions = [], retentionDays = 30, trash = [], trashPageOverlap = 0, browsers = new BrowserModel(), folders = [] } = {}) {
    this.profiles = profiles;
    // Local folders: {local_folder_id, name, metadata_version}; the listing counts their profiles.
    this.folders = folders;
    // Per test: `folderPage(body, read)` changes a listing page (read counts from 1);
    // `folderDeleteReply(body)` the confirmation a deletion answers.
    this.folderReads = 0;
    this.proxies = proxies;
    this.extensions = extensions;
    this.browsers = browsers;
    // Inventory items; `trashedItem` gives them their trash fields.
    this.trash = trash;
    this.ipRequests = [];
    this.retentionDays = retentionDays;
    // Cookies: an import counts `cookiesImported` (its answer's `imported`); a stopped
    // profile's import waits for its start, and clearing it empties the wait.
    this.cookiesImported = 12;
    this.queuedCookies = new Set();
    // Pages of the trash after the first begin this many ids early, repeating them.
    this.trashPageOverlap = trashPageOverlap;
    this.revision = 1;
  }

  /** A bulk update, start or stop: `apply` changes one item; unknown ids are errors
   *  (named `code` by a start, `error` by the others). */
  counted(ids, apply, field = "error") {
    const errors = [];
    let updated = 0;
    this.change(() => {
      for (const id of ids) {
        const item = this.item(id);
        if (!item) errors.push({ id, [field]: "profile.not_found", message: "profile not found" });
        else {
          apply(item);
          updated += 1;
        }
      }
    });
    return { body: { updated, errors } };
  }

  /** An id-list action: `apply` moves one id and answers whether it could. */
  results(ids, apply) {
    const results = [];
    this.change(() => {
      for (const id of ids) {
        results.push(apply(id) ? { id, ok: true } : { id, ok: false, error: { code: "profile.not_found", message: "profile not found" } });
      }
    });
    return { body: { results } };
  }

  move(id, from, to) {
    const item = this[from].find((i) => i.profile.id === id);
    if (!item) return false;
    this[from] = this[from].filter((i) => i !== item);
    this[to].push(item);
    return true;
  }

  item(id) {
    return this.profiles.find((item) => item.profile.id === id);
  }

  proxy(id) {
    return this.proxies.find((proxy) => proxy.id === id);
  }

  /** The ids of the profiles that use a proxy. */
  proxyUsers(id) {
    return this.profiles.filter((item) => item.profile.proxy_id === id).map((item) => item.profile.id);
  }

  /** Saves a proxy from a create body; a password becomes a stored reference. */
  addProxy({ password, ...fields }) {
    const id = crypto.randomUUID();
    const record = {
      id, name: fields.host.includes(":") ? `[${fields.host}]:${fields.port}` : `${fields.host}:${fields.port}`, username: null, change_ip_url: null, session_pattern: null, provider: null,
      udp: false, tags: [], notes: "", last_check: null, ...fields, password_ref: password ? `ref-${id}` : null,
    };
    this.change((m) => m.proxies.push(record));
    return record;
  }

  change(update) {
    update(this);
    this.revision += 1;
  }

  /** Saves a profile from a creation body, its detail fields on the inventory's profile. */
  addProfile({ network, ...fields }) {
    const id = crypto.randomUUID();
    const item = { ...profileItem(id, fields.name), profile: { id, proxy_id: network?.proxy_id ?? null, network, ...fields } };
    this.change((m) => m.profiles.push(item));
    return item.profile;
  }

  folderRecord(folder) {
    const count = (list) => list.filter((i) => i.profile.local_folder_id === folder.local_folder_id).length;
    return {
      schema: "vorn-local-folder/v1", metadata_version: 1, created_at: "2026-01-01T00:00:00Z", updated_at: "2026-01-01T00:00:00Z",
      ...folder, live_profile_count: count(this.profiles), trashed_profile_count: count(this.trash),
    };
  }

  folder(id) {
    return this.folders.find((folder) => folder.local_folder_id === id);
  }

  folderRoutes() {
    const noFolder = (list) => list.filter((i) => (i.profile.local_folder_id ?? null) === null).length;
    const folderMissing = { status: 404, body: { error: "folder.not_found", message: "folder not found" } };
    const stale = { status: 409, body: { error: "folder.conflict", message: "folder changed" } };
    return {
      "GET /v1/local/folders": (req) => {
        this.folderReads += 1;
        const body = {
          items: pageOf(this.folders, req.query).map((folder) => this.folderRecord(folder)),
          no_folder: { local_folder_id: null, name: null, live_profile_count: noFolder(this.profiles), trashed_profile_count: noFolder(this.trash) },
          total: this.folders.length,
        };
        return { body: this.folderPage ? this.folderPage(body, this.folderReads) : body };
      },
      "POST /v1/local/folders": ({ body }) => {
        if (this.folders.some((folder) => folder.name === body.name)) return { status: 409, body: { error: "folder.name_taken", message: "name taken" } };
        const folder = { local_folder_id: crypto.randomUUID(), name: body.name, metadata_version: 1 };
        this.change((m) => m.folders.push(folder));
        return { status: 201, body: this.folderRecord(folder) };
      },
      "PATCH /v1/local/folders/{id}": ({ params, body }) => {
        const folder = this.folder(params.id);
        if (!folder) return folderMissing;
        if (body.expected_metadata_version !== (folder.metadata_version ?? 1)) return stale;
        this.change(() => Object.assign(folder, { name: body.name, metadata_version: (folder.metadata_version ?? 1) + 1 }));
        return { body: this.folderRecord(folder) };
      },
      "DELETE /v1/local/folders/{id}": ({ params, body }) => {
        const folder = this.folder(params.id);
        if (!folder) return folderMissing;
        if (body?.expected_metadata_version !== (folder.metadata_version ?? 1)) return stale;
        const record = this.folderRecord(folder);
        this.change((m) => {
          m.folders = m.folders.filter((f) => f !== folder);
          for (const item of [...m.profiles, ...m.trash]) if (item.profile.local_folder_id === params.id) item.profile.local_folder_id = null;
        });
        const reply = {
          local_folder_id: params.id, moved_to_local_folder_id: null,
          moved_live: record.live_profile_count, moved_trashed: record.trashed_profile_count,
        };
        return { body: this.folderDeleteReply ? this.folderDeleteReply(reply) : reply };
      },
      "PUT /v1/profiles/{id}/local-folder": ({ params, body }) => {
        const item = this.item(params.id);
        if (!item) return missing;
        if (body.local_folder_id !== null && !this.folder(body.local_folder_id)) return folderMissing;
        if (body.expected_profile_updated_at !== (item.profile.updated_at ?? "")) return stale;
        this.change(() => Object.assign(item.profile, { local_folder_id: body.local_folder_id, updated_at: new Date().toISOString() }));
        return { body: { profile_id: params.id, local_folder_id: body.local_folder_id } };
      },
    };
  }

  /** The profiles whose launch paths hold a library extension's path. */
  extensionUsers(extension) {
    return this.profiles.filter((item) => (item.profile.launch?.extensions ?? []).includes(extension.path)).map((item) => item.profile.id);
  }

  /** The library: `extensions` hold {id, name, version, description, path, size_bytes,
   *  added_at, icon_data_url?}, and a profile uses one while its `launch.extensions`
   *  holds that path. A path added is looked up in `extensionSources` (path -> record
   *  fields); any other is refused with `invalidExtensionMessage`. */
  extensionRoutes() {
    const listed = (extension) => ({ ...extension, used_by: this.extensionUsers(extension) });
    return {
      "GET /v1/extensions": () => ({ body: { items: this.extensions.map(listed) } }),
      "POST /v1/extensions": ({ body }) => {
        const known = this.extensions.find((extension) => extension.path === body.path);
        if (known) return { body: { ...listed(known), existing: true } };
        const source = this.extensionSources?.[body.path];
        if (!source) return refusal(422, "extension.invalid", this.invalidExtensionMessage ?? "manifest missing.");
        const extension = {
          id: crypto.randomUUID(), name: "", version: "1.0.0", description: "", path: body.path, size_bytes: 4096,
          added_at: new Date().toISOString(), ...source,
        };
        this.change((m) => m.extensions.push(extension));
        return { status: 201, body: { ...listed(extension), existing: false } };
      },
      // Unforced, a used extension stays, refused with its users' ids; forced, the
      // users lose its path.
      "DELETE /v1/extensions/{id}": ({ params, query }) => {
        const extension = this.extensions.find((e) => e.id === params.id);
        if (!extension) return refusal(404, "extension.not_found", "extension not found");
        const users = this.extensionUsers(extension);
        const force = new Map(query ?? []).get("force") === "true";
        if (users.length > 0 && !force) return refusal(409, "extension.in_use", "extension is in use", { profile_ids: users });
        this.change((m) => {
          m.extensions = m.extensions.filter((e) => e !== extension);
          for (const id of users) {
            const launch = this.item(id).profile.launch;
            launch.extensions = launch.extensions.filter((path) => path !== extension.path);
          }
        });
        return { body: { id: extension.id, updated_profiles: users } };
      },
    };
  }

  routes(extra = {}) {
    return {
      "GET /v1/health": () => ({ body: { version: "1.0.0" } }),
      "PUT /v1/display": () => ({ status: 204, body: "" }),
      "GET /v1/inventory/profiles": (req) =>
        ({ body: { items: pageOf(this.profiles, req.query), total: this.profiles.length, revision: this.revision } }),
      "GET /v1/inventory/proxies": (req) =>
        ({ body: { items: pageOf(this.proxies, req.query), total: this.proxies.length, revision: this.revision } }),
      "GET /v1/inventory/revision": () => ({ body: { revision: this.revision } }),
      // Lines: the test's `proxyLines(lines, model)` answer when it set one, else one proxy a line.
      "POST /v1/proxies": ({ body }) => {
        if (typeof body?.lines !== "string") return { body: this.addProxy(body) };
        if (this.proxyLines) return { body: this.proxyLines(body.lines, this) };
        return { body: { created: body.lines.split("\n").map((line) => this.addProxy(proxyFieldsOf(line))), errors: [] } };
      },
      "GET /v1/proxies/{id}": ({ params }) => (this.proxy(params.id) ? { body: this.proxy(params.id) } : missingProxy),
      "PATCH /v1/proxies/{id}": ({ params, body }) => {
        const record = this.proxy(params.id);
        if (!record) return missingProxy;
        const { password, ...fields } = body;
        this.change(() => {
          Object.assign(record, fields);
          if (password !== undefined) record.password_ref = password === null ? null : `ref-${record.id}`;
        });
        return { body: record };
      },
      // A check: the test's `checkAnswer(record, model)` when it set one (a reply, a
      // promise of one to hold it, or a thrown text to reject the request), else working.
      "POST /v1/proxies/{id}/check": async ({ params }) => {
        const record = this.proxy(params.id);
        if (!record) return missingProxy;
        const reply = this.checkAnswer
          ? await this.checkAnswer(record, this)
          : { ok: true, at: new Date().toISOString(), latency_ms: 120, country: "US", ip: "203.0.113.9" };
        this.change(() => (record.last_check = reply));
        return { body: reply };
      },
      "POST /v1/proxies/{id}/change-ip": ({ params }) => {
        if (!this.proxy(params.id)) return missingProxy;
        this.ipRequests.push(params.id);
        return { body: { status: "requested" } };
      },
      // A proxy a profile uses stays, refused with the users' ids.
      "DELETE /v1/proxies/{id}": ({ params }) => {
        if (!this.proxy(params.id)) return missingProxy;
        const users = this.proxyUsers(params.id);
        if (users.length > 0) {
          return { status: 409, body: { error: "proxy.in_use", message: "proxy is in use", details: { profile_ids: users } } };
        }
        this.change((m) => (m.proxies = m.proxies.filter((p) => p.id !== params.id)));
        return { status: 204, body: "" };
      },
      "POST /v1/proxies/bulk-delete": ({ body }) => {
        const results = [];
        this.change((m) => {
          for (const id of body.ids) {
            if (!this.proxy(id)) results.push({ id, ok: false, error: { code: "not_found", message: "proxy not found" } });
            else if (this.proxyUsers(id).length > 0) results.push({ id, ok: false, error: { code: "proxy.in_use", message: "proxy is in use" } });
            else {
              m.proxies = m.proxies.filter((p) => p.id !== id);
              results.push({ id, ok: true });
            }
          }
        });
        return { body: { results } };
      },
      // A creation: the test's `createAnswer(body, model)` when it set one and it answers, else a new profile.
      "POST /v1/profiles": ({ body }) => this.createAnswer?.(body, this) ?? { status: 201, body: this.addProfile(body) },
      // A preview built from the body; the test's `previewAnswer(reply, body)` may change it.
      "POST /v1/profiles/bulk/preview": ({ body }) => {
        const reply = {
          requested: body.count,
          names: Array.from({ length: body.count }, (_, i) => ({ row: i + 1, name: body.name_pattern.replace("{n}", String(i + 1)), available: true })),
          local_folder: body.local_folder_id === null ? null : { ...this.folder(body.local_folder_id), metadata_version: this.folder(body.local_folder_id)?.metadata_version ?? 1 },
          tags: body.tags,
          proxy: body.proxy_id === null ? null : { proxy_id: body.proxy_id, type: this.proxy(body.proxy_id)?.type ?? "http", last_check: null },
          identity: { mode: body.identity.mode, profile_ref: null, distinct: "per_profile", fresh_identities_required: body.count },
          allowed: true, errors: [], warnings: [],
        };
        return { body: this.previewAnswer?.(reply, body) ?? reply };
      },
      // The items created in order; the test's `bulkAnswer(items, batch, model)` (batch
      // counting from 1) may answer otherwise: a reply, or a thrown text that rejects.
      "POST /v1/profiles/bulk": async ({ body }) => {
        this.bulkBatches = (this.bulkBatches ?? 0) + 1;
        const answer = await this.bulkAnswer?.(body.items, this.bulkBatches, this);
        if (answer) return answer;
        return { body: { created: body.items.map((item) => this.addProfile(item).id), errors: [] } };
      },
      "POST /v1/profiles/{id}/identity/reclaim": ({ params, body }) => {
        const item = this.item(params.id);
        if (!item) return missing;
        this.change(() => (item.profile.overrides = { ...item.profile.overrides, platform: body.platform, brand: body.brand }));
        return { body: item.profile };
      },
      // The detail: the profile with the item's `detail` fields (runtime, browser,
      // identity, launch, overrides, network) over it.
      "GET /v1/profiles/{id}": ({ params }) => (this.item(params.id) ? { body: { ...this.item(params.id).profile, ...this.item(params.id).detail } } : missing),
      "GET /v1/profiles/{id}/launch-args": ({ params }) =>
        (this.item(params.id) ? { body: this.item(params.id).launchArgs ?? { ignored: [], retained: [] } } : missing),
      // The identity: the test's `identityAnswer(item, model)` when it set one (a reply,
      // or a thrown text to reject the request), else the item's `identityReply`.
      "GET /v1/profiles/{id}/identity": async ({ params }) => {
        const item = this.item(params.id);
        if (!item) return missing;
        if (this.identityAnswer) return { body: await this.identityAnswer(item, this) };
        return { body: item.identityReply ?? { persona: {}, warnings: [], persisted: true, mode: "synthetic" } };
      },
      "POST /v1/profiles/{id}/run": ({ params }) => {
        if (!this.item(params.id)) return missing;
        this.change(() => (this.item(params.id).lifecycle = { state: "starting" }));
        return { body: { profile_id: params.id, lifecycle: { state: "starting" }, redirected: false } };
      },
      "GET /v1/profiles/{id}/run": ({ params }) =>
        (this.item(params.id) ? { body: { profile_id: params.id, ...this.item(params.id).lifecycle } } : missing),
      "POST /v1/profiles/{id}/stop": ({ params }) => {
        if (!this.item(params.id)) return missing;
        this.change(() => (this.item(params.id).lifecycle = { state: "stopped" }));
        return { status: 204, body: "" };
      },
      "PATCH /v1/profiles/{id}": ({ params, body }) => {
        if (!this.item(params.id)) return missing;
        this.change(() => Object.assign(this.item(params.id).profile, body));
        // Keeping only the retained launch options leaves none ignored.
        const kept = body.launch?.extra_args;
        if (Array.isArray(kept)) this.item(params.id).launchArgs = { ignored: [], retained: kept };
        return { status: 204, body: "" };
      },
      "POST /v1/profiles/{id}/duplicate": ({ params, body }) => {
        const from = this.item(params.id);
        if (!from) return missing;
        const id = crypto.randomUUID();
        this.change((m) => m.profiles.push({ ...from, profile: { ...from.profile, id, name: body?.name ?? from.profile.name } }));
        return { status: 204, body: "" };
      },
      "DELETE /v1/profiles/{id}": ({ params, query }) => {
        if (new Map(query ?? []).get("permanent") === "true") {
          const before = this.trash.length;
          this.change((m) => (m.trash = m.trash.filter((i) => i.profile.id !== params.id)));
          return this.trash.length < before ? { status: 204, body: "" } : missing;
        }
        const item = this.item(params.id);
        if (!item) return missing;
        this.change((m) => {
          m.profiles = m.profiles.filter((i) => i !== item);
          m.trash.push(item);
        });
        return { status: 204, body: "" };
      },
      "POST /v1/profiles/{id}/restore": ({ params }) => {
        const item = this.trash.find((i) => i.profile.id === params.id);
        if (!item) return missing;
        this.change((m) => {
          m.trash = m.trash.filter((i) => i !== item);
          m.profiles.push(item);
        });
        return { status: 204, body: "" };
      },
      "POST /v1/profiles/{id}/cookies": ({ params }) => {
        const item = this.item(params.id);
        if (!item) return missing;
        const running = item.lifecycle.state === "running";
        if (!running) this.queuedCookies.add(params.id);
        return { body: { imported: this.cookiesImported, applied: running ? "now" : "next_start" } };
      },
      "GET /v1/profiles/{id}/cookies": ({ params, query }) => {
        const item = this.item(params.id);
        if (!item) return missing;
        if (item.lifecycle.state !== "running") return refusal(409, "profile.not_running", "profile is not running");
        const format = new Map(query ?? []).get("format");
        return { headers: [["content-type", format === "json" ? "application/json" : "text/plain"]], body: COOKIE_EXPORTS[format] };
      },
      "DELETE /v1/profiles/{id}/cookies": ({ params }) => {
        const item = this.item(params.id);
        if (!item) return missing;
        if (item.lifecycle.state !== "running" && !this.queuedCookies.delete(params.id)) {
          return refusal(409, "profile.not_running", "profile is not running");
        }
        return { status: 204, body: "" };
      },
      "POST /v1/profiles/bulk-start": ({ body }) => this.counted(body.ids, (item) => (item.lifecycle = { state: "starting" }), "code"),
      "POST /v1/profiles/bulk-stop": ({ body }) => this.counted(body.ids, (item) => (item.lifecycle = { state: "stopped" })),
      "POST /v1/profiles/bulk-update": ({ body }) => this.counted(body.ids, (item) => {
        for (const field of ["pinned", "proxy_id", "group"]) if (field in body.patch) item.profile[field] = body.patch[field];
        const tags = new Set([...(item.profile.tags ?? []), ...(body.patch.tags_add ?? [])]);
        for (const tag of body.patch.tags_remove ?? []) tags.delete(tag);
        if (body.patch.tags_add || body.patch.tags_remove) item.profile.tags = [...tags];
      }),
      "POST /v1/profiles/bulk-trash": ({ body }) => this.results(body.ids, (id) => this.move(id, "profiles", "trash")),
      "POST /v1/trash/bulk-restore": ({ body }) => this.results(body.ids, (id) => this.move(id, "trash", "profiles")),
      "POST /v1/trash/bulk-purge": ({ body }) => this.results(body.ids, (id) => {
        const before = this.trash.length;
        this.trash = this.trash.filter((i) => i.profile.id !== id);
        return this.trash.length < before;
      }),
      "GET /v1/trash": (req) => {
        const offset = Number(new Map(req.query ?? []).get("offset") ?? 0);
        const query = offset > 0 ? [...(req.query ?? []).filter(([name]) => name !== "offset"),
          ["offset", String(Math.max(0, offset - this.trashPageOverlap))]] : req.query;
        return {
          body: {
            items: pageOf(this.trash, query).map(({ profile, trashed }) => ({
              id: profile.id, name: profile.name, platform: profile.platform ?? null, group: profile.group ?? "",
              deleted_at: "2026-01-01T00:00:00Z", purge_at: "2026-02-01T00:00:00Z", from_cloud: false, ...trashed,
            })),
            total: this.trash.length,
            trash_retention_days: this.retentionDays,
          },
        };
      },
      "DELETE /v1/trash": () => {
        const purged = this.trash.length;
        this.change((m) => (m.trash = []));
        return { body: { purged } };
      },
      ...this.browsers.routes(),
      ...this.folderRoutes(),
      ...this.extensionRoutes(),
      ...extra,
    };
  }
}

/** A route whose first reply waits until `release()`; later calls answer at once.
 *  `calls` counts the requests it has had. */
export function holdFirst(route) {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  const held = {
    calls: 0,
    release: () => release(),
    handler: async (req) => {
      held.calls += 1;
      if (held.calls === 1) await gate;
      return route(req);
    },
  };
  return held;
}

/** The profile item of the inventory. */
export const profileItem = (id, name, state = "stopped") => ({
  profile: { id, name, proxy_id: null },
  lifecycle: { state, started_at: state === "running" ? "2026-01-01T00:00:00Z" : null },
  permissions: { start: true, stop: true, edit: true, delete: true, cdp: true },
});

/** The host's dialog and text-file plug-ins for one test, read from `answers` at each
 *  call (so a test may change them): `open` and `save` are the dialogs' answers (a
 *  path; a cancel when absent), `files` the text a read of each path gives; a read of
 *  any other path is refused as the host refuses it. Writes succeed and are found
 *  among the invocations. */
export function fileCommands(answers) {
  return {
    "plugin:dialog|open": () => answers.open ?? null,
    "plugin:dialog|save": () => answers.save ?? null,
    "plugin:fs|read_text_file": ({ path }) =>
      (Object.hasOwn(answers.files ?? {}, path) ? new RawReply(answers.files[path]) : new Rejection("path not permitted")),
    "plugin:fs|write_text_file": () => null,
  };
}

/** What the daemon's cookie export answers in each format. */
export const COOKIE_EXPORTS = Object.freeze({
  json: '[\n  {\n    "domain": ".shop.example",\n    "name": "sid",\n    "value": "ü1"\n  }\n]\n',
  netscape: "# Netscape HTTP Cookie File\n.shop.example\tTRUE\t/\tTRUE\t0\tsid\tü1\n",
});

/** A profile in the trash: `trashed` holds its deleted_at, purge_at and from_cloud;
 *  `platform` and `group` go on the profile. */
export const trashedItem = (id, name, { platform, group, ...trashed } = {}) => {
  const item = profileItem(id, name);
  return { ...item, profile: { ...item.profile, platform, group }, trashed };
};

/**
 * A host connected to a running daemon, signed in with a fixed workspace and handed
 * over; the event relay subscribes and unsubscribes. `commands` override.
 */
export function connectedHost({ model = new InventoryModel(), routes = {}, commands = {} } = {}) {
  const daemon = new DaemonStandIn(model.routes(routes));
  const host = new HostStandIn({
    daemon,
    commands: {
      daemon_status: () => ({
        state: "running", version: "1.0.0", base_url: BASE_URL, pid: 4242, managed: true,
        message: null, code: null, detail: null, slow: false,
      }),
      daemon_connection: () => ({ base_url: BASE_URL, connected: true, version: "1.0.0", generation: 1 }),
      events_subscribe: () => null,
      events_unsubscribe: () => null,
      session_state: () => SESSION,
      ...commands,
    },
  });
  return { host, daemon, model };
}

/** The payloads of "daemon:event-frame" for one stream generation: events with
 *  rising sequence numbers, a replay bracket around events, a state frame. */
export function eventFrames(generation = "4d3c2b1a-0f9e-4d8c-9b7a-6f5e4d3c2b1a") {
  let seq = 0;
  const ids = { context_id: "ctx", context_revision: 1, connection_generation: 1 };
  const frame = (frame) => ({ ...ids, kind: "frame", frame: { protocol: "vorn-events/v1", generation, ...frame } });
  return {
    envelope: (event) => frame({ type: "event", seq: ++seq, event }),
    replay(events) {
      const from = seq + 1;
      const inner = events.map((event) => frame({ type: "event", seq: ++seq, event }));
      return [
        frame({ type: "replay.begin", oldest_seq: from, from_seq: from, through_seq: seq, reset: "none", truncated: false }),
        ...inner,
        frame({ type: "replay.end", through_seq: seq }),
      ];
    },
    state: (state, code = null) => ({ ...ids, kind: "state", state, code }),
  };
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

/** The texts of the page's toasts, and a wait for one of them. */
export function toastsOf(page) {
  const toasts = () => page.$$eval(".toast-message", (els) => els.map((el) => el.textContent));
  return { toasts, toasted: (text) => until(async () => (await toasts()).includes(text), `the toast "${text}"`) };
}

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
