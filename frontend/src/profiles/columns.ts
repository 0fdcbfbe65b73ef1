// The profile table's columns: which optional ones show, their widths in rem, and
// which give way, lowest keep rank first, when the table is too narrow.

import { t } from "../i18n/translate";

export type ColumnId = "status" | "proxy" | "tags" | "notes" | "sync" | "last" | "created";

/** The optional columns in their order, with width (rem) and keep rank. */
export const OPTIONAL_COLUMNS: ReadonlyArray<{ id: ColumnId; width: number; keep: number }> = [
  { id: "status", width: 8.5, keep: 7 },
  { id: "proxy", width: 12, keep: 6 },
  { id: "tags", width: 10, keep: 5 },
  { id: "notes", width: 9, keep: 4 },
  { id: "sync", width: 9.5, keep: 3 },
  { id: "last", width: 7.5, keep: 2 },
  { id: "created", width: 7.5, keep: 1 },
];
export const DEFAULT_COLUMNS: readonly ColumnId[] = ["status", "proxy", "tags", "notes", "created"];

export const SELECT_REM = 2.75;
export const MENU_REM = 3.25;
export const NAME_MIN_REM = 10;
export const STATUS_ICON_REM = 2.75;

/** The run column's width for the current language's four labels. */
export function runColumnRem(labels = [t("run.start"), t("run.stop"), t("run.starting_title"), t("run.stopping_title")]): number {
  const longest = Math.max(...labels.map((label) => [...label].length));
  return Math.round((3.25 + 0.45 * longest) * 4) / 4;
}

export interface ColumnLayout {
  /** The optional columns shown, in order, with their widths. */
  columns: Array<{ id: ColumnId; width: number }>;
  /** Status shows as its icon only. */
  statusIcon: boolean;
  /** Chosen columns that gave way for lack of space. */
  noRoom: Set<ColumnId>;
  nameWidth: number;
  runWidth: number;
}

export interface LayoutInput {
  /** The table's width in rem. */
  width: number;
  /** The columns the user chose. */
  chosen: readonly ColumnId[];
  /** The workspace uses sync. */
  syncOffered: boolean;
  /** Columns with a value in some row; undefined while loading. */
  withValues?: ReadonlySet<ColumnId>;
  runWidth?: number;
}

const AUTO_HIDDEN: readonly ColumnId[] = ["tags", "notes", "last"];

/** The columns hidden without a value that some row has a value for. */
export function columnsWithValues(rows: ReadonlyArray<{ tags: readonly string[]; notes: string; lastLaunchedAt: string | null }>): Set<ColumnId> {
  const found = new Set<ColumnId>();
  for (const row of rows) {
    if (row.tags.length > 0) found.add("tags");
    if (row.notes.trim() !== "") found.add("notes");
    if (row.lastLaunchedAt !== null) found.add("last");
    if (found.size === AUTO_HIDDEN.length) break;
  }
  return found;
}

export function layoutColumns({ width, chosen, syncOffered, withValues, runWidth = runColumnRem() }: LayoutInput): ColumnLayout {
  const kept = OPTIONAL_COLUMNS.filter(({ id }) =>
    chosen.includes(id)
    && (id !== "sync" || syncOffered)
    && (withValues === undefined || !AUTO_HIDDEN.includes(id) || withValues.has(id)));
  const noRoom = new Set<ColumnId>();
  let statusIcon = false;
  const widthOf = (column: (typeof kept)[number]) => (column.id === "status" && statusIcon ? STATUS_ICON_REM : column.width);
  const needed = () => SELECT_REM + NAME_MIN_REM + runWidth + MENU_REM + kept.reduce((sum, column) => sum + widthOf(column), 0);
  while (kept.length > 0 && needed() > width) {
    const lowest = kept.reduce((a, b) => (b.keep < a.keep ? b : a));
    if (lowest.id === "status" && !statusIcon) {
      statusIcon = true;
      continue;
    }
    kept.splice(kept.indexOf(lowest), 1);
    noRoom.add(lowest.id);
  }
  const rest = width - needed();
  const notes = kept.find(({ id }) => id === "notes");
  let nameWidth = NAME_MIN_REM + Math.max(0, rest);
  const columns = kept.map((column) => ({ id: column.id, width: widthOf(column) }));
  if (notes) {
    nameWidth = Math.min(Math.min(24, 18 + Math.max(0, width - 80)), 10 + Math.max(0, rest));
    const others = SELECT_REM + runWidth + MENU_REM + columns.filter(({ id }) => id !== "notes").reduce((s, c) => s + c.width, 0);
    columns.find(({ id }) => id === "notes")!.width = Math.max(notes.width, width - others - nameWidth);
  }
  return { columns, statusIcon, noRoom, nameWidth, runWidth };
}
