// One row of the profile table and its cells; the row's controls stay out of the tab
// order, so that the grid is one stop and its keys move between rows and cells.

import { memo } from "react";
import { CountryLabel } from "../flags/flag";
import { formatAge, formatDate } from "../i18n/format";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import type { ColumnId, ColumnLayout } from "./columns";
import { tagChips, type ProfileRow } from "./rows";

const RUN_TEXT: Record<ProfileRow["status"], { text: string; label: string }> = {
  running: { text: "run.stop", label: "run.stop_label" },
  starting: { text: "run.starting_title", label: "run.starting_label" },
  stopping: { text: "run.stopping_title", label: "run.stopping_label" },
  stopped: { text: "run.start", label: "run.start_label" },
  error: { text: "run.start", label: "run.start_label" },
};

/** The start/stop button of a row: its text, accessible name and why it does nothing
 *  now (on its way, or a stopped row's start blocker). */
export function runControl(row: Pick<ProfileRow, "name" | "status">, blockedReason: string | undefined) {
  const run = RUN_TEXT[row.status];
  const onWay = row.status === "starting" || row.status === "stopping";
  const blocked = (row.status === "stopped" || row.status === "error") ? blockedReason : undefined;
  return {
    text: t(run.text),
    label: t(run.label, { name: row.name }),
    variant: row.status === "running" ? "secondary" as const : "primary" as const,
    disabledReason: blocked ?? (onWay ? t(run.text) : undefined),
  };
}

export function StatusCell({ row, iconOnly }: { row: ProfileRow; iconOnly: boolean }) {
  const title = row.status === "error"
    ? row.exitCode === undefined ? t("status.error_title_unknown") : t("status.error_title", { code: row.exitCode })
    : undefined;
  const text = t(`status.${row.status}`);
  return (
    <span className={`row-status row-status-${row.status}`} title={title ?? (iconOnly ? text : undefined)}>
      <span className="status-dot" aria-hidden="true" />
      <span className={iconOnly ? "sr-only" : undefined}>{text}</span>
    </span>
  );
}

function ProxyCell({ row }: { row: ProfileRow }) {
  if (row.proxyState === "none") return <span className="muted">{t("proxy.none")}</span>;
  if (row.proxyState === "missing") return <span className="text-error">{t("proxy.missing")}</span>;
  const dead = row.proxyState === "dead";
  return (
    <span className="proxy-cell">
      <CountryLabel
        code={row.proxy?.last_check?.country ?? null}
        text={row.proxyLabel}
        title={dead ? `${row.proxyLabel}. ${t("proxy.dead")}` : row.proxyLabel}
      />
      {dead && <span className="text-error" role="img" aria-label={t("proxy.dead")}>×</span>}
    </span>
  );
}

export function TagsCell({ tags }: { tags: readonly string[] }) {
  if (tags.length === 0) return <span className="sr-only">{t("tags.none")}</span>;
  const { shown, hidden } = tagChips(tags);
  return (
    <span className="tag-chips">
      {shown.map((tag) => <span key={tag} className="chip truncate">{tag}</span>)}
      {hidden.length > 0 && <span className="chip" title={hidden.join(", ")}>{t("tags.more_title", { count: hidden.length })}</span>}
    </span>
  );
}

function NotesCell({ row, onNote }: { row: ProfileRow; onNote: (row: ProfileRow, anchor: HTMLElement) => void }) {
  const note = row.notes.trim();
  if (row.permissions.edit !== true) return <span className="truncate" title={note || undefined}>{note}</span>;
  if (note === "") {
    return (
      <button type="button" tabIndex={-1} className="note-button muted" aria-label={t("notes.add_for", { name: row.name })}
        title={t("notes.add")} onClick={(event) => onNote(row, event.currentTarget)}>✎</button>
    );
  }
  return (
    <button type="button" tabIndex={-1} className="note-button truncate" title={t("notes.edit_title", { note })}
      onClick={(event) => onNote(row, event.currentTarget)}>{note}</button>
  );
}

export function TimeCell({ at, now }: { at: string | null; now: number }) {
  if (at === null) return <span className="muted">—</span>;
  return <span title={formatDate(at)}>{formatAge(at, now)}</span>;
}

/** The header's check box: all listed rows, or none; mixed while some are selected. */
export function SelectAllHeader({ label, all, some, onToggle }: { label: string; all: boolean; some: boolean; onToggle: () => void }) {
  return (
    <th role="columnheader" scope="col" className="col-select">
      <input type="checkbox" aria-label={label} checked={all} ref={(el) => void (el && (el.indeterminate = !all && some))}
        onChange={onToggle} />
    </th>
  );
}

