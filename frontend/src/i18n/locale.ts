// The page's localisation state: the current locale, the loaded catalogs, the
// loaders of the other locales, the catalog version and the formatter cache.

import en from "./catalog/en";

export type Catalog = Readonly<Record<string, string>>;
export type CatalogLoader = () => Promise<{ default: Catalog }>;

const catalogs = new Map<string, Catalog>([["en", en]]);
const loaders = new Map<string, CatalogLoader>();
const loading = new Map<string, Promise<boolean>>();
const listeners = new Set<() => void>();
const formatters = new Map<string, unknown>();
let current = "en";
let version = 0;

/** Adds a locale whose catalog is the default export of the module `load` imports. */
export function registerLocale(tag: string, load: CatalogLoader): void {
  if (tag !== "en") loaders.set(tag, load);
}

// Each other locale is a module of its own, fetched on first use only.
for (const [path, load] of Object.entries(import.meta.glob<{ default: Catalog }>("./locales/*.ts"))) {
  registerLocale(path.slice("./locales/".length, -".ts".length), load);
}

/** "en" first, then the other locales in ascending order of their tags. */
export function availableLocales(): string[] {
  return ["en", ...[...loaders.keys()].sort()];
}

export const currentLocale = (): string => current;
export const catalogVersion = (): number => version;
export const catalogOf = (tag: string): Catalog | undefined => catalogs.get(tag);
export const englishCatalog: Catalog = en;

/** Calls `listener` after every switch; returns the unsubscribe function. */
export function onLocaleChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

/** True once the tag's catalog is loaded; false when it has no module or loading it
 *  failed. Each module is fetched once, and a failure may be tried again later. */
export function loadLocale(tag: string): Promise<boolean> {
  if (catalogs.has(tag)) return Promise.resolve(true);
  const load = loaders.get(tag);
  if (!load) return Promise.resolve(false);
  let pending = loading.get(tag);
  if (!pending) {
    pending = load().then(
      (module) => {
        catalogs.set(tag, module.default);
        return true;
      },
      () => false,
    );
    pending.finally(() => loading.delete(tag));
    loading.set(tag, pending);
  }
  return pending;
}

const RTL = new Set(["ar", "he", "fa", "ur", "ps", "yi"]);

export const primarySubtag = (tag: string): string => tag.split("-")[0].toLowerCase();

export function direction(tag: string): "rtl" | "ltr" {
  return RTL.has(primarySubtag(tag)) ? "rtl" : "ltr";
}

/** Makes `tag` current. The root's lang and dir are written only when they differ
 *  (a missing dir reads as "ltr"), so English at start-up leaves the start page's
 *  attributes alone. */
export function switchLocale(tag: string, root: HTMLElement = document.documentElement): void {
  if (root.getAttribute("lang") !== tag) root.setAttribute("lang", tag);
  const dir = direction(tag);
  if ((root.getAttribute("dir") ?? "ltr") !== dir) root.setAttribute("dir", dir);
  if (tag === current) return;
  current = tag;
  version += 1;
  formatters.clear();
  for (const listener of [...listeners]) listener();
}

/** A formatter of the current locale, built once per kind and options until the next
 *  switch. */
export function cachedFormatter<T>(kind: string, options: object, create: () => T): T {
  const key = `${kind}|${JSON.stringify(options)}`;
  let formatter = formatters.get(key) as T | undefined;
  if (formatter === undefined) {
    formatter = create();
    formatters.set(key, formatter);
  }
  return formatter;
}
