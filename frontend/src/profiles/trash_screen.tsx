// The Trash screen: the profiles moved to the trash, soonest automatic deletion first,
// with search, restore, permanent deletion one by one or of the selection, and
// emptying the whole trash.

import {
  memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore,
  type KeyboardEvent,
} from "react";
import { formatAgeCompact, formatDate } from "../i18n/format";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { ConfirmDialog } from "../kit/confirm_dialog";
import { EmptyValue } from "../kit/empty_value";
import { Menu } from "../kit/menu";
import { SelectionBar, type SelectionAction } from "../kit/selection_bar";
import { EmptyState, ListState } from "../kit/states";
import { useToast } from "../kit/toast_center";
import { useCommand } from "../shell/command_registry";
import { navigate } from "../shell/routes";
import { SHORTCUTS } from "../shell/shortcuts";
import { createBusyFlag, exclusive } from "./bulk_actions";
import "./profiles.css";
import { useRowWindow } from "./row_window";
import { commandRows, useNow } from "./screen";
import { OsIcon, SelectAllHeader } from "./table";
import "./trash.css";
import { emptyTrash, purgeRows, restoreRows, type TrashContext } from "./trash_actions";
import { useTrashListing } from "./trash_list";
import { confirmName, purgeText, searchTrash, sortTrash, type TrashRow } from "./trash_rows";

const SKELETON_ROWS = 4;
/** The time columns are aged against a clock moved every minute. */
export const TRASH_CLOCK_MS = 60_000;

const COLUMNS = ["name", "folder", "deleted", "purges"] as const;
const EMPTY_ROWS: TrashRow[] = [];
const EMPTY_SET: ReadonlySet<string> = new Set();

interface RowProps {
  row: TrashRow;
  now: number;
  focused: boolean;
  selected: boolean;
  pending: boolean;
  menuOpen: boolean;
  /** Why the row's actions do nothing now. */
  blocked: string | undefined;
  onSelect: (id: string) => void;
  onFocusRow: (id: string) => void;
  onRestore: (row: TrashRow) => void;
  onMenu: (row: TrashRow, anchor: HTMLElement, fromKeyboard: boolean) => void;
}

const TrashTableRow = memo(function TrashTableRow({ row, now, focused, selected, pending, menuOpen, blocked, onSelect, onFocusRow, onRestore, onMenu }: RowProps) {
  const purgeDate = formatDate(row.purgeAt);
  return (
    <tr role="row" data-id={row.id} tabIndex={focused ? 0 : -1} aria-selected={selected} aria-busy={pending || undefined}
      data-menu-open={menuOpen || undefined} onFocus={(event) => event.target === event.currentTarget && onFocusRow(row.id)}
      onClick={() => onFocusRow(row.id)}>
      <td role="gridcell" className="col-select">
        <input type="checkbox" tabIndex={-1} checked={selected} aria-label={t("trash.select_row", { name: row.name })}
          onChange={() => onSelect(row.id)} />
      </td>
      <td role="gridcell" className="col-name"><span className="name-cell">
        <OsIcon platform={row.platform} />
        <span className="truncate">{row.name}</span>
      </span></td>
      <td role="gridcell" className="col-folder">{row.group !== "" ? <span className="truncate">{row.group}</span> : <EmptyValue />}</td>
      <td role="gridcell" className="col-deleted" title={formatDate(row.deletedAt) || undefined}>{formatAgeCompact(row.deletedAt, now)}</td>
      <td role="gridcell" className="col-purges" title={purgeDate ? t("trash.purge.title", { date: purgeDate }) : undefined}>
        {purgeText(row.purgeAt, now)}
      </td>
      <td role="gridcell" className="col-run">
        <Button tabIndex={-1} aria-label={t("trash.restore_label", { name: row.name })} busy={pending} disabledReason={blocked}
          onClick={() => onRestore(row)}>{t("trash.restore")}</Button>
      </td>
      <td role="gridcell" className="col-menu">
        <button type="button" tabIndex={-1} className="btn btn-icon" aria-label={t("trash.more", { name: row.name })} aria-haspopup="menu"
          aria-expanded={menuOpen} onClick={(event) => onMenu(row, event.currentTarget, event.detail === 0)}>⋯</button>
      </td>
    </tr>
  );
});

/** What the confirmation deletes: rows by id, or the whole trash. */
type Asked = { kind: "rows"; ids: string[]; error?: string } | { kind: "empty"; error?: string };

