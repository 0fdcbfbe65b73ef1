import { afterEach, describe, expect, it, vi } from "vitest";
import { callerLocation, hostLog, invoke, isCommandUnavailable, listen, LogLevel } from "../../src/shell/host_bridge";

afterEach(() => {
  delete window.__VORN_IPC__;
});

function fakeBridge(reply: (command: string, args: unknown) => unknown = () => null) {
  const calls: Array<[string, unknown]> = [];
  const bridge = {
    invoke: vi.fn(async (command: string, args: unknown) => {
      calls.push([command, args]);
      return reply(command, args);
    }),
    transformCallback: vi.fn(() => 7),
    unregisterCallback: vi.fn(),
    event: { unregisterListener: vi.fn() },
  };
  window.__VORN_IPC__ = bridge;
  return { bridge, calls };
}

describe("callerLocation", () => {
  it.each([
    [
      "V8 frame with a function name",
      "Error\n    at hostLog (http://h/a.js:1:1)\n    at wrap (http://h/a.js:2:2)\n    at openScreen (http://h/a.js:30:7)",
      "openScreen@http://h/a.js:30:7",
    ],
    [
      "V8 frame without a name",
      "Error\n    at hostLog (http://h/a.js:1:1)\n    at wrap (http://h/a.js:2:2)\n    at http://h/a.js:30:7",
      "<anonymous>@http://h/a.js:30:7",
    ],
    [
      "webview frames, native ones dropped",
      "hostLog@vorn://localhost/a.js:1:1\nforEach@[native code]\nwrap@vorn://localhost/a.js:2:2\nopenScreen@vorn://localhost/a.js:30:7",
      "openScreen@vorn://localhost/a.js:30:7",
    ],
    ["too short a stack", "hostLog@a.js:1:1", undefined],
  ])("%s", (_name, stack, expected) => {
    expect(callerLocation(stack)).toBe(expected);
  });
});

describe("HostBridge", () => {
  it("rejects outside the host with the host-only text", async () => {
    await expect(invoke("settings_get")).rejects.toThrow("settings_get is only available inside the desktop app");
  });

  it.each([
    ["no target", undefined, { kind: "Any" }],
    ["a window label", "main", { kind: "AnyLabel", label: "main" }],
    ["a given target", { kind: "Window", label: "x" }, { kind: "Window", label: "x" }],
  ])("listens with %s", async (_name, target, expected) => {
    const { bridge, calls } = fakeBridge(() => 3);
    const stop = await listen("daemon:status", () => {}, target as never);
    expect(bridge.transformCallback).toHaveBeenCalledWith(expect.any(Function));
    expect(calls).toEqual([["plugin:event|listen", { event: "daemon:status", target: expected, handler: 7 }]]);
    await stop();
    expect(bridge.event.unregisterListener).toHaveBeenCalledWith("daemon:status", 3);
    expect(calls[1]).toEqual(["plugin:event|unlisten", { event: "daemon:status", eventId: 3 }]);
  });

  it("writes a host log record with the caller's location", async () => {
    const { calls } = fakeBridge();
    await hostLog(LogLevel.Warn, "careful", { file: "a.ts", line: 3, keyValues: { k: "v" } });
    const [command, args] = calls[0] as [string, Record<string, unknown>];
    expect(command).toBe("plugin:log|log");
    expect(args).toMatchObject({ level: 4, message: "careful", file: "a.ts", line: 3, keyValues: { k: "v" } });
    expect(typeof args.location).toBe("string");
  });

  it.each([
    [{ code: "command.unavailable", message: "x", status: 0, details: null }, true],
    ["Command cloud_me not found", true],
    [{ code: "daemon.exited", message: "x", status: 0, details: null }, false],
    ["cannot connect to the daemon", false],
  ])("tells a command the host does not offer: %j", (error, expected) => {
    expect(isCommandUnavailable(error)).toBe(expected);
  });
});
