// The trash listing as the Trash screen reads it: the pages merged by id, the order
// by automatic deletion, the search, and the texts of its time columns.

import { collator, formatTimeLeft, type Moment } from "../i18n/format";
import { t } from "../i18n/translate";
import type { TrashPage } from "../shell/daemon_paths";

/** The days a trashed profile is kept when the daemon does not say. */
export const DEFAULT_RETENTION_DAYS = 30;
export const TRASH_PAGE_LIMIT = 1000;
export const CONFIRM_NAME_MAX = 48;

export interface TrashRow {
  id: string;
  name: string;
  platform: "windows" | "linux" | "unknown";
  /** The folder's name, or empty. */
  group: string;
  deletedAt: string | null;
  purgeAt: string | null;
  fromCloud: boolean;
}

export interface TrashListing {
  rows: TrashRow[];
  /** The larger of the daemon's total and the rows merged. */
  total: number;
  retentionDays: number;
  /** A next page may be read, at the offset of the rows merged. */
  more: boolean;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const time = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

export function trashRow(item: Record<string, unknown>): TrashRow {
  const platform = item.platform === "windows" || item.platform === "linux" ? item.platform : "unknown";
  return {
    id: text(item.id),
    name: text(item.name),
    platform,
    group: text(item.group),
    deletedAt: time(item.deleted_at),
    purgeAt: time(item.purge_at),
    fromCloud: item.from_cloud === true,
  };
}

/** The pages in the order read, each id kept at its first occurrence; the total and
 *  the retention days are the last page's. */
export function mergeTrashPages(pages: readonly TrashPage[]): TrashListing {
  const seen = new Set<string>();
  const rows: TrashRow[] = [];
  let added = 0;
  for (const page of pages) {
    added = 0;
    for (const item of page.items ?? []) {
      const row = trashRow(item);
      if (row.id === "" || seen.has(row.id)) continue;
      seen.add(row.id);
      rows.push(row);
      added += 1;
    }
  }
  const last = pages.at(-1);
  const total = typeof last?.total === "number" ? last.total : rows.length;
  const days = last?.trash_retention_days;
  return {
    rows,
    total: Math.max(total, rows.length),
    retentionDays: typeof days === "number" && Number.isFinite(days) ? days : DEFAULT_RETENTION_DAYS,
    // A page of ids already held would be asked for again at the same offset, without end.
    more: last !== undefined && (last.items?.length ?? 0) > 0 && added > 0 && rows.length < total,
  };
}

const millis = (moment: string | null): number => (moment === null ? NaN : Date.parse(moment));

/** Soonest automatic deletion first, a missing time last; ties by name, digit runs
 *  by value. */
export function sortTrash(rows: readonly TrashRow[]): TrashRow[] {
  const byName = collator({ sensitivity: "base", numeric: true });
  const key = (row: TrashRow) => {
    const ms = millis(row.purgeAt);
    return Number.isFinite(ms) ? ms : Infinity;
  };
  return [...rows].sort((a, b) => {
    const [x, y] = [key(a), key(b)];
    return (x === y ? 0 : x < y ? -1 : 1) || byName.compare(a.name, b.name);
  });
}

/** The rows whose name or folder holds the search, case ignored. */
export function searchTrash(rows: readonly TrashRow[], search: string): TrashRow[] {
  const wanted = search.trim().toLowerCase();
  if (wanted === "") return [...rows];
  return rows.filter((row) => row.name.toLowerCase().includes(wanted) || row.group.toLowerCase().includes(wanted));
}

/** The "Auto-delete in" text: the time left, "Soon" once due, a dash when unknown. */
export function purgeText(purgeAt: Moment, now: number): string {
  const ms = purgeAt === null || purgeAt === undefined || purgeAt === "" ? NaN : new Date(purgeAt).getTime();
  if (!Number.isFinite(ms)) return t("trash.purge.unknown");
  if (ms <= now) return t("trash.purge.due");
  return formatTimeLeft(ms, now);
}

/** A name for one sentence: past 48 characters, the first 47 and "…". */
export function confirmName(name: string): string {
  const chars = [...name];
  return chars.length > CONFIRM_NAME_MAX ? `${chars.slice(0, CONFIRM_NAME_MAX - 1).join("")}…` : name;
}
