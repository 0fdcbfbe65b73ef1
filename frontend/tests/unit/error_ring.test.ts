import { describe, expect, it } from "vitest";
import { createErrorRing, routeOf } from "../../src/shell/error_ring";

describe("ErrorRing", () => {
  it("keeps the last ten records with their time, status and route", () => {
    const clock = { now: Date.UTC(2026, 0, 2, 3, 4, 5) };
    const ring = createErrorRing(() => clock.now);
    let route: string | undefined;
    ring.registerRoute(() => route);
    ring.record("first", 500);
    route = "profiles";
    for (let i = 2; i <= 11; i++) ring.record(`code${i}`, i === 11 ? undefined : 400 + i);
    const records = ring.recentErrors();
    expect(records).toHaveLength(10);
    expect(records[0]).toEqual({ code: "code2", time: "2026-01-02T03:04:05.000Z", httpStatus: 402, route: "profiles" });
    expect(records[9]).toEqual({ code: "code11", time: "2026-01-02T03:04:05.000Z", route: "profiles" });
    records.pop();
    expect(ring.recentErrors()).toHaveLength(10);
  });

  it("gives the recent code for 250 ms", () => {
    const clock = { now: 1000 };
    const ring = createErrorRing(() => clock.now);
    expect(ring.recentCode()).toBeUndefined();
    ring.record("sync.locked");
    expect(ring.recentCode(1250)).toBe("sync.locked");
    expect(ring.recentCode(1251)).toBeUndefined();
  });

  it.each([
    ["#/settings/engine?x=1", "settings"],
    ["#/proxies?check=all", "proxies"],
    ["#/", undefined],
    ["", undefined],
  ])("the route of %s", (hash, route) => {
    expect(routeOf(hash)).toBe(route);
  });
});
