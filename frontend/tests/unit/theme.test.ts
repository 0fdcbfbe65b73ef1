import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SettingsRecord } from "../../src/shell/host_records";
import {
  createThemeState,
  recordTheme,
  saveThemeTo,
  themeSetting,
  watchThemeSetting,
  type ThemeEnvironment,
} from "../../src/shell/theme";

afterEach(() => {
  delete window.__VORN_IPC__;
  document.documentElement.setAttribute("data-theme", "dark");
});

/** A media query whose answer the test flips, counting its listeners. */
function fakeMedia(matches: boolean) {
  const listeners = new Set<(event: MediaQueryListEvent) => void>();
  const media = {
    matches,
    addEventListener: (_: string, fn: (event: MediaQueryListEvent) => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: (event: MediaQueryListEvent) => void) => listeners.delete(fn),
  };
  return {
    media: media as unknown as MediaQueryList,
    listeners,
    flip(next: boolean) {
      media.matches = next;
      for (const fn of [...listeners]) fn({ matches: next } as MediaQueryListEvent);
    },
  };
}

function environment(stored: string | null, prefersLight: boolean, save = vi.fn(async () => {})) {
  const storage = new Map<string, string>(stored === null ? [] : [["vorn-theme", stored]]);
  const query = fakeMedia(prefersLight);
  const root = document.documentElement;
  const env: ThemeEnvironment = {
    storage: () =>
      ({ getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => storage.set(k, v) }) as unknown as Storage,
    matchMedia: () => query.media,
    root,
    save,
  };
  return { env, storage, query, root, save };
}

describe("theme setting", () => {
  it.each([
    ["dark", "dark"],
    [" Light ", "light"],
    ["DARK", "dark"],
    ["system", "system"],
    ["sepia", "system"],
    [null, "system"],
    [3, "system"],
  ])("%j reads as %s", (value, expected) => {
    expect(themeSetting(value)).toBe(expected);
  });

  it("follow_system true counts as system whatever the theme says", () => {
    expect(recordTheme({ theme: "dark", follow_system: true })).toBe("system");
    expect(recordTheme({ theme: "dark", follow_system: false })).toBe("dark");
    expect(recordTheme({ theme: "light" })).toBe("light");
  });
});

describe("theme state", () => {
  it.each([
    ["Light ", false, "light"],
    ["dark", true, "dark"],
    [null, true, "light"],
    [null, false, "dark"],
  ])("stored %j with light preferred %s applies %s at start", (stored, prefersLight, expected) => {
    const { env, root } = environment(stored, prefersLight);
    const state = createThemeState(env);
    expect(state.resolved()).toBe(expected);
    expect(root.getAttribute("data-theme")).toBe(expected);
  });

  it("storage that throws reads as system", () => {
    const { env, root } = environment(null, true);
    env.storage = () => {
      throw new Error("denied");
    };
    const state = createThemeState(env);
    expect(state.setting()).toBe("system");
    expect(root.getAttribute("data-theme")).toBe("light");
    state.set("dark");
    expect(root.getAttribute("data-theme")).toBe("dark");
  });

  it("listens to the colour scheme only while subscribed, re-reading it for a new subscriber", () => {
    const { env, query, root } = environment("system", false);
    const state = createThemeState(env);
    expect(query.listeners.size).toBe(0);
    const seen: string[] = [];
    const stop = state.subscribe((change) => seen.push(change.resolved));
    expect(query.listeners.size).toBe(1);
    query.flip(true);
    expect(root.getAttribute("data-theme")).toBe("light");
    const stopOther = state.subscribe(() => {});
    stop();
    expect(query.listeners.size).toBe(1);
    stopOther();
    expect(query.listeners.size).toBe(0);
    // Changed while nobody listened: the next subscriber picks it up.
    (query.media as { matches: boolean }).matches = false;
    state.subscribe((change) => seen.push(`again ${change.resolved}`));
    expect(state.resolved()).toBe("dark");
    expect(root.getAttribute("data-theme")).toBe("dark");
    query.flip(true);
    expect(seen).toEqual(["light", "again light"]);
  });

  it("setting writes the key, applies at once, tells subscribers and saves; a failed save is ignored", async () => {
    const save = vi.fn(async () => {
      throw new Error("no host");
    });
    const { env, storage, root } = environment("dark", false, save);
    const state = createThemeState(env);
    const seen = vi.fn();
    state.subscribe(seen);
    state.set("light");
    expect(storage.get("vorn-theme")).toBe("light");
    expect(root.getAttribute("data-theme")).toBe("light");
    expect(seen).toHaveBeenCalledWith({ setting: "light", resolved: "light" });
    expect(save).toHaveBeenCalledWith("light");
    await Promise.resolve();
    expect(state.setting()).toBe("light");
  });

  it("adopting the record's value stores and applies it without saving back", () => {
    const { env, storage, root, save } = environment("dark", true);
    const state = createThemeState(env);
    const seen = vi.fn();
    state.subscribe(seen);
    state.adopt("system");
    expect(storage.get("vorn-theme")).toBe("system");
    expect(root.getAttribute("data-theme")).toBe("light");
    expect(seen).toHaveBeenCalledTimes(1);
    state.adopt("system");
    expect(seen).toHaveBeenCalledTimes(1);
    expect(save).not.toHaveBeenCalled();
  });
});

describe("theme and the settings record", () => {
  const record = (theme: SettingsRecord["theme"]) => ({ theme, locale: "system" }) as SettingsRecord;

  it("the record's theme is adopted when it arrives and whenever it changes", () => {
    const cache = new QueryClient();
    const { env, root, storage } = environment("dark", false);
    const state = createThemeState(env);
    const stop = watchThemeSetting(cache, state);
    cache.setQueryData(["settings"], record("light"));
    expect(root.getAttribute("data-theme")).toBe("light");
    expect(storage.get("vorn-theme")).toBe("light");
    cache.setQueryData(["settings"], { ...record("dark"), follow_system: true });
    expect(state.setting()).toBe("system");
    stop();
  });

  it("saving sends the patch and keeps the merged record", async () => {
    const calls: Array<{ cmd: string; args: unknown }> = [];
    window.__VORN_IPC__ = {
      invoke: async (cmd: string, args: unknown) => {
        calls.push({ cmd, args });
        return record("light");
      },
      transformCallback: () => 1,
      unregisterCallback: () => {},
      event: { unregisterListener: () => {} },
    };
    const cache = new QueryClient();
    await saveThemeTo(cache)("light");
    expect(calls).toEqual([{ cmd: "settings_set", args: { patch: { theme: "light" } } }]);
    expect(cache.getQueryData(["settings"])).toEqual(record("light"));
  });
});
