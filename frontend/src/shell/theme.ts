// The page's theme: the setting, mirrored in page storage so that the start page can
// draw its first frame in it, the theme it resolves to, and who is told of changes.

import type { QueryClient } from "@tanstack/react-query";
import { invoke, isHost } from "./host_bridge";
import { settingsKey, settingsQuery, type SettingsRecord, type Theme } from "./host_records";

export const THEME_KEY = "vorn-theme";
export const LIGHT_QUERY = "(prefers-color-scheme: light)";

export type ResolvedTheme = "dark" | "light";

/** "dark" or "light" after trimming and lower-casing; anything else is "system". */
export function themeSetting(value: unknown): Theme {
  const text = typeof value === "string" ? value.trim().toLowerCase() : "";
  return text === "dark" || text === "light" ? text : "system";
}

/** The setting a settings record holds; `follow_system` true means "system". */
export function recordTheme(record: Partial<SettingsRecord> & { follow_system?: unknown }): Theme {
  return record.follow_system === true ? "system" : themeSetting(record.theme);
}

export function resolveTheme(setting: Theme, prefersLight: boolean): ResolvedTheme {
  if (setting === "system") return prefersLight ? "light" : "dark";
  return setting;
}

export interface ThemeChange {
  setting: Theme;
  resolved: ResolvedTheme;
}

export interface ThemeEnvironment {
  storage: () => Storage;
  matchMedia: (query: string) => MediaQueryList;
  root: HTMLElement;
  /** Saves the setting into the settings record; a failure is ignored. */
  save: (theme: Theme) => Promise<unknown>;
}

export interface ThemeState {
  setting(): Theme;
  resolved(): ResolvedTheme;
  /** The user's choice: stored, applied, announced and saved. */
  set(theme: Theme): void;
  /** The settings record's value: stored and applied, not saved back. */
  adopt(theme: Theme): void;
  subscribe(listener: (change: ThemeChange) => void): () => void;
}

export function createThemeState(env: ThemeEnvironment): ThemeState {
  const readStorage = (): unknown => {
    try {
      return env.storage().getItem(THEME_KEY);
    } catch {
      return null;
    }
  };
  const writeStorage = (theme: Theme) => {
    try {
      env.storage().setItem(THEME_KEY, theme);
    } catch {
      // Without storage the next start falls back to the colour scheme.
    }
  };
  const readMedia = (): MediaQueryList | null => {
    try {
      return env.matchMedia(LIGHT_QUERY);
    } catch {
      return null;
    }
  };

  let setting = themeSetting(readStorage());
  let media = readMedia();
  let prefersLight = media?.matches ?? false;
  let resolved = resolveTheme(setting, prefersLight);
  const listeners = new Set<(change: ThemeChange) => void>();

  const apply = () => {
    const next = resolveTheme(setting, prefersLight);
    const changed = next !== resolved;
    resolved = next;
    if (env.root.getAttribute("data-theme") !== next) env.root.setAttribute("data-theme", next);
    return changed;
  };
  const announce = () => {
    const change = { setting, resolved };
    for (const listener of [...listeners]) listener(change);
  };
  const onMediaChange = (event: MediaQueryListEvent) => {
    prefersLight = event.matches;
    if (apply()) announce();
  };
  const take = (theme: Theme) => {
    const previous = { setting, resolved };
    setting = theme;
    writeStorage(theme);
    apply();
    return previous.setting !== setting || previous.resolved !== resolved;
  };

  apply();
  return {
    setting: () => setting,
    resolved: () => resolved,
    set(theme) {
      take(theme);
      announce();
      void env.save(theme).catch(() => {});
    },
    adopt(theme) {
      if (take(theme)) announce();
    },
    subscribe(listener) {
      if (listeners.size === 0) {
        media = readMedia();
        prefersLight = media?.matches ?? prefersLight;
        if (apply()) announce();
        media?.addEventListener("change", onMediaChange);
      }
      listeners.add(listener);
      return () => {
        if (!listeners.delete(listener) || listeners.size > 0) return;
        media?.removeEventListener("change", onMediaChange);
      };
    },
  };
}

/** Saves through `settings_set` and keeps the merged record in the cache. */
export function saveThemeTo(cache: QueryClient) {
  return async (theme: Theme) => {
    const record = await invoke<SettingsRecord>("settings_set", { patch: { theme } });
    cache.setQueryData(settingsKey, record);
  };
}

/** Follows the settings record's `theme` whenever the record arrives or changes. */
export function watchThemeSetting(cache: QueryClient, state: ThemeState): () => void {
  const take = () => {
    const record = cache.getQueryData<SettingsRecord>(settingsKey);
    if (record) state.adopt(recordTheme(record));
  };
  const unsubscribe = cache.getQueryCache().subscribe((event) => {
    if (event.type === "updated" && event.query.queryKey.length === 1 && event.query.queryKey[0] === settingsKey[0]) {
      take();
    }
  });
  take();
  if (isHost()) void cache.prefetchQuery(settingsQuery);
  return unsubscribe;
}

let pageTheme: ThemeState | undefined;

/** The page's one theme state, created at start-up. */
export function startTheme(cache: QueryClient): ThemeState {
  pageTheme = createThemeState({
    storage: () => window.localStorage,
    matchMedia: (query) => window.matchMedia(query),
    root: document.documentElement,
    save: saveThemeTo(cache),
  });
  watchThemeSetting(cache, pageTheme);
  return pageTheme;
}

export function theme(): ThemeState {
  if (!pageTheme) throw new Error("the theme state is not started");
  return pageTheme;
}
