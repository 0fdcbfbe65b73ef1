// Pages are addressed by the fragment of the page's address ("#/profiles"), so the
// host never reloads the page to navigate. The route is state of the application
// root, followed on every fragment change.

import { useSyncExternalStore } from "react";
import { routeOf } from "./error_ring";

export const PAGES = [
  "profiles", "sync", "team", "proxies", "extensions", "engine", "automation", "settings", "trash",
] as const;
export type Page = (typeof PAGES)[number];
export const DEFAULT_PAGE = "profiles" satisfies Page;

export const SETTINGS_SECTIONS = ["account", "appearance", "privacy", "data", "engine", "about"] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];

const isPage = (text: string | undefined): text is Page => (PAGES as readonly string[]).includes(text ?? "");

export interface Route {
  /** The page shown: "engine" is shown as settings. */
  page: Exclude<Page, "engine">;
  params: URLSearchParams;
  /** The settings section the address names, when it names a known one. */
  section: SettingsSection | undefined;
}

const pathOf = (hash: string) => hash.replace(/^#\/?/, "").split("?")[0];
const queryOf = (hash: string) => {
  const at = hash.indexOf("?");
  return new URLSearchParams(at < 0 ? "" : hash.slice(at + 1));
};

function sectionOf(hash: string): SettingsSection | undefined {
  const [first, second] = pathOf(hash).split("/");
  const named = first === "engine" ? "engine" : first === "settings" ? second || queryOf(hash).get("section") : undefined;
  return (SETTINGS_SECTIONS as readonly string[]).includes(named ?? "") ? (named as SettingsSection) : undefined;
}

/** The route of a fragment: an unknown or empty page is the default one. */
export function parseRoute(hash: string): Route {
  const named = routeOf(hash);
  const page = isPage(named) ? named : DEFAULT_PAGE;
  return {
    page: page === "engine" ? "settings" : page,
    params: queryOf(hash),
    section: page === "settings" || page === "engine" ? sectionOf(hash) : undefined,
  };
}

/** "#/" + page (engine lives in settings), then "?" and the form-encoded parameters. */
export function pageAddress(page: Page, params?: URLSearchParams | Record<string, string>): string {
  const base = page === "engine" ? "#/settings/engine" : `#/${page}`;
  const query = new URLSearchParams(params).toString();
  return query ? `${base}?${query}` : base;
}

/** The old address of the engine page, "#engine" or "#/engine". */
export const isLegacyEngine = (hash: string): boolean => routeOf(hash) === "engine";

type RouteWindow = Pick<Window, "location" | "history" | "addEventListener" | "removeEventListener">;

export interface Router {
  current(): Route;
  subscribe(listener: () => void): () => void;
  navigate(page: Page): void;
  /** Replaces the current history entry: no navigation, no new entry. */
  setParams(params: URLSearchParams | Record<string, string>): void;
}

export function createRouter(view: RouteWindow = window): Router {
  const listeners = new Set<() => void>();
  // A legacy engine address gives way to its own one in place, on load and on every
  // change of the fragment.
  const mend = () => {
    if (isLegacyEngine(view.location.hash)) view.history.replaceState(view.history.state, "", pageAddress("engine"));
  };
  let hash = "";
  let route = parseRoute("");
  const read = () => {
    mend();
    if (view.location.hash === hash) return false;
    hash = view.location.hash;
    route = parseRoute(hash);
    return true;
  };
  const changed = () => {
    if (read()) for (const listener of [...listeners]) listener();
  };
  read();
  return {
    current: () => route,
    subscribe(listener) {
      if (listeners.size === 0) view.addEventListener("hashchange", changed);
      listeners.add(listener);
      read();
      return () => {
        listeners.delete(listener);
        if (listeners.size === 0) view.removeEventListener("hashchange", changed);
      };
    },
    navigate(page) {
      const address = pageAddress(page);
      if (view.location.hash !== address) view.location.hash = address;
    },
    setParams(params) {
      view.history.replaceState(view.history.state, "", pageAddress(route.page, params));
      changed();
    },
  };
}

let pageRouter: Router | undefined;
const router = () => (pageRouter ??= createRouter());

export function useRoute(): Route {
  const r = router();
  return useSyncExternalStore(r.subscribe, r.current);
}

export const navigate = (page: Page): void => router().navigate(page);
export const setRouteParams = (params: URLSearchParams | Record<string, string>): void => router().setParams(params);
