import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { snapDialogWidth } from "../../src/kit/dialog";
import { shortenPath } from "../../src/kit/long_path";
import { placeFloating } from "../../src/kit/placement";
import { filterOptions, nextEnabled, rowWindow } from "../../src/kit/select";
import { fittingActions } from "../../src/kit/selection_bar";
import { initialPanelWidth } from "../../src/kit/side_panel";
import { TypeAhead, isTypeAheadKey, typeAheadMatch } from "../../src/kit/type_ahead";
import { countAt, countDuration } from "../../src/kit/animated_count";
import { listState } from "../../src/kit/states";

describe("dialog widths snap to 440, 560, 720 or 960, ties to the larger", () => {
  it.each([[300, 440], [440, 440], [500, 560], [650, 720], [700, 720], [840, 960], [2000, 960]])("%i → %i", (asked, width) => {
    expect(snapDialogWidth(asked)).toBe(width);
  });
});

describe("type-ahead", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("resets after 700 ms: two letters typed 800 ms apart search for the second alone", () => {
    const typing = new TypeAhead();
    expect(typing.type("P")).toBe("p");
    vi.advanceTimersByTime(699);
    expect(typing.type("r")).toBe("pr");
    vi.advanceTimersByTime(800);
    expect(typing.type("r")).toBe("r");
  });

  const labels = ["Start", "Stop", "Edit", "Pin", "Pinned view"];
  it.each([
    ["one letter searches after the focused item", 0, "s", 1],
    ["and wraps round", 1, "s", 0],
    ["a longer text includes the focused item", 3, "pin", 3],
    ["with nothing focused the first match", -1, "st", 0],
    ["no match", 0, "x", -1],
  ])("%s", (_what, focused, text, match) => {
    expect(typeAheadMatch(labels, focused, text)).toBe(match);
  });

  it.each([
    [{ key: "a", ctrlKey: false, metaKey: false, altKey: false }, true],
    [{ key: " ", ctrlKey: false, metaKey: false, altKey: false }, false],
    [{ key: "a", ctrlKey: true, metaKey: false, altKey: false }, false],
    [{ key: "a", ctrlKey: false, metaKey: false, altKey: true }, false],
    [{ key: "ArrowDown", ctrlKey: false, metaKey: false, altKey: false }, false],
  ])("key %o extends the text: %s", (event, extends_) => {
    expect(isTypeAheadKey(event)).toBe(extends_);
  });
});

describe("side panel width", () => {
  it.each<[string | null, number, number]>([
    [null, 1440, 440], ["900", 1440, 720], ["900", 1100, 620], ["200", 1440, 320], ["-5", 1440, 440],
    ["wide", 1440, 440], ["500", 700, 320],
  ])("stored %s in a %i px window opens at %i px", (stored, windowWidth, width) => {
    expect(initialPanelWidth(stored, windowWidth)).toBe(width);
  });

  // A screen's own numbers: the profile details panel's.
  const details = { preferred: 440, min: 360, max: 640, mainMin: 520, narrow: { below: 1100, width: 320 } };
  it.each<[string | null, number, number]>([
    [null, 1680, 440], ["900", 1680, 640], ["900", 1100, 580], ["200", 1440, 360], ["500", 1099, 320], [null, 1000, 320],
  ])("with screen limits, stored %s in a %i px window opens at %i px", (stored, windowWidth, width) => {
    expect(initialPanelWidth(stored, windowWidth, details)).toBe(width);
  });
});

describe("animated counts", () => {
  it.each([
    [0, 10, false, false, 500], [10, 20, true, false, 300], [0, 10, false, true, 0], [5, 5, false, false, 0],
    [0, 100000, false, false, 0], [0, 1.5, false, false, 0],
  ])("%i → %i (animated before %s, reduced motion %s) lasts %i ms", (from, to, before, reduced, ms) => {
    expect(countDuration(from, to, before, reduced)).toBe(ms);
  });

  it("eases out by 1 − 2^(−10t)", () => {
    expect([0, 50, 250, 500].map((t) => countAt(0, 1000, t, 500))).toEqual([0, 500, 969, 1000]);
  });
});

