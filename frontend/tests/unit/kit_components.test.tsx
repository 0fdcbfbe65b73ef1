import { act, cleanup, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAnimatedCount } from "../../src/kit/animated_count";
import { ConfirmDialog } from "../../src/kit/confirm_dialog";
import { ToastCenter, setErrorToastReport, useToast, type ErrorToastReport, type ToastFunction } from "../../src/kit/toast_center";
import { errorRing } from "../../src/shell/error_ring";

afterEach(cleanup);

describe("confirm dialog", () => {
  const names = (n: number) => Array.from({ length: n }, (_, i) => `Profile ${i + 1}`);
  it.each([
    [1, null, [], null],
    [2, "The 2 items this affects", ["Profile 1", "Profile 2"], null],
    [10, "The 10 items this affects", names(8), "and 2 more"],
  ])("with %i items shows the list %s", (count, label, shown, more) => {
    render(
      <ToastCenter>
        <ConfirmDialog open title="Move to trash?" actionLabel="Move" items={names(count)} onCancel={() => {}} onConfirm={() => {}} />
      </ToastCenter>,
    );
    const list = document.querySelector(".confirm-items ul");
    expect(list?.getAttribute("aria-label") ?? null).toBe(label);
    expect([...(list?.querySelectorAll("li") ?? [])].map((li) => li.textContent)).toEqual(shown);
    expect(document.querySelector(".confirm-items p")?.textContent ?? null).toBe(more);
  });

  it("while busy shows the busy label, disables Cancel without a stop handler and shows the blocked reason", () => {
    render(
      <ToastCenter>
        <ConfirmDialog open busy title="Delete?" actionLabel="Delete" blockedReason="Stop the profile first." onCancel={() => {}} onConfirm={() => {}} />
      </ToastCenter>,
    );
    const [cancel, action] = [...document.querySelectorAll<HTMLButtonElement>(".dialog-footer button")];
    expect([cancel.textContent, cancel.disabled]).toEqual(["Cancel", true]);
    expect(action.textContent).toBe("Working…");
    expect(action.getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByText("Stop the profile first.").className).toContain("banner-warn");
    expect(document.querySelector("dialog")?.getAttribute("role")).toBe("alertdialog");
    expect(document.querySelector("dialog")?.getAttribute("data-width")).toBe("440");
  });
});

describe("animated counts", () => {
  let reduced = false;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance", "Date"] });
    reduced = false;
    vi.stubGlobal("matchMedia", (query: string) => ({ matches: reduced && query.includes("reduce"), media: query }));
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

  it("take 500 ms the first time and 300 ms afterwards", () => {
    const { result, rerender } = renderHook(({ value }) => useAnimatedCount(value), { initialProps: { value: 0 } });
    rerender({ value: 1000 });
    advance(250);
    expect(result.current).toBeGreaterThan(900);
    expect(result.current).toBeLessThan(1000);
    advance(270);
    expect(result.current).toBe(1000);
    rerender({ value: 2000 });
    advance(150);
    expect(result.current).toBeLessThan(2000);
    advance(170);
    expect(result.current).toBe(2000);
  });

  it("do not move with reduced motion", () => {
    reduced = true;
    const { result, rerender } = renderHook(({ value }) => useAnimatedCount(value), { initialProps: { value: 0 } });
    rerender({ value: 1000 });
    expect(result.current).toBe(1000);
  });
});

describe("error toasts", () => {
  afterEach(() => {
    setErrorToastReport(undefined);
    vi.useRealTimers();
  });

  it("pass the report hook first with the route and the recent API code; other kinds do not", () => {
    // The code counts as recent for 250 ms: time stands still, however slow the render.
    vi.useFakeTimers({ toFake: ["Date"] });
    const reports: ErrorToastReport[] = [];
    setErrorToastReport((r) => reports.push(r));
    let toast!: ToastFunction;
    function Grab() {
      toast = useToast();
      return null;
    }
    render(<ToastCenter><Grab /></ToastCenter>);
    location.hash = "#/proxies?view=all";
    errorRing.record("proxy.unreachable", 502);
    act(() => {
      toast("Saved.", "ok");
      toast("Couldn't check the proxy.", "error");
    });
    expect(reports).toEqual([{ message: "Couldn't check the proxy.", route: "proxies", code: "proxy.unreachable" }]);
    expect(screen.getByRole("alert").textContent).toBe("Couldn't check the proxy.");
    expect(screen.getByLabelText("Dismiss: Saved.")).toBeTruthy();
  });
});