/** The profile's operating system, named by its title. */
export function OsIcon({ platform }: { platform: ProfileRow["platform"] }) {
  const name = platform === "unknown" ? t("os.unknown") : t(`os.${platform}`);
  return <span className="os-icon" title={name} aria-label={name} role="img" />;
}

export interface RowProps {
  row: ProfileRow;
  now: number;
  columns: ColumnLayout;
  focused: boolean;
  selected: boolean;
  blockedReason: string | undefined;
  menuOpen: boolean;
  onToggle: (row: ProfileRow) => void;
  /** Toggles the row, or with `range` selects from the anchor to it. */
  onSelect: (id: string, range: boolean) => void;
  onFocusRow: (id: string) => void;
  onMenu: (row: ProfileRow, anchor: HTMLElement, fromKeyboard: boolean) => void;
  onDetails: (id: string) => void;
  onNote: (row: ProfileRow, anchor: HTMLElement) => void;
}

const menuButton = (row: HTMLElement) => row.querySelector<HTMLElement>(".col-menu button");

export const Row = memo(function Row(props: RowProps) {
  const { row, now, columns, focused, selected, blockedReason, menuOpen, onToggle, onSelect, onFocusRow, onMenu, onDetails, onNote } = props;
  const run = runControl(row, blockedReason);
  const cell = (id: ColumnId) => {
    switch (id) {
      case "status": return <StatusCell row={row} iconOnly={columns.statusIcon} />;
      case "proxy": return <ProxyCell row={row} />;
      case "tags": return <TagsCell tags={row.tags} />;
      case "notes": return <NotesCell row={row} onNote={onNote} />;
      case "last": return <TimeCell at={row.lastLaunchedAt} now={now} />;
      case "created": return <TimeCell at={row.createdAt} now={now} />;
      default: return null;
    }
  };
  return (
    <tr
      role="row"
      data-id={row.id}
      tabIndex={focused ? 0 : -1}
      aria-selected={selected}
      data-menu-open={menuOpen || undefined}
      onClick={(event) => {
        onFocusRow(row.id);
        // With Ctrl, Cmd or Shift a click on the row (not on one of its controls) is
        // a click on its check box.
        const modified = event.ctrlKey || event.metaKey || event.shiftKey;
        if (modified && !(event.target as HTMLElement).closest("button, input, a")) onSelect(row.id, event.shiftKey);
      }}
      onMouseDown={(event) => event.shiftKey && event.preventDefault()}
      onFocus={(event) => event.target === event.currentTarget && onFocusRow(row.id)}
      onContextMenu={(event) => {
        event.preventDefault();
        const button = menuButton(event.currentTarget);
        if (button) onMenu(row, button, false);
      }}
      onKeyDown={(event) => {
        if (!((event.key === "F10" && event.shiftKey) || event.key === "ContextMenu")) return;
        event.preventDefault();
        const button = menuButton(event.currentTarget);
        if (button) onMenu(row, button, true);
      }}
    >
      <td role="gridcell" className="col-select">
        <input type="checkbox" tabIndex={-1} checked={selected} aria-label={t("table.select_row", { name: row.name })}
          onChange={() => undefined} onClick={(event) => onSelect(row.id, event.shiftKey)} />
      </td>
      <td role="gridcell" className="col-name"><span className="name-cell">
        <OsIcon platform={row.platform} />
        <button type="button" tabIndex={-1} className="row-name truncate" title={t("table.open_details", { name: row.name })}
          onClick={() => onDetails(row.id)}>{row.name}</button>
        {row.pinned && <span className="pin-icon" title={t("table.pinned")} aria-label={t("table.pinned")} role="img" />}
      </span></td>
      {columns.columns.map(({ id }) => <td key={id} role="gridcell" className={`col-${id}`}>{cell(id)}</td>)}
      <td role="gridcell" className="col-run">
        <Button tabIndex={-1} variant={run.variant} aria-label={run.label} disabledReason={run.disabledReason} onClick={() => onToggle(row)}>
          {run.text}
        </Button>
      </td>
      <td role="gridcell" className="col-menu">
        <button type="button" tabIndex={-1} className="btn btn-icon" aria-label={t("table.more", { name: row.name })} aria-haspopup="menu"
          aria-expanded={menuOpen} onClick={(event) => onMenu(row, event.currentTarget, event.detail === 0)}>⋯</button>
      </td>
    </tr>
  );
});

/** The focusable controls of a row's cells, in order. */
export const rowControls = (row: HTMLElement): HTMLElement[] =>
  [...row.querySelectorAll<HTMLElement>("td input, td button")].filter((el) => !el.closest("[hidden]"));
