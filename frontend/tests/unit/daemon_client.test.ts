import { describe, expect, it, vi } from "vitest";
import { VornApiError } from "../../src/shell/api_error";
import {
  createDaemonClient,
  devConnection,
  eventsAddress,
  hostFetch,
  requireClient,
  withOptionalFlags,
  type ApiRequest,
} from "../../src/shell/daemon_client";

function clientOver(reply: (req: ApiRequest) => unknown) {
  const requests: ApiRequest[] = [];
  const client = createDaemonClient("http://127.0.0.1:27100/", {
    fetch: hostFetch(async (req) => {
      requests.push(req);
      return reply(req);
    }),
  });
  return { client, requests };
}

describe("DaemonClient over api_request", () => {
  it("sends the request as pairs and a parsed body, with the placeholder token and no content type", async () => {
    const { client, requests } = clientOver(() => ({ status: 200, headers: [], body: "" }));
    await client.PUT("/v1/display", { body: { width: 1920, height: 1080, scale: 1 } });
    expect(requests).toHaveLength(1);
    const [{ headers, ...rest }] = requests;
    expect(rest).toEqual({ method: "PUT", path: "/v1/display", body: { width: 1920, height: 1080, scale: 1 } });
    // The host adds the one Content-Type of a body.
    expect(headers).toEqual([["authorization", "Bearer proxied-by-host"]]);
  });

  it.each([
    ["a 204", { status: 204, headers: [], body: "" }],
    ["an empty 200", { status: 200, headers: [["content-type", "application/json"]], body: "" }],
  ])("%s gives no data and no error", async (_name, reply) => {
    const { client } = clientOver(() => reply);
    const { data, error, response } = await client.GET("/v1/health");
    expect({ data, error, status: response.status }).toEqual({ data: undefined, error: undefined, status: reply.status });
  });

  it("reads a JSON reply and an error envelope", async () => {
    const { client } = clientOver((req) =>
      req.path === "/v1/health"
        ? { status: 200, headers: [["content-type", "application/json"]], body: '{"version":"0.3.21"}' }
        : { status: 404, headers: [], body: '{"error":"not_found","message":"no route"}' },
    );
    expect((await client.GET("/v1/health")).data).toEqual({ version: "0.3.21" });
    expect((await client.PUT("/v1/display", { body: { width: 400, height: 400 } })).error).toEqual({
      error: "not_found",
      message: "no route",
    });
  });

  it("refuses a host reply that is not one", async () => {
    const { client } = clientOver(() => "oops");
    await expect(client.GET("/v1/health")).rejects.toThrow("api_request gave a reply without status, headers and body");
  });

  it("a change without a client fails at once as a request not sent", () => {
    expect(() => requireClient(undefined)).toThrow(new TypeError("daemon not connected"));
  });
});

describe("optional query flags", () => {
  const refusal = (message: string, details?: unknown) => new VornApiError(422, "validation_failed", message, details);

  it.each([
    ["drops the flag the message names", [refusal("unknown query flag integrity")], [["capabilities", "integrity"], ["capabilities"]]],
    ["drops the flag the details name", [refusal("bad query", { unknown: ["capabilities"] })], [["capabilities", "integrity"], ["integrity"]]],
    ["drops all when none is named", [refusal("bad query")], [["capabilities", "integrity"], []]],
  ])("%s", async (_name, failures, asked) => {
    const read = vi.fn(async (flags: string[]) => {
      const failure = failures[read.mock.calls.length - 1];
      if (failure) throw failure;
      return flags;
    });
    await withOptionalFlags(["capabilities", "integrity"], read);
    expect(read.mock.calls.map(([flags]) => flags)).toEqual(asked);
  });

  it("lets the failure stand when no flag is left, or when it is another failure", async () => {
    const always = refusal("integrity is unknown");
    const read = vi.fn(async () => Promise.reject(always));
    await expect(withOptionalFlags(["integrity"], read)).rejects.toBe(always);
    expect(read).toHaveBeenCalledTimes(2);
    const other = new VornApiError(500, "http_500", "boom");
    await expect(withOptionalFlags(["integrity"], () => Promise.reject(other))).rejects.toBe(other);
  });
});

describe("development settings and the events address", () => {
  it.each([
    [" http://127.0.0.1:27100// ", " t ", { base_url: "http://127.0.0.1:27100", token: "t" }],
    ["http://127.0.0.1:27100", "  ", undefined],
    [undefined, "t", undefined],
  ])("%j with %j", (base, token, connection) => {
    expect(devConnection(base, token)).toEqual(connection);
  });

  it.each([
    ["https://h:1/base/", "t", "wss://h:1/base/v1/events?token=t"],
    ["http://127.0.0.1:27100#frag", "a b", "ws://127.0.0.1:27100/v1/events?token=a+b"],
    ["http://127.0.0.1:27100/?old=1", "t", "ws://127.0.0.1:27100/v1/events?token=t"],
  ])("%s", (base, token, address) => {
    expect(eventsAddress(base, token)).toBe(address);
  });
});
