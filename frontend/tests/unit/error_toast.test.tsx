import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ToastCenter, setErrorToastReport, type ErrorToastReport } from "../../src/kit/toast_center";
import { apiErrorFromEnvelope } from "../../src/shell/api_error";
import { useErrorToast } from "../../src/shell/error_toast";

afterEach(() => {
  cleanup();
  setErrorToastReport(undefined);
  vi.useRealTimers();
});

describe("error toast", () => {
  it.each([
    ["launch.sandbox_unavailable", "Linux blocked the browser sandbox. Reinstall Vorn or run the fix in a terminal.", "Copy fix"],
    ["browser.not_installed", "Vorn Browser isn't installed yet. Install it in Settings.", "Install Vorn Browser"],
    ["profile.not_found", "That profile no longer exists. The list has been refreshed.", null],
  ])("of %s shows its text, reports its code and offers its fix", (code, text, action) => {
    // The code counts as recent for 250 ms: time stands still, however slow the render.
    vi.useFakeTimers({ toFake: ["Date"] });
    const reports: ErrorToastReport[] = [];
    setErrorToastReport((r) => reports.push(r));
    let show!: (error: unknown) => number;
    function Grab() {
      show = useErrorToast();
      return null;
    }
    render(<ToastCenter><Grab /></ToastCenter>);
    location.hash = "#/profiles";
    act(() => void show(apiErrorFromEnvelope(500, { error: code, message: "raw daemon text" })));
    expect(reports).toEqual([{ message: text, route: "profiles", code }]);
    expect([...document.querySelectorAll(".toast-error")].map((el) => ({
      message: el.querySelector(".toast-message")?.textContent,
      action: el.querySelector(".toast-action")?.textContent ?? null,
    }))).toEqual([{ message: text, action }]);
    expect(screen.getByRole("alert").textContent).toBe(action ? `${text} Action available: ${action}` : text);
    expect(document.body.textContent).not.toContain("raw daemon text");
  });
});
