// Numbers, sizes, times, region and language names and sorting in the current
// locale, with the platform's formatters.

import { cachedFormatter, currentLocale, onLocaleChange } from "./locale";
import { t } from "./translate";

export type Moment = string | number | Date | null | undefined;

const locale = () => currentLocale();

export const numberFormat = (options: Intl.NumberFormatOptions = {}) =>
  cachedFormatter("number", options, () => new Intl.NumberFormat(locale(), options));
export const dateFormat = (options: Intl.DateTimeFormatOptions = {}) =>
  cachedFormatter("date", options, () => new Intl.DateTimeFormat(locale(), options));
export const relativeTimeFormat = (options: Intl.RelativeTimeFormatOptions = {}) =>
  cachedFormatter("relative", options, () => new Intl.RelativeTimeFormat(locale(), options));
export const collator = (options: Intl.CollatorOptions = {}) =>
  cachedFormatter("collator", options, () => new Intl.Collator(locale(), options));

export function formatNumber(value: number, fractionDigits = 0): string {
  return numberFormat({ minimumFractionDigits: fractionDigits, maximumFractionDigits: fractionDigits }).format(value);
}

function millisOf(moment: Moment): number | undefined {
  if (moment === null || moment === undefined || moment === "") return undefined;
  const ms = moment instanceof Date ? moment.getTime() : typeof moment === "number" ? moment : Date.parse(moment);
  return Number.isFinite(ms) ? ms : undefined;
}

// Locales whose narrow past form carries a minus sign ("-1 min") read better in the
// short style; the test is made once per locale.
const minusInNarrow = new Map<string, boolean>();

function relativeStyle(): "narrow" | "short" {
  const tag = locale();
  let minus = minusInNarrow.get(tag);
  if (minus === undefined) {
    minus = /[-\u2212]/.test(relativeTimeFormat({ style: "narrow" }).format(-1, "minute"));
    minusInNarrow.set(tag, minus);
  }
  return minus ? "short" : "narrow";
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

function age(ms: number, now: number, olderThanMonth: (date: Date) => string): string {
  const elapsed = now - ms;
  if (elapsed < MINUTE) return relativeTimeFormat({ numeric: "auto", style: "narrow" }).format(0, "second");
  const style = relativeStyle();
  if (elapsed < HOUR) return relativeTimeFormat({ style }).format(-Math.floor(elapsed / MINUTE), "minute");
  if (elapsed < DAY) return relativeTimeFormat({ style }).format(-Math.floor(elapsed / HOUR), "hour");
  const days = Math.floor(elapsed / DAY);
  // One day is always a count, never a word such as "yesterday".
  if (days === 1) return relativeTimeFormat({ numeric: "always", style }).format(-1, "day");
  if (days <= 30) return relativeTimeFormat({ numeric: "auto", style }).format(-days, "day");
  return olderThanMonth(new Date(ms));
}

/** How long ago a moment was: "never" when it is missing or unreadable; past a month,
 *  the month and day (with the year when it is not this year's). */
export function formatAge(moment: Moment, now = Date.now()): string {
  const ms = millisOf(moment);
  if (ms === undefined) return t("time.never");
  return age(ms, now, (date) =>
    date.getFullYear() === new Date(now).getFullYear()
      ? dateFormat({ month: "short", day: "numeric" }).format(date)
      : dateFormat({ month: "short", day: "numeric", year: "numeric" }).format(date),
  );
}

/** The compact column form of an age: "—" when missing, a medium date past a month. */
export function formatAgeCompact(moment: Moment, now = Date.now()): string {
  const ms = millisOf(moment);
  if (ms === undefined) return "—";
  return age(ms, now, (date) => formatDate(date));
}

/** How long until a moment to come (an expiry), rounded so it never reads as sooner
 *  than it is under a day. */
export function formatTimeLeft(moment: Moment, now = Date.now()): string {
  const ms = millisOf(moment);
  if (ms === undefined) return "—";
  const left = ms - now;
  const format = relativeTimeFormat({ style: relativeStyle() });
  if (left >= DAY) return format.format(Math.floor(left / DAY), "day");
  if (left >= HOUR) return format.format(Math.ceil(left / HOUR), "hour");
  return format.format(Math.max(1, Math.ceil(left / MINUTE)), "minute");
}

export function formatDate(moment: Moment): string {
  const ms = millisOf(moment);
  return ms === undefined ? "" : dateFormat({ dateStyle: "medium" }).format(ms);
}

const TIMESTAMP_CACHE = 4096;
const timestamps = new Map<string, string>();
onLocaleChange(() => timestamps.clear());

/** A medium date with a short time; empty when missing or unreadable. */
export function formatTimestamp(moment: Moment): string {
  const input = moment instanceof Date ? moment.toISOString() : String(moment);
  let text = timestamps.get(input);
  if (text === undefined) {
    const ms = millisOf(moment);
    text = ms === undefined ? "" : dateFormat({ dateStyle: "medium", timeStyle: "short" }).format(ms);
    if (timestamps.size >= TIMESTAMP_CACHE) timestamps.clear();
    timestamps.set(input, text);
  }
  return text;
}

const UNITS = ["unit.byte", "unit.kilobyte", "unit.megabyte", "unit.gigabyte", "unit.terabyte"] as const;

function scaled(bytes: number, largest: number): { value: number; unit: number } {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < largest) {
    value /= 1024;
    unit += 1;
  }
  return { value, unit };
}

/** A size in bytes up to terabytes, one decimal below 10 of a unit above bytes. */
export function formatSize(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "—";
  const { value, unit } = scaled(bytes, UNITS.length - 1);
  return `${formatNumber(value, unit > 0 && value < 10 ? 1 : 0)} ${t(UNITS[unit])}`;
}

/** The shorter size form: up to megabytes, one decimal only for megabytes below 10. */
export function formatSizeShort(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "";
  const { value, unit } = scaled(bytes, 2);
  return `${formatNumber(value, unit === 2 && value < 10 ? 1 : 0)} ${t(UNITS[unit])}`;
}

/** A country's name for a two-letter region code; any other code as it is. */
export function regionName(code: string): string {
  if (!/^[A-Za-z]{2}$/.test(code)) return code;
  const region = code.toUpperCase();
  try {
    return (
      cachedFormatter("region", {}, () => new Intl.DisplayNames(locale(), { type: "region" })).of(region) ?? region
    );
  } catch {
    return region;
  }
}

/** A language's name in that language, first letter upper-cased by its own rules;
 *  the tag when the platform cannot name it. */
export function languageName(tag: string): string {
  try {
    const names = cachedFormatter(
      "language",
      { tag },
      () => new Intl.DisplayNames([tag], { type: "language", fallback: "none" }),
    );
    const name = names.of(tag);
    if (!name) return tag;
    const [first = "", ...rest] = name;
    return first.toLocaleUpperCase(tag) + rest.join("");
  } catch {
    return tag;
  }
}

/** Orders by name ignoring case and accents, then by identifier. */
export function compareByName(a: { name: string; id: string }, b: { name: string; id: string }): number {
  return collator({ sensitivity: "base" }).compare(a.name, b.name) || collator().compare(a.id, b.id);
}