describe("floating layer placement", () => {
  const viewport = { width: 1000, height: 800 };
  const anchor = (left: number, top: number, width = 100, height = 30) =>
    ({ left, top, right: left + width, bottom: top + height, width });
  const size = { width: 240, height: 200 };
  it.each([
    ["below, at the start edge", anchor(100, 100), {}, { left: 100, top: 134, side: "below" }],
    ["flipped above near the bottom", anchor(100, 700), {}, { left: 100, top: 496, side: "above" }],
    ["kept 8 px inside when neither side fits", anchor(100, 300, 100, 30), { size: { width: 240, height: 780 } }, { left: 100, top: 12, side: "below" }],
    ["the end edge when the start overflows", anchor(850, 100), {}, { left: 710, top: 134, side: "below" }],
    ["the end edge when asked", anchor(300, 100), { align: "end" }, { left: 160, top: 134, side: "below" }],
    ["mirrored right to left", anchor(300, 100), { rtl: true }, { left: 160, top: 134, side: "below" }],
    ["clamped when neither edge fits", anchor(-50, 100, 20), {}, { left: 8, top: 134, side: "below" }],
    ["placed above, flipped below near the top", anchor(100, 20), { side: "above" }, { left: 100, top: 54, side: "below" }],
  ] as const)("%s", (_what, at, extra, expected) => {
    expect(placeFloating({ anchor: at, size, viewport, ...extra })).toEqual(expected);
  });
});

describe("select", () => {
  const options = [
    { value: "a", label: "Alpha", detail: "first" },
    { value: "b", label: "Beta", disabled: true },
    { value: "c", label: "Gamma", detail: "ALPHA team" },
    { value: "d", label: "Delta" },
  ];
  it("filters by label or detail with the trimmed, lower-cased query", () => {
    expect(filterOptions(options, "  alpha ").map((o) => o.value)).toEqual(["a", "c"]);
    expect(filterOptions(options, "").map((o) => o.value)).toEqual(["a", "b", "c", "d"]);
  });
  it("skips disabled options", () => {
    expect([nextEnabled(options, 0, 1), nextEnabled(options, 2, -1), nextEnabled(options, 3, 1)]).toEqual([2, 0, 3]);
  });
  it.each([
    [100, 0, { start: 0, end: 100 }],
    [101, 0, { start: 0, end: 22 }],
    [5000, 3400, { start: 94, end: 122 }],
  ])("%i matches scrolled to %i render %o", (count, scrollTop, rows) => {
    expect(rowWindow(count, 34, scrollTop, 320)).toEqual(rows);
  });
});

describe("selection bar", () => {
  it.each([
    [[80, 80, 80], 300, false, 3],
    [[80, 80, 80], 200, false, 1],
    [[80, 80, 80], 60, false, 0],
    [[80, 80, 80], 300, true, 2],
    [[80, 80, 80], 330, true, 3],
  ])("actions %o in %i px, More shown anyway %s: %i shown", (widths, available, moreShown, n) => {
    expect(fittingActions(widths, available, 60, moreShown)).toBe(n);
  });
});

describe("long paths", () => {
  it.each([
    ["/home/alice/profiles", "/home/alice/profiles"],
    ["/home/alice/.local/share/Vorn/profiles/0b5c1e1d/cookies/export.json", "/home/…/profiles/0b5c1e1d/cookies/export.json"],
    ["C:\\Users\\alice\\AppData\\Local\\Vorn\\profiles\\0b5c1e1d\\export.json", "C:\\…\\Local\\Vorn\\profiles\\0b5c1e1d\\export.json"],
    ["relative/a-very-long-folder-name/another-long-folder/final-file.json", "relative/…/another-long-folder/final-file.json"],
  ])("%s → %s", (path, shown) => {
    const result = shortenPath(path);
    expect(result).toBe(shown);
    expect(result.length).toBeLessThanOrEqual(48);
  });
});

describe("a list's state", () => {
  const failure = new Error("boom");
  it.each<[string, Parameters<typeof listState>[0], ReturnType<typeof listState>]>([
    ["data shows whatever the daemon does", { hasData: true, loading: false, error: failure, daemon: "error" }, "list"],
    ["loading", { hasData: false, loading: true, error: undefined, daemon: "connected" }, "skeleton"],
    ["connecting", { hasData: false, loading: false, error: undefined, daemon: "connecting" }, "skeleton"],
    ["daemon not running, nothing loaded", { hasData: false, loading: false, error: undefined, daemon: "not_running" }, "offline"],
    ["daemon failed, nothing loaded", { hasData: false, loading: false, error: undefined, daemon: "error" }, "offline"],
    ["a load error while connected", { hasData: false, loading: false, error: failure, daemon: "connected" }, "error"],
    ["nothing yet while connected", { hasData: false, loading: false, error: undefined, daemon: "connected" }, "list"],
  ])("%s", (_name, input, state) => {
    expect(listState(input)).toBe(state);
  });
});
