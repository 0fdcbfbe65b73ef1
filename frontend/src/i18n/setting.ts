// The `locale` setting: which locale it asks for, and keeping the page in step
// with it and, for "system", with the webview's languages.

import type { QueryClient } from "@tanstack/react-query";
import { isHost } from "../shell/host_bridge";
import { settingsKey, settingsQuery, type SettingsRecord } from "../shell/host_records";
import { availableLocales, currentLocale, loadLocale, primarySubtag, switchLocale } from "./locale";

const TAG = /^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})*$/;

/** "system", or the tag the setting names; anything else counts as "system". */
export function localeSetting(value: unknown): string {
  return typeof value === "string" && TAG.test(value) ? value : "system";
}

/** The locale to show: the setting when it is available, else the first preferred
 *  language that an available locale matches exactly or by its primary subtag. */
export function resolveLocale(setting: string, preferred: readonly string[], available: readonly string[]): string {
  if (setting !== "system" && available.includes(setting)) return setting;
  for (const language of preferred) {
    const wanted = language.toLowerCase();
    const found =
      available.find((tag) => tag.toLowerCase() === wanted) ??
      available.find((tag) => primarySubtag(tag) === primarySubtag(wanted));
    if (found) return found;
  }
  return "en";
}

/** Applies the setting each time it is given one; a run that a newer one superseded
 *  (or that `stop` ended) leaves the page as it is. */
export function createLocaleApplier(preferred: () => readonly string[] = () => navigator.languages) {
  let run = 0;
  let setting = "system";
  const apply = async () => {
    const mine = ++run;
    const tag = resolveLocale(setting, preferred(), availableLocales());
    if (tag === currentLocale()) return;
    const loaded = await loadLocale(tag);
    if (mine !== run) return;
    switchLocale(loaded ? tag : "en");
  };
  const onLanguageChange = () => {
    if (setting === "system") void apply();
  };
  // A page that is closing switches nothing any more.
  const onPageHide = () => void (run += 1);
  window.addEventListener("languagechange", onLanguageChange);
  window.addEventListener("pagehide", onPageHide);
  return {
    set(value: unknown): Promise<void> {
      setting = localeSetting(value);
      return apply();
    },
    stop() {
      run += 1;
      window.removeEventListener("languagechange", onLanguageChange);
      window.removeEventListener("pagehide", onPageHide);
    },
  };
}

/** Applies `locale` when the settings record first arrives and whenever it changes.
 *  Inside the host the record is fetched here, so the setting holds from the start. */
export function watchLocaleSetting(cache: QueryClient): () => void {
  const applier = createLocaleApplier();
  let applied = false;
  let seen: unknown;
  const take = () => {
    const record = cache.getQueryData<SettingsRecord>(settingsKey);
    if (!record || (applied && Object.is(record.locale, seen))) return;
    applied = true;
    seen = record.locale;
    void applier.set(record.locale);
  };
  const unsubscribe = cache.getQueryCache().subscribe((event) => {
    if (event.query.queryKey.length === 1 && event.query.queryKey[0] === settingsKey[0]) take();
  });
  take();
  if (isHost()) void cache.prefetchQuery(settingsQuery);
  return () => {
    unsubscribe();
    applier.stop();
  };
}
