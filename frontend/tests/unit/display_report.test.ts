import { describe, expect, it, vi } from "vitest";
import type { DaemonClient } from "../../src/shell/daemon_client";
import { displayMetrics, startDisplayReport } from "../../src/shell/display_report";

describe("display metrics", () => {
  it.each([
    ["a full HD screen", { width: 1920, height: 1080 }, 1, { width: 1920, height: 1080, scale: 1 }],
    ["the available size first", { width: 1920, height: 1080, availWidth: 1920, availHeight: 1040 }, 1.25, { width: 2400, height: 1300, scale: 1.25 }],
    ["a small screen at ratio 1", { width: 300, height: 200 }, 1, undefined],
    ["a small screen at ratio 2", { width: 300, height: 200 }, 2, { width: 600, height: 400, scale: 2 }],
    ["a ratio rounded to two decimals", { width: 1000, height: 1000 }, 1.333333, { width: 1333, height: 1333, scale: 1.33 }],
    ["a scale below 0.5 left out", { width: 1000, height: 1000 }, 0.4, { width: 400, height: 400 }],
    ["a scale above 8 left out", { width: 400, height: 400 }, 9, { width: 3600, height: 3600 }],
  ])("%s", (_name, screen, ratio, metrics) => {
    expect(displayMetrics(screen, ratio)).toEqual(metrics);
  });
});

describe("display report", () => {
  function fakeWindow() {
    const target = new EventTarget();
    const queries: Array<{ query: string; media: EventTarget }> = [];
    const view = {
      screen: { width: 1920, height: 1080, availWidth: 1920, availHeight: 1080 },
      devicePixelRatio: 1,
      matchMedia: (query: string) => {
        const media = new EventTarget();
        queries.push({ query, media });
        return media as MediaQueryList;
      },
      addEventListener: target.addEventListener.bind(target),
      removeEventListener: target.removeEventListener.bind(target),
    };
    return { view, target, queries };
  }

  it("reports at once, on resize and on each ratio change, re-arming the query", async () => {
    const put = vi.fn(() => Promise.reject(new Error("api_request failed: cannot connect to the daemon")));
    const { view, target, queries } = fakeWindow();
    const stop = startDisplayReport({ PUT: put } as unknown as DaemonClient, view as unknown as Window);
    target.dispatchEvent(new Event("resize"));
    view.devicePixelRatio = 2;
    queries[0].media.dispatchEvent(new Event("change"));
    queries[0].media.dispatchEvent(new Event("change"));
    expect(queries.map((q) => q.query)).toEqual(["(resolution: 1dppx)", "(resolution: 2dppx)"]);
    expect(put.mock.calls.map((call) => (call as unknown[])[1])).toEqual([
      { body: { width: 1920, height: 1080, scale: 1 } },
      { body: { width: 1920, height: 1080, scale: 1 } },
      { body: { width: 3840, height: 2160, scale: 2 } },
    ]);
    stop();
    target.dispatchEvent(new Event("resize"));
    queries[1].media.dispatchEvent(new Event("change"));
    expect(put).toHaveBeenCalledTimes(3);
  });
});
