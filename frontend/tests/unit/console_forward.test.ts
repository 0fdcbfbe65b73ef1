import { describe, expect, it, vi } from "vitest";
import { forwardConsole } from "../../src/shell/console_forward";
import type { LogContext } from "../../src/shell/log_format";

const DATA_DIR = "/home/ana/.local/share/Vorn";

function setup(ready: Promise<void> = Promise.resolve()) {
  const target = { warn: vi.fn(), error: vi.fn() } as unknown as Console;
  const original = { warn: target.warn, error: target.error };
  const written: Array<[number, string]> = [];
  const context: LogContext = { folders: () => ({ dataDir: DATA_DIR }), ready: () => ready };
  const write = async (level: number, message: string) => void written.push([level, message]);
  return { target, original, written, context, write };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("console forwarding", () => {
  it.each([
    ["the data folder is scrubbed", ["cannot open", `${DATA_DIR}/db.sqlite`], "cannot open <data-dir>/db.sqlite"],
    ["a long message is cut", ["x".repeat(5000)], `${"x".repeat(4000)}…`],
    ["values as JSON", ["n", 3, { a: [1] }, null], 'n 3 {"a":[1]} null'],
  ])("%s", async (_name, args, expected) => {
    const { target, original, written, context, write } = setup();
    forwardConsole(context, write, target);
    target.error(...args);
    await flush();
    expect(original.error).toHaveBeenCalledWith(...args);
    expect(written).toEqual([[5, expected]]);
  });

  it("formats an error with its stack lines, not repeating the message", async () => {
    const { target, written, context, write } = setup();
    forwardConsole(context, write, target);
    const error = new TypeError("bad value");
    error.stack = "TypeError: bad value\n    at a (x.js:1:1)\n\n    at b (x.js:2:2)";
    target.warn(error);
    await flush();
    expect(written).toEqual([[4, "TypeError: bad value — at a (x.js:1:1) | at b (x.js:2:2)"]]);
  });

  it("wraps once, and undo restores both methods", async () => {
    const { target, original, written, context, write } = setup();
    const undo = forwardConsole(context, write, target);
    forwardConsole(context, write, target);
    target.error("once");
    target.warn("twice?");
    await flush();
    expect(written).toEqual([[5, "once"], [4, "twice?"]]);
    undo();
    expect(target.error).toBe(original.error);
    expect(target.warn).toBe(original.warn);
    expect((target as { __vornForwarded?: boolean }).__vornForwarded).toBeUndefined();
  });

  it("holds messages until the data folder is known", async () => {
    let known!: () => void;
    const { target, written, context, write } = setup(new Promise((resolve) => (known = resolve)));
    forwardConsole(context, write, target);
    target.error(`early ${DATA_DIR}`);
    await flush();
    expect(written).toEqual([]);
    known();
    await flush();
    expect(written).toEqual([[5, "early <data-dir>"]]);
  });

  it("ignores a failure to log", async () => {
    const { target, context } = setup();
    forwardConsole(context, () => Promise.reject(new Error("host gone")), target);
    expect(() => target.error("still fine")).not.toThrow();
    await flush();
  });
});
