import { afterEach, describe, expect, it, vi } from "vitest";
import { platformOf, trackScrollbarWidth } from "../../src/shell/startup";
import { daemonConnection } from "../../src/shell/host_records";

afterEach(() => {
  delete window.__VORN_IPC__;
});

describe("platformOf", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "mac"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "linux"],
    ["mozilla/5.0 (x11; freebsd amd64)", "linux"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)", "unknown"],
  ])("%s", (userAgent, expected) => {
    expect(platformOf(userAgent)).toBe(expected);
  });
});

describe("scrollbar width", () => {
  it("is measured at once, on resize and on every theme change", async () => {
    const set = vi.spyOn(document.documentElement.style, "setProperty");
    const stop = trackScrollbarWidth();
    expect(set).toHaveBeenCalledWith("--sbw", expect.stringMatching(/^\d+px$/));
    window.dispatchEvent(new Event("resize"));
    document.documentElement.setAttribute("data-theme", "light");
    await vi.waitFor(() => expect(set).toHaveBeenCalledTimes(3));
    stop();
    document.documentElement.setAttribute("data-theme", "dark");
    window.dispatchEvent(new Event("resize"));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(set).toHaveBeenCalledTimes(3);
    expect(document.querySelectorAll("body > div")).toHaveLength(0);
  });
});

describe("daemon_connection", () => {
  it.each([
    [{ base_url: "http://127.0.0.1:27100", connected: true, version: "1.2.0", generation: 4 }, 4, "1.2.0"],
    [{ base_url: "http://127.0.0.1:27100", connected: false, generation: "4" }, undefined, undefined],
    [{ base_url: "http://127.0.0.1:27100", connected: false }, undefined, undefined],
  ])("reads the generation only when it is a number: %j", async (reply, generation, version) => {
    window.__VORN_IPC__ = {
      invoke: async () => reply,
      transformCallback: () => 1,
      unregisterCallback: () => {},
      event: { unregisterListener: () => {} },
    };
    const connection = await daemonConnection();
    expect(connection.generation).toBe(generation);
    expect(connection.version).toBe(version);
    expect(connection.connected).toBe(reply.connected);
  });
});
