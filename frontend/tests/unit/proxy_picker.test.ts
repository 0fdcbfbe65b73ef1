import { describe, expect, it } from "vitest";
import { ADD_NEW_PROXY, proxyOptions, proxyTestText } from "../../src/profiles/proxy_picker";
import type { ProxyInventoryItem } from "../../src/shell/daemon_paths";

const NOW = Date.parse("2026-12-01T12:00:00Z");
const proxy = (id: string, name: string, last_check: unknown = null) => ({ id, name, type: "http", host: "h", port: 1, last_check }) as unknown as ProxyInventoryItem;

describe("the proxy picker's options", () => {
  it("lists no proxy, the saved ones by label with digits by value, a removed one, then add", () => {
    const options = proxyOptions([
      proxy("b", "Proxy 10", { ok: false, at: "2026-12-01T11:00:00Z", error: "cannot connect" }),
      proxy("a", "proxy 2", { ok: true, at: "2026-12-01T11:00:00Z", latency_ms: 80, country: "de" }),
      proxy("c", "Plain"),
    ], "gone", NOW);
    expect(options.map((o) => [o.value, o.label])).toEqual([
      ["", "No proxy"], ["c", "Plain"], ["a", "proxy 2"], ["b", "Proxy 10"], ["gone", "Proxy removed"], [ADD_NEW_PROXY, "Add new proxy…"],
    ]);
    expect(options[0]!.detail).toBe("Uses this computer's connection");
    expect(options[2]!.detail).toBe("Germany (DE) · Working");
    expect([options[3]!.tone, options[2]!.tone]).toEqual(["error", undefined]);
  });

  it("shows no removed entry for a proxy in the list or none set", () => {
    expect(proxyOptions([proxy("a", "A")], "a", NOW).map((o) => o.value)).toEqual(["", "a", ADD_NEW_PROXY]);
    expect(proxyOptions([], "", NOW).map((o) => o.value)).toEqual(["", ADD_NEW_PROXY]);
  });
});

describe("the proxy test's result", () => {
  it.each([
    [{ ok: true, latency_ms: 240, country: "us" }, "Working · 240 ms · US"],
    [{ ok: true, latency_ms: 1530 }, "Working · 1.5 s"],
    [{ ok: false, error: "timeout" }, "Failed: timeout"],
    [{ ok: false }, "Failed"],
  ])("%j reads %j", (reply, text) => {
    expect(proxyTestText(reply)).toBe(text);
  });
});
