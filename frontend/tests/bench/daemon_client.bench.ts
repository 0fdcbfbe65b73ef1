// The page's cost per daemon request: the typed client, the api_request transport
// and the reply's parse, with the host answering at once.
import { bench, describe } from "vitest";
import { unwrap } from "../../src/shell/api_error";
import { createDaemonClient, hostFetch } from "../../src/shell/daemon_client";

const items = Array.from({ length: 1000 }, (_, i) => ({ id: `p${i}`, name: `Profile ${i}`, tags: ["a", "b"] }));
const reply = { status: 200, headers: [["content-type", "application/json"]], body: JSON.stringify({ version: "0.3.21" }) };
const list = { ...reply, body: JSON.stringify({ items, total: 1000, revision: 7 }) };

const health = createDaemonClient("http://127.0.0.1:27100", { fetch: hostFetch(async () => reply) });
const inventory = createDaemonClient("http://127.0.0.1:27100", { fetch: hostFetch(async () => list) });

describe("daemon request through the host transport", () => {
  bench("GET /v1/health", async () => {
    unwrap(await health.GET("/v1/health"));
  });
  bench("PUT /v1/display", async () => {
    await health.PUT("/v1/display", { body: { width: 1920, height: 1080, scale: 1 } });
  });
  bench("GET with a 1000-item reply", async () => {
    unwrap(await inventory.GET("/v1/health"));
  });
});
