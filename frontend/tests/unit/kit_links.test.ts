import { afterEach, describe, expect, it, vi } from "vitest";
import { openAddress, openNamedLink, webLinks } from "../../src/kit/web_links";

afterEach(() => {
  delete window.__VORN_IPC__;
});

function host(reply: () => Promise<unknown>) {
  const invoke = vi.fn(reply);
  window.__VORN_IPC__ = {
    invoke, transformCallback: vi.fn(), unregisterCallback: vi.fn(), event: { unregisterListener: vi.fn() },
  } as unknown as NonNullable<typeof window.__VORN_IPC__>;
  return invoke;
}

describe("web links", () => {
  it("name the product's pages", () => {
    expect(Object.fromEntries(Object.entries(webLinks).map(([name, link]) => [name, link()]))).toEqual({
      account: "https://vorn.example/account",
      signup: "https://vorn.example/account?mode=signup",
      security: "https://vorn.example/account?view=security",
      privacy: "https://vorn.example/legal/privacy",
      help: "https://docs.vorn.example/getting-started",
      privacyGuide: "https://docs.vorn.example/privacy-and-network",
    });
  });

  it.each([
    ["the host opens it", () => Promise.resolve(null), undefined],
    ["the host lacks the command", () => Promise.reject({ code: "command.unavailable", message: "", status: 0, details: null }), "host_only"],
    ["the host refuses it", () => Promise.reject({ code: "shell.open", message: "refused", status: 0, details: null }), "failed"],
  ])("when %s: %s", async (_what, reply, outcome) => {
    const invoke = host(reply);
    expect(await openAddress("https://docs.vorn.example/profiles")).toBe(outcome);
    expect(invoke).toHaveBeenCalledWith("open_path", { path: "https://docs.vorn.example/profiles" }, undefined);
  });

  it("outside the host open nothing; a failure toasts that the browser could not be opened", async () => {
    expect(await openAddress("https://vorn.example/")).toBe("host_only");
    host(() => Promise.reject("xdg-open failed"));
    const toast = vi.fn();
    expect(await openNamedLink(toast, "account")).toBe(false);
    expect(toast).toHaveBeenCalledWith("Could not open your web browser. Try again.", "error");
  });
});
