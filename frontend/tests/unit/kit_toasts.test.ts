import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ToastQueue, type ToastKind } from "../../src/kit/toast_queue";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const shown = (queue: ToastQueue) => queue.shown().map((t) => `${t.kind}:${t.message}`);
const action = (label = "Undo") => ({ label, onClick: () => {} });

describe("which toasts are shown", () => {
  it.each<[string, Array<[ToastKind, string]>, string[]]>([
    ["five info toasts leave the last four",
      [["info", "1"], ["info", "2"], ["info", "3"], ["info", "4"], ["info", "5"]],
      ["info:2", "info:3", "info:4", "info:5"]],
    ["four error toasts and an info toast show five",
      [["error", "1"], ["error", "2"], ["error", "3"], ["error", "4"], ["info", "5"]],
      ["error:1", "error:2", "error:3", "error:4", "info:5"]],
    ["four warn toasts and an error: the oldest warn leaves",
      [["warn", "1"], ["warn", "2"], ["warn", "3"], ["warn", "4"], ["error", "5"]],
      ["warn:2", "warn:3", "warn:4", "error:5"]],
    ["an ok toast makes room before any warn",
      [["warn", "1"], ["ok", "2"], ["warn", "3"], ["error", "4"], ["warn", "5"]],
      ["warn:1", "warn:3", "error:4", "warn:5"]],
    ["a new info toast never pushes out a warn",
      [["warn", "1"], ["warn", "2"], ["warn", "3"], ["warn", "4"], ["info", "5"]],
      ["warn:1", "warn:2", "warn:3", "warn:4", "info:5"]],
  ])("%s", (_what, toasts, expected) => {
    const queue = new ToastQueue();
    for (const [kind, message] of toasts) queue.show(message, kind);
    expect(shown(queue)).toEqual(expected);
  });

  it("gives ids from 1; the same toast again moves to the end with the new action and a restarted timer", () => {
    const queue = new ToastQueue();
    const first = queue.show("Failed", "error", action());
    expect(first).toBe(1);
    expect(queue.show("Other", "warn", action())).toBe(2);
    vi.advanceTimersByTime(9000);
    const replaced = action();
    expect(queue.show("Failed", "error", replaced)).toBe(first);
    expect(queue.shown().map((t) => t.id)).toEqual([2, 1]);
    expect(queue.shown()[1].action).toBe(replaced);
    // 9 s + 11.999 s: the restarted 12 s timer has not run out; the warn's 10 s has.
    vi.advanceTimersByTime(11_999);
    expect(shown(queue)).toEqual(["error:Failed"]);
    vi.advanceTimersByTime(1);
    expect(queue.shown()).toEqual([]);
    // Another action label, kind or message is another toast.
    queue.show("Failed", "error", action("Retry"));
    queue.show("Failed", "error", action("Undo"));
    queue.show("Failed", "warn", action("Undo"));
    expect(queue.shown().map((t) => t.id)).toEqual([3, 4, 5]);
  });
});

describe("toast timers", () => {
  it.each<[ToastKind, boolean, number]>([
    ["info", false, 4000], ["ok", false, 3500], ["warn", false, 6000], ["error", false, 8000],
    ["ok", true, 7500], ["error", true, 12_000],
  ])("a %s toast (action %s) stays %i ms, then takes 260 ms to leave", (kind, withAction, lifetime) => {
    const queue = new ToastQueue();
    queue.show("Saved", kind, withAction ? action() : undefined);
    vi.advanceTimersByTime(lifetime - 1);
    expect(queue.shown()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(queue.shown()).toHaveLength(0);
    expect(queue.getSnapshot().toasts.map((t) => t.leaving)).toEqual([true]);
    vi.advanceTimersByTime(259);
    expect(queue.getSnapshot().toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(queue.getSnapshot().toasts).toHaveLength(0);
  });

  it("leaves at once with reduced motion", () => {
    const queue = new ToastQueue({ reducedMotion: () => true });
    const id = queue.show("Saved", "ok");
    queue.dismiss(id);
    expect(queue.getSnapshot().toasts).toEqual([]);
  });

  it("pauses while hovered or focused, resuming with at least 800 ms", () => {
    const queue = new ToastQueue();
    queue.show("Short", "info");
    queue.show("Long", "error");
    vi.advanceTimersByTime(3500);
    queue.setHovered(true);
    vi.advanceTimersByTime(60_000);
    expect(shown(queue)).toEqual(["info:Short", "error:Long"]);
    // Focus inside keeps the pause after the pointer leaves.
    queue.setFocused(true);
    queue.setHovered(false);
    vi.advanceTimersByTime(60_000);
    expect(queue.shown()).toHaveLength(2);
    queue.setFocused(false);
    // "Short" had 500 ms left and waits 800; "Long" keeps its 4500.
    vi.advanceTimersByTime(799);
    expect(queue.shown()).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(shown(queue)).toEqual(["error:Long"]);
    vi.advanceTimersByTime(3699);
    expect(queue.shown()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(queue.shown()).toHaveLength(0);
  });
});

describe("announcements", () => {
  it("keep the last three per list, errors assertive, and are emptied 8000 ms after the last", () => {
    const queue = new ToastQueue({ announcement: (t) => (t.action ? `${t.message} +${t.action.label}` : t.message) });
    for (const m of ["a", "b", "c", "d"]) queue.show(m, "info");
    queue.show("bad", "error", action("Retry"));
    const texts = () => {
      const { polite, assertive } = queue.getSnapshot();
      return [polite.map((a) => a.text), assertive.map((a) => a.text)];
    };
    expect(texts()).toEqual([["b", "c", "d"], ["bad +Retry"]]);
    vi.advanceTimersByTime(7000);
    queue.show("e", "ok");
    vi.advanceTimersByTime(7999);
    expect(texts()).toEqual([["c", "d", "e"], ["bad +Retry"]]);
    vi.advanceTimersByTime(1);
    expect(texts()).toEqual([[], []]);
  });
});
