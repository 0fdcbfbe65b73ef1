// Looking up a text: the plural form, the English fallback, the placeholders.

import { catalogOf, currentLocale, englishCatalog } from "./locale";

export type Params = Readonly<Record<string, unknown>>;

const pluralRules = new Map<string, Intl.PluralRules>();

function rulesOf(tag: string): Intl.PluralRules {
  let rules = pluralRules.get(tag);
  if (!rules) {
    try {
      rules = new Intl.PluralRules(tag);
    } catch {
      rules = new Intl.PluralRules("en");
    }
    pluralRules.set(tag, rules);
  }
  return rules;
}

/** The plural category of `count` in `tag`; Portuguese reads 0 as "other". */
export function pluralCategory(tag: string, count: number): Intl.LDMLPluralRule {
  if (count === 0 && tag.startsWith("pt")) return "other";
  return rulesOf(tag).select(count);
}

function lookup(tag: string, key: string): string | undefined {
  const own = catalogOf(tag);
  if (own && Object.hasOwn(own, key)) return own[key];
  return Object.hasOwn(englishCatalog, key) ? englishCatalog[key] : undefined;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

function fill(text: string, params: Params): string {
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.hasOwn(params, name) && params[name] !== undefined ? String(params[name]) : whole,
  );
}

type RecentTextHook = (key: string, text: string) => void;
let recentTextHook: RecentTextHook | undefined;

/** The text of `key` in the current locale, with `params` filled in; the key itself
 *  when no catalog has it. */
export function t(key: string, params: Params = {}): string {
  const tag = currentLocale();
  let text: string | undefined;
  if (typeof params.count === "number") {
    const base = `${key}.${pluralCategory(tag, params.count)}`;
    text = lookup(tag, base) ?? lookup(tag, `${key}.other`);
  }
  text ??= lookup(tag, key);
  const result = text === undefined ? key : fill(text, params);
  recentTextHook?.(key, result);
  return result;
}

const RECENT_TEXTS = 12;
const recentTexts: Array<[key: string, text: string]> = [];

/** Starts recording every non-empty translation in a ring of the last 12, so that a
 *  report about a shown message can name its key. */
export function recordRecentTexts(): void {
  recentTextHook = (key, text) => {
    if (text === "") return;
    recentTexts.push([key, text]);
    if (recentTexts.length > RECENT_TEXTS) recentTexts.shift();
  };
}

/** The key of the newest recorded translation that gave `text`. */
export function recentKeyOf(text: string): string | undefined {
  for (let i = recentTexts.length - 1; i >= 0; i -= 1) {
    if (recentTexts[i][1] === text) return recentTexts[i][0];
  }
  return undefined;
}
