import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { DaemonStandIn, HostStandIn, launchBrowser, openPage, settled, until } from "./support.mjs";

let session;
before(async () => {
  session = await launchBrowser();
});
after(async () => {
  await session?.close();
});

const BASE_URL = "http://127.0.0.1:27100";
const AUTH = ["authorization", "Bearer proxied-by-host"];

const daemonStatus = (state) => ({
  state, version: state === "running" ? "0.3.21" : null, base_url: state === "running" ? BASE_URL : null,
  pid: null, managed: true, message: null, code: null, detail: null, slow: false,
});

/** The built page inside a host whose daemon is in `state`, with a connected daemon
 *  behind `api_request`. */
async function programWith(state, daemon, contextOptions) {
  const host = new HostStandIn({
    daemon,
    commands: {
      daemon_status: () => daemonStatus(state),
      daemon_connection: () => ({ base_url: BASE_URL, connected: true, generation: 1 }),
    },
  });
  const opened = await openPage(session, "program", host, contextOptions);
  await opened.page.waitForSelector("#root h1");
  return { ...opened, host };
}

const displayPuts = (daemon) => daemon.requests.filter((r) => r.method === "PUT" && r.path === "/v1/display");
const screenOf = (width, height, deviceScaleFactor) => ({
  screen: { width, height }, viewport: { width: 800, height: 600 }, deviceScaleFactor,
});

describe("daemon client in chromium", () => {
  it("sends requests as api_request pairs and reads its replies", async () => {
    const daemon = new DaemonStandIn({
      "GET /v1/inventory/profiles": () => ({ body: { items: [], total: 0, revision: 7 } }),
      "POST /v1/profiles": () => ({ status: 201, body: { id: "p 1" } }),
      "DELETE /v1/profiles/p%201": () => ({ status: 204, headers: [], body: "" }),
      "PUT /v1/display": () => ({ status: 200, headers: [["content-type", "application/json"]], body: "" }),
      "GET /v1/profiles/missing": () => ({ status: 404, body: { error: "profile.not_found", message: "no profile missing" } }),
    });
    const { page, violations, close } = await openPage(session, "harness", new HostStandIn({ daemon }));
    await page.waitForSelector("html[data-ready=true]");
    const seen = await page.evaluate(async (base) => {
      const { daemon: { clientFor }, apiError: { unwrap, isApiError } } = window.__vornHarness;
      const client = clientFor(`${base}/`);
      const empty = (reply) => ({ status: reply.response.status, data: reply.data === undefined, error: reply.error === undefined });
      const listed = unwrap(await client.GET("/v1/inventory/profiles", { params: { query: { limit: 1000, offset: 0 } } }));
      const created = unwrap(await client.POST("/v1/profiles", { body: { name: "Work 1", tags: ["a"], proxy: null } }));
      const deleted = empty(await client.DELETE("/v1/profiles/{id}", { params: { path: { id: "p 1" } } }));
      const put = empty(await client.PUT("/v1/display", { body: { width: 400, height: 400 } }));
      let missing;
      try {
        unwrap(await client.GET("/v1/profiles/missing"));
      } catch (e) {
        missing = { api: isApiError(e), name: e.name, code: e.code, status: e.status, message: e.message, details: "details" in e };
      }
      return { listed, created, deleted, put, missing, same: clientFor(base) === client };
    }, BASE_URL);
    assert.deepEqual(seen, {
      listed: { items: [], total: 0, revision: 7 },
      created: { id: "p 1" },
      deleted: { status: 204, data: true, error: true },
      put: { status: 200, data: true, error: true },
      missing: { api: true, name: "VornApiError", code: "profile.not_found", status: 404, message: "no profile missing", details: false },
      same: true,
    });
    assert.deepEqual(daemon.requests.slice(0, 3), [
      { method: "GET", path: "/v1/inventory/profiles", query: [["limit", "1000"], ["offset", "0"]], headers: [AUTH] },
      {
        method: "POST", path: "/v1/profiles", headers: [AUTH],
        body: { name: "Work 1", tags: ["a"], proxy: null },
      },
      { method: "DELETE", path: "/v1/profiles/p%201", headers: [AUTH] },
    ]);
    assert.deepEqual(violations, []);
    await close();
  });

  it("reports the display once on connection and again after a resize", async () => {
    const daemon = new DaemonStandIn({ "PUT /v1/display": () => ({ status: 204, headers: [], body: "" }) });
    const { page, host, deliver, close } = await programWith("running", daemon, screenOf(1920, 1080, 1));
    await until(() => displayPuts(daemon).length === 1, "the display report");
    assert.deepEqual(displayPuts(daemon)[0], {
      method: "PUT", path: "/v1/display", headers: [AUTH],
      body: { width: 1920, height: 1080, scale: 1 },
    });
    // A status change re-reads status and connection; the same connection sends nothing.
    await until(() => host.listenerIds("daemon:status").length === 1, "the status listener");
    await deliver("daemon:status", daemonStatus("running"));
    await until(() => host.commandsInvoked().filter((c) => c === "daemon_connection").length === 2, "the connection re-read");
    await settled(page);
    assert.equal(displayPuts(daemon).length, 1);
    await page.setViewportSize({ width: 1000, height: 700 });
    await until(() => displayPuts(daemon).length === 2, "the report after a resize");
    await close();
  });

  it("sends no report for a small screen and the scaled size at ratio 2", async () => {
    for (const [ratio, expected] of [[1, []], [2, [{ width: 600, height: 400, scale: 2 }]]]) {
      const daemon = new DaemonStandIn({ "PUT /v1/display": () => ({ status: 204, headers: [], body: "" }) });
      const { page, host, close } = await programWith("running", daemon, screenOf(300, 200, ratio));
      await until(() => host.commandsInvoked().includes("daemon_connection"), "the connection");
      await settled(page);
      if (expected.length > 0) await until(() => displayPuts(daemon).length > 0, "the display report");
      assert.deepEqual(displayPuts(daemon).map((r) => r.body), expected, `ratio ${ratio}`);
      await close();
    }
  });

  it("ignores a rejected report", async () => {
    const daemon = new DaemonStandIn({
      "PUT /v1/display": () => {
        throw "cannot connect to the daemon";
      },
    });
    const { page, violations, close } = await programWith("running", daemon, screenOf(1920, 1080, 1));
    await until(() => displayPuts(daemon).length === 1, "the display report");
    await settled(page);
    assert.deepEqual(violations, []);
    assert.equal(await page.textContent("#root h1"), "Profiles");
    await close();
  });

  it("does not read the connection while the daemon is stopped", async () => {
    const daemon = new DaemonStandIn();
    const { page, host, deliver, close } = await programWith("stopped", daemon);
    await until(() => host.listenerIds("daemon:status").length === 1, "the status listener");
    await deliver("daemon:status", daemonStatus("stopped"));
    await until(() => host.commandsInvoked().filter((c) => c === "daemon_status").length >= 2, "the status re-read");
    await settled(page);
    assert.ok(!host.commandsInvoked().includes("daemon_connection"));
    assert.deepEqual(daemon.requests, []);
    await close();
  });
});
