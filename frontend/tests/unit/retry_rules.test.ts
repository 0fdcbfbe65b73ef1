import { describe, expect, it } from "vitest";
import { InventoryReadError, VornApiError } from "../../src/shell/api_error";
import { accountScopedRetry, defaultRetry, inventoryRetry, type RetryRule } from "../../src/shell/retry_rules";

const api = (status: number, code = `http_${status}`) => new VornApiError(status, code, "x");
const unavailable = { code: "command.unavailable", message: "not in this build", status: 0, details: null };

/** The retries a rule grants one error: how many, and the delay before each. */
function schedule(rule: RetryRule, error: unknown) {
  const delays: number[] = [];
  for (let failures = 0; failures < 20 && rule.retry(failures, error); failures++) delays.push(rule.retryDelay(failures));
  return delays;
}

describe("default retry rule", () => {
  it.each([
    ["a 409, once", api(409), [200]],
    ["a 400, never", api(400), []],
    ["a 500, never", api(500), []],
    ["a 503, five times", api(503), [200, 400, 800, 1000, 1000]],
    ["a 503 with its own code, five times", api(503, "storage.busy"), [200, 400, 800, 1000, 1000]],
    ["the daemon down, five times", new Error("api_request failed: cannot connect to the daemon"), [200, 400, 800, 1000, 1000]],
    ["a command the host does not offer, never", unavailable, []],
  ])("%s", (_name, error, delays) => {
    expect(schedule(defaultRetry, error)).toEqual(delays);
  });
});

describe("inventory retry rule", () => {
  it.each([
    ["sync.conflict", api(409, "sync.conflict"), [200, 400, 800]],
    ["sync.store_unavailable", api(500, "sync.store_unavailable"), [200, 400, 800]],
    ["a 503", api(503), [200, 400, 800, 1000, 1000]],
    ["a 409 of another code", api(409, "profile.conflict"), [200]],
    ["a 404", api(404), []],
  ])("%s", (_name, error, delays) => {
    expect(schedule(inventoryRetry, error)).toEqual(delays);
  });
});

describe("account-scoped retry rule", () => {
  const eight = [500, 1000, 2000, 2000, 2000, 2000, 2000, 2000];
  it.each([
    ["an outdated client (426)", api(426), []],
    ["a sync reset", api(500, "sync.reset_required"), []],
    ["a host failure with status 0", { code: "cloud.network", message: "offline", status: 0, details: null }, eight],
    ["a 409", api(409), []],
    ["a 403", api(403), []],
    ["a 503", api(503), eight],
    ["a 500", api(500), []],
    ["the daemon down", new Error("api_request failed: daemon is not running"), eight],
    ["a command the host does not offer", unavailable, []],
  ])("%s", (_name, error, delays) => {
    expect(schedule(accountScopedRetry, error)).toEqual(delays);
  });
});

describe("the retry rules with a failed inventory read", () => {
  const eight = [500, 1000, 2000, 2000, 2000, 2000, 2000, 2000];
  const five = [200, 400, 800, 1000, 1000];
  it.each([
    ["transient", new Error("api_request failed: cannot connect to the daemon"), { defaultRetry: five, inventoryRetry: five, accountScopedRetry: eight }],
    ["not transient", api(404, "profile.not_found"), { defaultRetry: [], inventoryRetry: [], accountScopedRetry: [] }],
    ["coded sync.store_unavailable", api(500, "sync.store_unavailable"), { defaultRetry: [], inventoryRetry: [200, 400, 800], accountScopedRetry: eight }],
    ["coded sync.reset_required", new VornApiError(502, "sync.reset_required", "Bad Gateway"), { defaultRetry: five, inventoryRetry: five, accountScopedRetry: [] }],
  ])("%s", (_name, cause, expected) => {
    const error = new InventoryReadError(cause);
    expect({
      defaultRetry: schedule(defaultRetry, error),
      inventoryRetry: schedule(inventoryRetry, error),
      accountScopedRetry: schedule(accountScopedRetry, error),
    }).toEqual(expected);
  });
});
