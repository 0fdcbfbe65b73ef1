import { describe, expect, it } from "vitest";
import {
  countryName, failureText, latencyText, proxyLabel, proxyLatencyText, proxyStatus, STATUS_LOOK, statusTooltip,
  type ProxyCheck,
} from "../../src/proxies/describe";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const HOUR = 3_600_000;
const proxy = (last_check: ProxyCheck | null) => ({ id: "p", last_check });

describe("a proxy's status", () => {
  it.each([
    ["never checked", null, "unchecked"],
    ["a failed check", { ok: false, at: ago(60_000), latency_ms: 10 }, "failing"],
    ["a check without ok", { at: ago(60_000) }, "failing"],
    ["ok 25 hours ago", { ok: true, at: ago(25 * HOUR), latency_ms: 5000 }, "stale"],
    ["ok exactly 24 hours ago", { ok: true, at: ago(24 * HOUR), latency_ms: 100 }, "working"],
    ["ok a minute ago at 2000 ms", { ok: true, at: ago(60_000), latency_ms: 2000 }, "slow"],
    ["ok a minute ago at 1999 ms", { ok: true, at: ago(60_000), latency_ms: 1999 }, "working"],
    ["ok with an unreadable time", { ok: true, at: "soon", latency_ms: null }, "working"],
  ] as const)("%s: %s", (_, check, status) => {
    expect(proxyStatus(proxy(check), NOW)).toBe(status);
  });

  it("turns stale when the clock moves 30 s across the 24-hour mark", () => {
    const row = proxy({ ok: true, at: ago(24 * HOUR - 10_000), latency_ms: 100 });
    expect(proxyStatus(row, NOW)).toBe("working");
    expect(proxyStatus(row, NOW + 30_000)).toBe("stale");
  });

  it("shows a stale check as a quiet Working badge, filtered as Check is old, with its tooltip", () => {
    const row = proxy({ ok: true, at: ago(25 * HOUR), latency_ms: 100 });
    const look = STATUS_LOOK[proxyStatus(row, NOW)];
    expect(look).toMatchObject({ glyph: "check", tone: "ok", quiet: true });
    expect([look.badge, look.filter]).toEqual(["proxies.status.working", "proxies.status.stale"]);
    expect(statusTooltip(row, NOW)).toBe("Last checked 1d ago. Run Check now to confirm it still works.");
  });

  it.each([
    [null, "This proxy has not been checked yet. Use Check now."],
    [{ ok: true, at: ago(60_000), latency_ms: 2500 }, "Worked on the last check, but slowly (2.5 s)."],
    [{ ok: false, at: ago(60_000), error: "Cannot connect: refused" }, "Couldn't connect to the proxy."],
    [{ ok: false, at: ago(60_000) }, ""],
    [{ ok: true, at: ago(60_000), latency_ms: 300 }, ""],
  ] as const)("tooltip of %j: %j", (check, text) => {
    expect(statusTooltip(proxy(check), NOW)).toBe(text);
  });
});

describe("the failure text", () => {
  it.each([
    ["dial: CANNOT CONNECT to proxy", "Couldn't connect to the proxy."],
    ["Exit IP lookup timed out", "The proxy connected, but nothing answered through it."],
    ["upstream: no response", "The proxy connected, but nothing answered through it."],
    ["Relay handshake refused", "Vorn couldn't open a connection through this proxy."],
    ["cannot connect via relay", "Couldn't connect to the proxy."],
    ["timeout", "The proxy didn't respond."],
    ["", "The proxy didn't respond."],
  ])("%j → %j", (error, text) => {
    expect(failureText(error)).toBe(text);
  });
});

describe("the latency text", () => {
  it.each([
    [999.6, "1000 ms"],
    [999.4, "999 ms"],
    [0, "0 ms"],
    [1000, "1.0 s"],
    [1549, "1.5 s"],
    [12_340, "12.3 s"],
    [null, "—"],
    [Number.NaN, "—"],
    [Number.POSITIVE_INFINITY, "—"],
    [-1, "—"],
    ["300", "—"],
  ])("%j → %j", (ms, text) => {
    expect(latencyText(ms)).toBe(text);
  });

  it("shows a dash after a failed check whatever its latency reads", () => {
    expect(proxyLatencyText(proxy({ ok: false, latency_ms: 300 }))).toBe("—");
    expect(proxyLatencyText(proxy({ ok: true, latency_ms: 300 }))).toBe("300 ms");
  });
});

describe("the label and the country name", () => {
  it.each([
    [{ name: "  Office  ", host: "h", port: 1 }, "Office"],
    [{ name: " ", host: "proxy.example.com", port: 8080 }, "proxy.example.com:8080"],
    [{ name: null, host: "2001:db8::1", port: 1080 }, "[2001:db8::1]:1080"],
    [{ name: "", host: "h", port: null }, "Proxy"],
    [{}, "Proxy"],
  ])("%j → %j", (row, label) => {
    expect(proxyLabel(row)).toBe(label);
  });

  it.each([
    ["de", "Germany"],
    ["US", "United States"],
    ["EU1", "EU1"],
    ["x", "x"],
  ])("%j → %j", (code, name) => {
    expect(countryName(code)).toBe(name);
  });
});
