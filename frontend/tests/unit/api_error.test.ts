import { describe, expect, it } from "vitest";
import {
  apiErrorFromEnvelope,
  InventoryReadError,
  isApiError,
  isTransient,
  redact,
  unwrap,
  UserFacingError,
  VornApiError,
} from "../../src/shell/api_error";
import { hostFetch } from "../../src/shell/daemon_client";

const HEX64 = "ab".repeat(32);

describe("VornApiError from a failed reply", () => {
  it.each([
    ["an envelope", 404, { error: "profile.not_found", message: "no profile p1" }, "", "profile.not_found", "no profile p1"],
    ["an envelope without a message", 507, { error: "storage.full" }, "", "storage.full", "storage.full"],
    ["an object without a code", 500, { message: "boom" }, "", "http_500", "boom"],
    ["an object with neither", 418, { other: 1 }, "I'm a teapot", "http_418", "I'm a teapot"],
    ["a plain-text body", 500, "  internal failure\n", "", "http_500", "internal failure"],
    ["an empty body with a status text", 502, "", "Bad Gateway", "http_502", "Bad Gateway"],
    ["an empty body without one", 502, "", "", "http_502", "HTTP 502"],
    ["a blank text", 503, "  \n ", "", "http_503", "HTTP 503"],
  ])("%s", (_name, status, body, fallback, code, message) => {
    const error = apiErrorFromEnvelope(status, body, fallback);
    expect(error).toBeInstanceOf(Error);
    expect(isApiError(error)).toBe(true);
    expect({ name: error.name, status: error.status, code: error.code, message: error.message }).toEqual({
      name: "VornApiError",
      status,
      code,
      message,
    });
    expect("details" in error).toBe(false);
  });

  it("keeps the envelope's details, whatever they are", () => {
    expect(apiErrorFromEnvelope(422, { error: "validation_failed", details: { field: "name" } }).details).toEqual({
      field: "name",
    });
    expect("details" in apiErrorFromEnvelope(422, { error: "x", details: null })).toBe(true);
  });
});

describe("unwrap", () => {
  const response = (status: number, statusText = "") => new Response(null, { status, statusText });

  it("returns the data of a success, and nothing for one without a body", () => {
    expect(unwrap({ data: { version: "1" }, response: response(200) })).toEqual({ version: "1" });
    expect(unwrap({ response: response(204) })).toBeUndefined();
  });

  it("raises the envelope, or the status for a failure without a body", () => {
    expect(() => unwrap({ error: { error: "profile.not_found", message: "gone" }, response: response(404) })).toThrow(
      expect.objectContaining({ code: "profile.not_found", status: 404, message: "gone" }),
    );
    expect(() => unwrap({ response: response(502, "Bad Gateway") })).toThrow(
      expect.objectContaining({ code: "http_502", message: "Bad Gateway" }),
    );
    expect(() => unwrap({ response: response(502) })).toThrow(expect.objectContaining({ code: "http_502", message: "HTTP 502" }));
  });
});

describe("redact", () => {
  it.each([
    [`token ${HEX64} refused`, "token <redacted> refused"],
    [`token ${HEX64.toUpperCase()}.`, "token <redacted>."],
    [`short ${HEX64.slice(1)}`, `short ${HEX64.slice(1)}`],
    [`long ${HEX64}a`, `long ${HEX64}a`],
    [`glued x${HEX64}`, `glued x${HEX64}`],
  ])("%s", (message, shown) => {
    expect(redact(new Error(message))).toBe(shown);
    expect(redact(message)).toBe(shown);
  });

  it("reads the message of a host error object and the text of anything else", () => {
    expect(redact({ code: "c", message: `key ${HEX64}`, status: 0 })).toBe("key <redacted>");
    expect(redact(42)).toBe("42");
  });
});

// A host that rejects api_request with this value, seen through the page's transport.
async function throughTransport(rejection: unknown): Promise<unknown> {
  const fetch = hostFetch(() => Promise.reject(rejection));
  return fetch(new Request("http://127.0.0.1:27100/v1/health")).catch((error: unknown) => error);
}

describe("isTransient", () => {
  it.each([
    ["a request that could not be sent", new TypeError("daemon not connected"), true],
    ["the browser's fetch failure", new TypeError("Failed to fetch"), true],
    ["a 502 code", new VornApiError(502, "http_502", "x"), true],
    ["a 503 code", new VornApiError(503, "http_503", "x"), true],
    ["a 504 code", new VornApiError(504, "http_504", "x"), true],
    ["a 500 code", new VornApiError(500, "http_500", "x"), false],
    ["a 404 envelope", new VornApiError(404, "profile.not_found", "no such profile"), false],
    ["socket hang up", new Error("request ended: socket hang up"), true],
    ["a word in another case", new Error("upstream said Service Unavailable"), true],
    ["a word inside another word", new Error("connection refusedx"), false],
    ["a user-facing sentence", new UserFacingError("Pick a folder first."), false],
  ])("%s", (_name, error, transient) => {
    expect(isTransient(error)).toBe(transient);
  });

  it.each([
    ["cannot connect to the daemon", true],
    ["daemon is not running", true],
    ["daemon request timed out", true],
    ["daemon connection changed; retry after the daemon reconnects", true],
    ["invalid args `req` for command `api_request`: missing field `path`", false],
  ])("the host's text %s", async (text, transient) => {
    const error = await throughTransport(text);
    expect(error).toBeInstanceOf(Error);
    expect(isTransient(error)).toBe(transient);
  });

  it("leaves the host's error object unchanged and not transient", async () => {
    const unavailable = { code: "command.unavailable", message: "api_request is not available", status: 0, details: null };
    const error = await throughTransport(unavailable);
    expect(error).toBe(unavailable);
    expect(isTransient(error)).toBe(false);
  });
});

describe("InventoryReadError", () => {
  it.each([
    ["the daemon refused the workspace", new VornApiError(403, "team.forbidden", "no"), { code: "team.forbidden", restricted: true, transient: false }],
    ["the daemon down", new Error("api_request failed: cannot connect to the daemon"), { code: undefined, restricted: false, transient: true }],
    ["a gateway failure", new VornApiError(503, "http_503", "x"), { code: "http_503", restricted: false, transient: true }],
    ["a host error object", { code: "sync.store_unavailable", message: "offline", status: 0, details: null },
      { code: "sync.store_unavailable", restricted: false, transient: false }],
  ])("of %s keeps its cause's code and transience", (_name, cause, fields) => {
    const error = new InventoryReadError(cause);
    expect(error).toBeInstanceOf(Error);
    expect({ name: error.name, message: error.message, cause: error.cause }).toEqual({
      name: "InventoryReadError", message: "Inventory read unavailable", cause,
    });
    expect({ code: error.code, restricted: error.restricted, transient: error.transient }).toEqual(fields);
    // Transience is the flag's, not the message's: the message never names a transport failure.
    expect(isTransient(error)).toBe(fields.transient);
  });
});