export function TrashScreen() {
  const { context, connected, query, listing, daemon } = useTrashListing();
  const toast = useToast();
  const now = useNow(TRASH_CLOCK_MS);
  const loaded = listing?.rows ?? EMPTY_ROWS;
  const [search, setSearch] = useState("");
  const sorted = useMemo(() => sortTrash(loaded), [loaded]);
  const listed = useMemo(() => searchTrash(sorted, search), [sorted, search]);
  const [selected, setSelected] = useState<ReadonlySet<string>>(EMPTY_SET);
  const [pending, setPending] = useState<ReadonlySet<string>>(EMPTY_SET);
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ id: string; anchor: HTMLElement; fromKeyboard: boolean } | null>(null);
  const [asked, setAsked] = useState<Asked | null>(null);
  const [progress, setProgress] = useState<{ kind: "restore" | "purge"; done: number; total: number } | null>(null);
  const [deleting, setDeleting] = useState(false);
  const cancel = useRef<AbortController>();
  const searchRef = useRef<HTMLInputElement>(null);
  const [busy] = useState(createBusyFlag);
  const busyHeld = useSyncExternalStore(busy.subscribe, busy.held);

  const trash = useRef<TrashContext>();
  trash.current = { ...context, toast };
  const offline = connected ? undefined : t("trash.reason.offline");
  const blocked = offline ?? (busyHeld ? t("bulk.busy") : undefined);
  const byId = useMemo(() => new Map(loaded.map((row) => [row.id, row])), [loaded]);
  const rowsOf = useCallback((ids: Iterable<string>) => [...ids].flatMap((id) => byId.get(id) ?? []), [byId]);
  const selectedRows = useMemo(() => listed.filter((row) => selected.has(row.id)), [listed, selected]);

  // The selection keeps only loaded rows, after each completed read.
  useEffect(() => {
    if (!listing) return;
    setSelected((current) => {
      const kept = [...current].filter((id) => byId.has(id));
      return kept.length === current.size ? current : new Set(kept);
    });
  }, [listing, byId]);

  // Reset on every scope change.
  const lastScope = useRef(context.scope);
  useEffect(() => {
    if (lastScope.current === context.scope) return;
    lastScope.current = context.scope;
    setSearch("");
    setSelected(EMPTY_SET);
    setMenu(null);
    setAsked(null);
    cancel.current?.abort();
  }, [context.scope]);

  const toggle = useCallback((id: string) => setSelected((current) => {
    const next = new Set(current);
    if (!next.delete(id)) next.add(id);
    return next;
  }), []);

  const restore = useCallback((rows: readonly TrashRow[]) => {
    if (rows.length === 0) return;
    void exclusive({ busy, toast }, async () => {
      const ids = rows.map((row) => row.id);
      setPending(new Set(ids));
      const several = rows.length > 1;
      const controller = new AbortController();
      if (several) {
        cancel.current = controller;
        setProgress({ kind: "restore", done: 0, total: rows.length });
      }
      try {
        await restoreRows(trash.current!, rows, several
          ? { signal: controller.signal, onProgress: (done, total) => setProgress({ kind: "restore", done, total }) }
          : {});
      } finally {
        if (several) cancel.current = undefined;
        setProgress(null);
        setPending(EMPTY_SET);
        setSelected(EMPTY_SET);
      }
    });
  }, [busy, toast]);
  const onRestore = useCallback((row: TrashRow) => restore([row]), [restore]);

  const askDelete = (rows: readonly TrashRow[]) => {
    if (rows.length === 0) return;
    if (blocked) toast(blocked, "error");
    else setAsked({ kind: "rows", ids: rows.map((row) => row.id) });
  };
  const confirm = (current: Asked) => void exclusive({ busy, toast }, async () => {
    setDeleting(true);
    try {
      if (current.kind === "empty") {
        const outcome = await emptyTrash(trash.current!);
        if (!outcome) return;
        if (outcome.error !== undefined) setAsked({ kind: "empty", error: outcome.error });
        else setAsked(null);
        return;
      }
      const rows = rowsOf(current.ids);
      const controller = new AbortController();
      if (rows.length > 1) {
        cancel.current = controller;
        setProgress({ kind: "purge", done: 0, total: rows.length });
      }
      const outcome = await purgeRows(trash.current!, rows, rows.length > 1
        ? { signal: controller.signal, onProgress: (done, total) => setProgress({ kind: "purge", done, total }) }
        : {});
      cancel.current = undefined;
      setProgress(null);
      if (!outcome) return;
      const gone = new Set(outcome.deleted);
      setSelected((was) => new Set([...was].filter((id) => !gone.has(id))));
      setAsked(outcome.remaining.length > 0 ? { kind: "rows", ids: outcome.remaining, error: outcome.error } : null);
    } finally {
      setDeleting(false);
    }
  });

  // The row whose menu is open, else the focused row.
  const target = (): TrashRow | undefined => {
    const active = document.activeElement as HTMLElement | null;
    const id = menu?.id ?? active?.closest("tr[data-id]")?.getAttribute("data-id");
    return id ? byId.get(id) : undefined;
  };
  const hasItems = (listing?.total ?? 0) > 0;
  useCommand({
    id: "trash.delete", label: t("trash.delete"), shortcut: SHORTCUTS.delete,
    run: () => {
      askDelete(commandRows(target(), selectedRows, true));
    },
  });
  useCommand({
    id: "trash.select_all", label: t("trash.select_all"), shortcut: SHORTCUTS.selectAll, enabled: () => listed.length > 0,
    run: () => setSelected(new Set(listed.map((row) => row.id))),
  });
  useCommand({
    id: "trash.search", label: t("trash.search.label"), shortcut: SHORTCUTS.search, enabled: () => hasItems,
    run: () => searchRef.current?.focus(),
  });

  const { scroller, onScroll, scroll, setScroll, rowHeight, from, to, reveal } = useRowWindow(listed.length);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el) setScroll((s) => (s.height === el.clientHeight ? s : { ...s, height: el.clientHeight }));
  }, [scroller, setScroll, listing]);
  const shownRows = listed.slice(from, to);
  const tabbable = focusedId !== null && shownRows.some((row) => row.id === focusedId) ? focusedId : shownRows[0]?.id;

  // A next page: for a search, or once the last drawn row is within a screen of the end.
  const screenRows = Math.ceil(scroll.height / rowHeight);
  const wantMore = listing?.more === true && (search.trim() !== "" || listed.length - to <= screenRows);
  const { fetchNextPage, isFetchingNextPage, isFetching } = query;
  useEffect(() => {
    if (wantMore && !isFetching && !query.isError) void fetchNextPage();
  }, [wantMore, isFetching, query.isError, fetchNextPage]);

  const focusRow = (next: TrashRow) => {
    setFocusedId(next.id);
    reveal(next.id, listed.indexOf(next));
  };
  const onGridKey = (event: KeyboardEvent<HTMLTableSectionElement>) => {
    const tr = (event.target as HTMLElement);
    if (!tr.matches("tr[data-id]")) return;
    const index = listed.findIndex((row) => row.id === tr.getAttribute("data-id"));
    const row = listed[index];
    if (!row) return;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const next = listed[Math.max(0, Math.min(listed.length - 1, index + (event.key === "ArrowDown" ? 1 : -1)))];
      if (next) focusRow(next);
    } else if (event.key === " ") {
      event.preventDefault();
      toggle(row.id);
    } else if (event.key === "Enter") {
      event.preventDefault();
      if (blocked) toast(blocked, "error");
      else if (!pending.has(row.id)) restore([row]);
    }
  };

  const onMenu = useCallback((row: TrashRow, anchor: HTMLElement, fromKeyboard: boolean) =>
    setMenu((open) => (open?.id === row.id ? null : { id: row.id, anchor, fromKeyboard })), []);
  const menuRow = menu ? byId.get(menu.id) : undefined;
  const allSelected = listed.length > 0 && listed.every((row) => selected.has(row.id));
  const failing = query.isError && !listing;
  const phase = daemon?.state.state;
  const barActions: SelectionAction[] = [
    { id: "trash.bulk.restore", label: t("trash.restore"), disabledReason: blocked, onSelect: () => restore(selectedRows) },
    { id: "trash.bulk.delete", label: t("trash.delete"), danger: true, disabledReason: blocked, onSelect: () => askDelete(selectedRows) },
  ];

  const dialog = () => {
    if (!asked) return null;
    const empty = asked.kind === "empty";
    const rows = empty ? sorted : rowsOf(asked.ids);
    const count = empty ? listing?.total ?? rows.length : rows.length;
    const names = empty && rows.length < count ? [] : rows.map((row) => row.name);
    const body = count === 1 && names.length === 1
      ? t("trash.confirm.body_single", { name: confirmName(names[0]!) })
      : t("trash.confirm.body_multi");
    const counting = progress?.kind === "purge" ? progress : undefined;
    return (
      <ConfirmDialog open title={t("trash.confirm.title", { count })} body={body} items={names}
        actionLabel={empty ? t("trash.confirm.empty.action") : t("trash.confirm.action")} busy={deleting}
        busyLabel={empty ? t("trash.confirm.empty.busy") : counting ? t("bulk.progress.delete", counting) : t("confirm.delete.busy")}
        blockedReason={offline} error={asked.error} onConfirm={() => confirm(asked)}
        onStop={counting ? () => cancel.current?.abort() : undefined} onCancel={() => setAsked(null)} />
    );
  };

  return (
    <section className="page profiles-page trash-page">
      <h1 className="page-title fs-20 fw-semibold">{t("trash.title")}</h1>
      <div className="toolbar" role="toolbar">
        <input ref={searchRef} type="search" className="input" placeholder={t("trash.search.placeholder")}
          aria-label={t("trash.search.label")} value={search} onChange={(event) => setSearch(event.target.value)} />
        {hasItems && !query.isError && (
          <Button variant="danger" disabledReason={blocked} onClick={() => setAsked({ kind: "empty" })}>{t("trash.empty_trash")}</Button>
        )}
      </div>
      {(selected.size > 0 || progress?.kind === "restore") && (
        <div className="bulk-bar">
          {selected.size > 0 && (
            <SelectionBar count={selected.size} label={t("trash.bulk.label")} onClear={() => setSelected(EMPTY_SET)} actions={barActions} />
          )}
          {progress?.kind === "restore" && (
            <div className="trash-progress">
              <span role="status">{t("bulk.progress.restore", progress)}</span>
              <Button variant="ghost" onClick={() => cancel.current?.abort()}>{t("dialog.cancel")}</Button>
            </div>
          )}
        </div>
      )}
      <div className="profile-table-scroll" ref={scroller} onScroll={onScroll}>
        <ListState what="trash" hasData={listing !== undefined} loading={query.isPending && query.fetchStatus !== "idle"}
          error={failing ? query.error : undefined} onRetry={() => void query.refetch()} daemon={phase} skeletonRows={SKELETON_ROWS}>
          {listed.length === 0 && listing ? (
            search.trim() !== "" ? (
              listing.more ? null : (
                <EmptyState kind="filtered" title={t("trash.empty.filtered_title")} body={t("trash.empty.filtered_body")}
                  onClearFilters={() => setSearch("")} overList />
              )
            ) : (
              <EmptyState title={t("trash.empty.title")} body={t("trash.empty.body", { count: listing.retentionDays })} overList>
                <Button variant="secondary" onClick={() => navigate("profiles")}>{t("trash.empty.go_to_profiles")}</Button>
              </EmptyState>
            )
          ) : (
            <table className="profile-table trash-table" role="grid" aria-label={t("trash.table.label")} aria-multiselectable="true">
              <thead>
                <tr role="row">
                  <SelectAllHeader label={t("trash.select_all")} all={allSelected} some={selected.size > 0}
                    onToggle={() => setSelected(allSelected ? EMPTY_SET : new Set(listed.map((row) => row.id)))} />
                  {COLUMNS.map((id) => <th key={id} role="columnheader" scope="col" className={`col-${id}`}>{t(`trash.col.${id}`)}</th>)}
                  {["col-run", "col-menu"].map((name) => (
                    <th key={name} role="columnheader" scope="col" className={name}><span className="sr-only">{t("trash.col.actions")}</span></th>
                  ))}
                </tr>
              </thead>
              <tbody onKeyDown={onGridKey}>
                {from > 0 && <tr aria-hidden="true" className="spacer" style={{ height: from * rowHeight }} />}
                {shownRows.map((row) => (
                  <TrashTableRow key={row.id} row={row} now={now} focused={row.id === tabbable} selected={selected.has(row.id)}
                    pending={pending.has(row.id)} menuOpen={menu?.id === row.id} blocked={blocked} onSelect={toggle}
                    onFocusRow={setFocusedId} onRestore={onRestore} onMenu={onMenu} />
                ))}
                {to < listed.length && <tr aria-hidden="true" className="spacer" style={{ height: (listed.length - to) * rowHeight }} />}
              </tbody>
            </table>
          )}
        </ListState>
        {!listing && query.isPending && query.fetchStatus !== "idle" && <span className="sr-only" role="status">{t("trash.loading")}</span>}
      </div>
      {menu && menuRow && (
        <Menu open anchor={menu.anchor} fromKeyboard={menu.fromKeyboard} label={t("trash.more", { name: menuRow.name })}
          items={[
            { id: "trash.row.restore", label: t("trash.restore"), disabledReason: blocked, onSelect: () => restore([menuRow]) },
            { id: "trash.row.delete", label: t("trash.delete"), danger: true, disabledReason: blocked, onSelect: () => askDelete([menuRow]) },
          ]} onClose={() => setMenu(null)} />
      )}
      {dialog()}
      {listing && loaded.length < listing.total && (
        <footer className="profiles-footer muted" aria-live="polite">
          <span>{t("trash.loaded", { loaded: loaded.length, total: listing.total })}</span>
          {listing.more && (
            <Button variant="link" busy={isFetchingNextPage} disabledReason={offline} onClick={() => void fetchNextPage()}>
              {t("trash.load_more")}
            </Button>
          )}
        </footer>
      )}
    </section>
  );
}
