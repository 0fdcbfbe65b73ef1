// What the profile list keeps in the page's local storage; a storage that cannot be
// read or written is treated as empty.

import { DEFAULT_COLUMNS, OPTIONAL_COLUMNS, type ColumnId } from "./columns";
import { DEFAULT_SORT, SORT_KEYS, type Sort } from "./rows";

export const COLUMNS_KEY = "vorn-profiles-columns";
export const SORT_KEY = "vorn-profiles-sort";
export const LAST_DETAILS_KEY = "vorn-profiles-last-details";
export const DETAILS_WIDTH_KEY = "profiles.details";

export function read(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function store(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A full or blocked storage only loses the preference.
  }
}

function parsed(key: string): unknown {
  const raw = read(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

export function readColumns(): ColumnId[] {
  const value = parsed(COLUMNS_KEY);
  if (!Array.isArray(value)) return [...DEFAULT_COLUMNS];
  const known = new Set<string>(OPTIONAL_COLUMNS.map(({ id }) => id));
  return OPTIONAL_COLUMNS.map(({ id }) => id).filter((id) => known.has(id) && value.includes(id));
}

export function readSort(): Sort {
  const value = parsed(SORT_KEY) as Partial<Sort> | undefined;
  if (value && typeof value === "object" && SORT_KEYS.includes(value.key as Sort["key"]) && (value.dir === "asc" || value.dir === "desc")) {
    return { key: value.key as Sort["key"], dir: value.dir };
  }
  return DEFAULT_SORT;
}

export const readLastDetails = (): string | null => read(LAST_DETAILS_KEY);
