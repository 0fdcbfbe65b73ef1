// The Proxies screen: the saved proxies with the outcome of their last check, checks
// of one, a selection or all of them, new exit IPs, adding, editing, duplicating and
// deleting proxies, and the details panel.

import { useQuery } from "@tanstack/react-query";
import {
  useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type UIEvent,
} from "react";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { ConfirmDialog } from "../kit/confirm_dialog";
import { Menu, type MenuItem } from "../kit/menu";
import { Select } from "../kit/select";
import { SelectionBar } from "../kit/selection_bar";
import { EmptyState, ListState } from "../kit/states";
import { useToast } from "../kit/toast_center";
import { rowWindow, WINDOW_ABOVE } from "../profiles/row_window";
import { useWindowAtLeast } from "../profiles/screen";
import { read, store } from "../profiles/stored";
import { InventoryReadError } from "../shell/api_error";
import { blockingStates } from "../shell/blocking_states";
import { useCommand } from "../shell/command_registry";
import type { ProxyInventoryItem, ProxyRecord } from "../shell/daemon_paths";
import { errorText } from "../shell/error_texts";
import { showErrorToast } from "../shell/error_toast";
import { profilesInventoryQuery, proxiesInventoryKey, proxiesInventoryQuery } from "../shell/inventory";
import { useScreenInventory } from "../shell/inventory_root";
import { SHORTCUTS } from "../shell/shortcuts";
import {
  applySaved, deletedText, deleteProxies, deleteProxy, duplicateProxy, fetchRecord, requestNewIp, ScopeChanged,
  type ProxyActionContext,
} from "./actions";
import { useCheckRuns } from "./check_runs";
import { proxyLabel, STATUS_CLOCK_MS, type ProxyStatus, type ProxyType } from "./describe";
import { ProxyDetails } from "./details";
import { ProxyEntryDialog } from "./entry_dialog";
import "./proxies.css";
import { columnClass, ProxyRow, visibleColumns } from "./table";
import {
  filterChoices, filtersActive, keptSelection, NO_FILTERS, offersChangeIp, statusChoiceText, typeChoiceText, usedByCounts,
  viewRows, type ProxyFilters,
} from "./view";

const SKELETON_ROWS = 6;
const ROW_HEIGHT = 41;
export const DETAILS_AUTO_OPEN_PX = 1680;
export const LAST_DETAILS_KEY = "vorn-proxies-last-details";
const EMPTY_SET: ReadonlySet<string> = new Set();
const EMPTY_ROWS: ProxyInventoryItem[] = [];

// Closing the details on a wide window keeps them from opening by themselves again
// until the user opens a proxy.
let detailsDismissed = false;
/** For tests: a fresh page's state. */
export const forgetProxyDetailsDismissal = () => void (detailsDismissed = false);

/** The time checks are aged against, moved on every 30 s. */
function useStatusClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), STATUS_CLOCK_MS);
    return () => window.clearInterval(timer);
  }, []);
  return now;
}

type Entry = { mode: "create" } | { mode: "edit"; id: string; record?: ProxyRecord };

interface Confirm {
  ids: string[];
  busy: boolean;
  error?: string;
  progress?: { done: number; total: number };
  abort?: AbortController;
}

type MenuAt = { id: string; anchor: HTMLElement | null; point?: { x: number; y: number }; fromKeyboard: boolean };

export function ProxiesScreen() {
  const { context: inventory, daemon } = useScreenInventory();
  const { cache, client, scope } = inventory;
  const toast = useToast();
  const proxies = useQuery(proxiesInventoryQuery(inventory, true));
  const profiles = useQuery(profilesInventoryQuery(inventory));
  const now = useStatusClock();
  const connected = daemon?.state.state === "connected";
  const offline = connected ? undefined : t("proxies.reason.offline");
  const all = proxies.data ?? EMPTY_ROWS;
  const loaded = proxies.data !== undefined;

  const [filters, setFilters] = useState<ProxyFilters>(NO_FILTERS);
  const [descending, setDescending] = useState(false);
  const [selected, setSelected] = useState<ReadonlySet<string>>(EMPTY_SET);
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const [entry, setEntry] = useState<Entry | null>(null);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [detailsId, setDetailsId] = useState<string | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const pointAnchor = useRef<HTMLSpanElement>(null);

  const rows = useMemo(() => viewRows(all, filters, now, descending), [all, filters, now, descending]);
  const choices = useMemo(() => filterChoices(all, filters, now), [all, filters, now]);
  const usedBy = useMemo(() => (profiles.data ? usedByCounts(profiles.data.items) : undefined), [profiles.data]);
  const byId = useMemo(() => new Map(all.map((row) => [row.id, row])), [all]);
  const selectedRows = useMemo(() => rows.filter((row) => selected.has(row.id)), [rows, selected]);

  const contextRef = useRef<ProxyActionContext>(inventory);
  contextRef.current = { cache, client, scope };
  const actionContext = useCallback(() => contextRef.current, []);
  const labelOf = useCallback((id: string) => {
    const row = contextRef.current.cache.getQueryData<ProxyInventoryItem[]>(proxiesInventoryKey(contextRef.current.scope))?.find((r) => r.id === id);
    return row ? proxyLabel(row) : id;
  }, []);
  const checks = useCheckRuns(actionContext, labelOf, toast);

  // The selection keeps only proxies that still exist.
  useEffect(() => {
    setSelected((current) => {
      if (current.size === 0) return current;
      const kept = keptSelection(current, all);
      return kept.length === current.size ? current : new Set(kept);
    });
  }, [all]);

  // Another workspace or session starts afresh.
  const lastScope = useRef(scope);
  useEffect(() => {
    if (lastScope.current === scope) return;
    lastScope.current = scope;
    checks.cancel();
    checks.dismiss();
    setFilters(NO_FILTERS);
    setSelected(EMPTY_SET);
    setMenu(null);
    setEntry(null);
    setConfirm(null);
    setDetailsId(null);
  }, [scope, checks]);

  // A read that fails while the daemon runs is a blocking state of this screen.
  const readError = proxies.isError ? proxies.error : null;
  const refused = readError instanceof InventoryReadError && readError.restricted;
  const blockCode = connected && readError ? (refused ? "inventory.restricted" : "inventory.unavailable") : null;
  useEffect(() => (blockCode ? blockingStates.register(blockCode, "proxies") : undefined), [blockCode]);

  // Details: opened by the user, or by themselves on a wide window.
  const openDetails = useCallback((id: string) => {
    detailsDismissed = false;
    setDetailsId(id);
    store(LAST_DETAILS_KEY, id);
  }, []);
  const closeDetails = useCallback(() => {
    if (innerWidth >= DETAILS_AUTO_OPEN_PX) detailsDismissed = true;
    setDetailsId((id) => {
      if (id !== null) requestAnimationFrame(() => scroller.current?.querySelector<HTMLElement>(`tr[data-id="${CSS.escape(id)}"]`)?.focus());
      return null;
    });
  }, []);
  const wide = useWindowAtLeast(DETAILS_AUTO_OPEN_PX);
  useEffect(() => {
    if (!wide || detailsId !== null || detailsDismissed || !loaded || rows.length === 0 || selected.size > 0) return;
    const last = read(LAST_DETAILS_KEY);
    const chosen = rows.find((row) => row.id === last) ?? rows[0]!;
    setDetailsId(chosen.id);
    store(LAST_DETAILS_KEY, chosen.id);
  }, [wide, detailsId, loaded, rows, selected]);
  useEffect(() => {
    if (detailsId !== null && loaded && !byId.has(detailsId)) setDetailsId(null);
  }, [detailsId, loaded, byId]);

  // Table width, for the columns that fit, and the window of rows drawn.
  const [tableRem, setTableRem] = useState(100);
  const [scroll, setScroll] = useState({ top: 0, height: 800 });
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => {
      const rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
      // Without a layout (a hidden page) every column stays.
      if (el.clientWidth > 0) setTableRem(el.clientWidth / rem);
      setScroll((s) => ({ ...s, height: el.clientHeight }));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [loaded]);
  const onScroll = (event: UIEvent<HTMLDivElement>) =>
    setScroll({ top: event.currentTarget.scrollTop, height: event.currentTarget.clientHeight });
  const columns = useMemo(() => visibleColumns(tableRem, all), [tableRem, all]);
  const { from, to } = rowWindow(rows.length, scroll.top, scroll.height, ROW_HEIGHT);
  const shown = rows.slice(from, to);
  const tabbable = focusedId !== null && shown.some((row) => row.id === focusedId) ? focusedId : shown[0]?.id;

  const toggleSelected = useCallback((id: string) => setSelected((current) => {
    const next = new Set(current);
    if (!next.delete(id)) next.add(id);
    return next;
  }), []);
  const onMenu = useCallback((id: string, at: HTMLElement | { x: number; y: number }, fromKeyboard: boolean) =>
    setMenu((open) => (open?.id === id ? null : at instanceof HTMLElement
      ? { id, anchor: at, fromKeyboard }
      : { id, anchor: null, point: at, fromKeyboard })), []);

  // Actions.
  const startEdit = useRef(0);
  const edit = (id: string) => {
    const token = ++startEdit.current;
    setEntry({ mode: "edit", id });
    fetchRecord(contextRef.current, id).then(
      (record) => token === startEdit.current && setEntry({ mode: "edit", id, record }),
      (error) => {
        if (token !== startEdit.current) return;
        setEntry(null);
        if (!(error instanceof ScopeChanged)) toast(errorText(new InventoryReadError(error)), "error");
      },
    );
  };
  const duplicate = (id: string) => {
    duplicateProxy(contextRef.current, id, all.map(proxyLabel)).then(
      (text) => toast(text, "ok"),
      (error) => !(error instanceof ScopeChanged) && showErrorToast(toast, error),
    );
  };
  const changeIp = (id: string) => {
    requestNewIp(contextRef.current, id).then(() => {
      toast(t("proxies.toast.change_ip", { name: labelOf(id) }), "ok");
      checks.single(id);
    }, (error) => !(error instanceof ScopeChanged) && showErrorToast(toast, error));
  };
  const askDelete = (ids: readonly string[]) => ids.length > 0 && setConfirm({ ids: [...ids], busy: false });
  const runDelete = async () => {
    if (!confirm || confirm.busy) return;
    const targets = confirm.ids.map((id) => byId.get(id)).filter((row): row is ProxyInventoryItem => row !== undefined);
    const abort = new AbortController();
    setConfirm({ ...confirm, busy: true, error: undefined, abort });
    let outcome;
    try {
      outcome = targets.length === 1
        ? await deleteProxy(contextRef.current, targets[0]!)
        : await deleteProxies(contextRef.current, targets, {
          signal: abort.signal,
          onProgress: (done, total) => setConfirm((c) => (c ? { ...c, progress: { done, total } } : c)),
        });
    } catch (error) {
      if (error instanceof ScopeChanged) return;
      outcome = { deleted: [], failed: targets.map((row) => row.id), messages: [errorText(error)] };
    }
    if (outcome.deleted.length > 0) {
      toast(deletedText(outcome.deleted.length), "ok");
      const gone = new Set(outcome.deleted);
      setSelected((current) => new Set([...current].filter((id) => !gone.has(id))));
    }
    setConfirm(outcome.failed.length > 0 ? { ids: outcome.failed, busy: false, error: outcome.messages.join(" ") } : null);
  };

  const checkAllReason = offline ?? (rows.length === 0 ? t("proxies.reason.none") : undefined);
  const checkAll = () => checks.run(rows.map((row) => row.id), true);

  // Commands: the selected rows in view order, else the focused row.
  const targets = (): ProxyInventoryItem[] => {
    if (selectedRows.length > 0) return selectedRows;
    const active = document.activeElement as HTMLElement | null;
    const id = active?.closest("tr[data-id]")?.getAttribute("data-id") ?? (active?.closest(".proxy-details") ? detailsId : null);
    const row = id ? byId.get(id) : undefined;
    return row ? [row] : [];
  };
  useCommand({ id: "proxies.edit", label: t("proxies.dialog.edit"), shortcut: SHORTCUTS.edit,
    enabled: () => connected && targets().length === 1, run: () => edit(targets()[0]!.id) });
  useCommand({ id: "proxies.duplicate", label: t("proxies.cmd.duplicate"), shortcut: SHORTCUTS.duplicate,
    enabled: () => connected && targets().length === 1, run: () => duplicate(targets()[0]!.id) });
  useCommand({ id: "proxies.delete", label: t("proxies.confirm.action"), shortcut: SHORTCUTS.delete,
    enabled: () => connected && targets().length > 0, run: () => askDelete(targets().map((row) => row.id)) });
  useCommand({ id: "proxies.select_all", label: t("proxies.select_all"), shortcut: SHORTCUTS.selectAll,
    enabled: () => rows.length > 0, run: () => setSelected(new Set(rows.map((row) => row.id))) });
  useCommand({ id: "proxies.search", label: t("proxies.search.label"), shortcut: SHORTCUTS.search, run: () => searchRef.current?.focus() });

  const menuRow = menu ? byId.get(menu.id) : undefined;
  const menuItems = (row: ProxyInventoryItem): MenuItem[] => [
    { id: "proxies.row.check", label: t("proxies.menu.check"), disabledReason: offline ?? (checks.checking.has(row.id) ? t("proxies.status.checking") : undefined),
      onSelect: () => checks.single(row.id) },
    ...(offersChangeIp(row) ? [{ id: "proxies.row.change_ip", label: t("proxies.menu.change_ip"), disabledReason: offline, onSelect: () => changeIp(row.id) }] : []),
    { id: "proxies.row.edit", label: t("menu.edit"), separatorBefore: true, disabledReason: offline, onSelect: () => edit(row.id) },
    { id: "proxies.row.duplicate", label: t("menu.duplicate"), disabledReason: offline, onSelect: () => duplicate(row.id) },
    { id: "proxies.row.delete", label: t("proxies.menu.delete"), danger: true, separatorBefore: true, disabledReason: offline,
      onSelect: () => askDelete([row.id]) },
  ];

  const focusRow = (id: string) => {
    setFocusedId(id);
    const index = rows.findIndex((row) => row.id === id);
    const el = scroller.current;
    if (el && rows.length > WINDOW_ABOVE) {
      const top = index * ROW_HEIGHT;
      if (top < el.scrollTop || top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = Math.max(0, top - el.clientHeight / 2);
    }
    const focus = () => {
      const tr = scroller.current?.querySelector<HTMLElement>(`tr[data-id="${CSS.escape(id)}"]`);
      tr?.focus();
      return tr !== null && tr !== undefined;
    };
    if (!focus()) requestAnimationFrame(focus);
  };
  const onRowKey = (event: KeyboardEvent<HTMLTableSectionElement>) => {
    const tr = (event.target as HTMLElement).closest<HTMLElement>("tr[data-id]");
    if (!tr || event.target !== tr) return;
    const id = tr.getAttribute("data-id")!;
    const index = rows.findIndex((row) => row.id === id);
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      const next = rows[Math.max(0, Math.min(rows.length - 1, index + (event.key === "ArrowDown" ? 1 : -1)))];
      if (next) focusRow(next.id);
    } else if (event.key === " ") toggleSelected(id);
    else if (event.key === "Enter") openDetails(id);
    else if (event.key === "Escape" && detailsId !== null) closeDetails();
    else if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
      onMenu(id, tr.querySelector<HTMLElement>(".col-menu button")!, true);
    } else return;
    event.preventDefault();
  };

  const clearFilters = () => setFilters(NO_FILTERS);
  const addButton = (
    <Button variant="primary" disabledReason={offline} onClick={() => setEntry({ mode: "create" })}>{t("proxies.add")}</Button>
  );
  const allSelected = rows.length > 0 && rows.every((row) => selected.has(row.id));
  const detailsRow = detailsId !== null ? byId.get(detailsId) : undefined;
  const confirmRows = confirm ? confirm.ids.map((id) => byId.get(id)).filter((row): row is ProxyInventoryItem => row !== undefined) : [];
  const loading = proxies.isPending && proxies.fetchStatus !== "idle";

  return (
    <section className="page proxies-page">
      <div className="proxy-main">
        <header className="proxies-header">
          <h1 className="page-title fs-20 fw-semibold">{t("proxies.title")}</h1>
          {loaded && filtersActive(filters) && (
            <span className="muted tnum">{t("proxies.count_of", { count: rows.length, total: all.length })}</span>
          )}
          <span className="proxies-header-actions">
            <Button variant="secondary" disabled={!loaded || checks.progress !== null} disabledReason={checkAllReason} onClick={checkAll}>
              {checks.progress ? t("proxies.check_all.progress", { ...checks.progress }) : t("proxies.check_all")}
            </Button>
            {checks.progress && <Button variant="ghost" onClick={checks.cancel}>{t("dialog.cancel")}</Button>}
            {addButton}
          </span>
        </header>
        {all.length > 0 && (
          <div className="proxy-filters" role="search">
            <input ref={searchRef} type="search" className="input" placeholder={t("proxies.search.placeholder")}
              aria-label={t("proxies.search.label")} value={filters.query}
              onChange={(event) => setFilters((f) => ({ ...f, query: event.target.value }))} />
            <Select label={t("proxies.filter.status")} value={filters.status}
              options={choices.status.map(({ value, count }) => ({ value, label: statusChoiceText(value), detail: String(count) }))}
              onChange={(value) => setFilters((f) => ({ ...f, status: value as "all" | ProxyStatus }))} />
            <Select label={t("proxies.filter.type")} value={filters.type}
              options={choices.type.map(({ value, count }) => ({ value, label: typeChoiceText(value), detail: String(count) }))}
              onChange={(value) => setFilters((f) => ({ ...f, type: value as "all" | ProxyType }))} />
          </div>
        )}
        {selected.size > 0 && (
          <SelectionBar count={selected.size} label={t("proxies.bulk.label")} onClear={() => setSelected(EMPTY_SET)} actions={[
            { id: "proxies.bulk.check", label: t("proxies.bulk.check"), disabledReason: offline ?? (checks.progress ? t("proxies.status.checking") : undefined),
              onSelect: () => checks.run(selectedRows.map((row) => row.id), true) },
            { id: "proxies.bulk.delete", label: t("proxies.menu.delete"), danger: true, disabledReason: offline,
              onSelect: () => askDelete(selectedRows.map((row) => row.id)) },
          ]} />
        )}
        {checks.banner && (
          <div className={`banner ${checks.banner.showFailed || checks.banner.lines.length > 1 ? "banner-warn" : "banner-ok"} proxy-check-banner`} role="status">
            <div className="proxy-check-lines">{checks.banner.lines.map((line) => <p key={line}>{line}</p>)}</div>
            {checks.banner.showFailed && (
              <Button variant="ghost" onClick={() => {
                setFilters({ ...NO_FILTERS, status: "failing" });
                checks.dismiss();
              }}>{t("proxies.check.show_failed")}</Button>
            )}
            <Button variant="ghost" onClick={checks.dismiss}>{t("proxies.check.dismiss")}</Button>
          </div>
        )}
        <div className="proxy-table-scroll" ref={scroller} onScroll={onScroll}>
          <ListState what="proxies" hasData={loaded} loading={loading} error={proxies.error} daemon={daemon?.state.state}
            reason={refused ? t("inventory.restricted") : undefined}
            onRetry={() => void proxies.refetch()} skeletonRows={SKELETON_ROWS}>
            {rows.length === 0 ? (
              filtersActive(filters) ? (
                <EmptyState kind="filtered" title={t("proxies.empty.filtered_title")} body={t("proxies.empty.filtered_body")} onClearFilters={clearFilters} />
              ) : (
                <EmptyState title={t("proxies.empty.title")} body={t("proxies.empty.body")}>{addButton}</EmptyState>
              )
            ) : (
              <table className="proxy-table" aria-label={t("proxies.table.label")} aria-multiselectable="true">
                <thead>
                  <tr>
                    <th scope="col" className="col-select">
                      <input type="checkbox" aria-label={t("proxies.select_all")} checked={allSelected}
                        ref={(el) => void (el && (el.indeterminate = !allSelected && selected.size > 0))}
                        onChange={() => setSelected(allSelected ? EMPTY_SET : new Set(rows.map((row) => row.id)))} />
                    </th>
                    <th scope="col" className="col-name" aria-sort={descending ? "descending" : "ascending"}>
                      <button type="button" className="th-sort" onClick={() => setDescending((d) => !d)}>{t("proxies.col.name")}</button>
                    </th>
                    {columns.map((id) => <th key={id} scope="col" className={columnClass(id)}>{t(`proxies.col.${id}`)}</th>)}
                    <th scope="col" className="col-menu"><span className="sr-only">{t("table.col.more")}</span></th>
                  </tr>
                </thead>
                <tbody onKeyDown={onRowKey}>
                  {from > 0 && <tr aria-hidden="true" className="spacer" style={{ height: from * ROW_HEIGHT }} />}
                  {shown.map((row) => (
                    <ProxyRow key={row.id} row={row} now={now} columns={columns} checking={checks.checking.has(row.id)}
                      selected={selected.has(row.id)} focused={row.id === tabbable} usedBy={usedBy?.get(row.id)}
                      menuOpen={menu?.id === row.id} onSelect={toggleSelected} onFocusRow={setFocusedId} onDetails={openDetails}
                      onMenu={onMenu} />
                  ))}
                  {to < rows.length && <tr aria-hidden="true" className="spacer" style={{ height: (rows.length - to) * ROW_HEIGHT }} />}
                </tbody>
              </table>
            )}
          </ListState>
          {loading && <span className="sr-only" role="status">{t("proxies.loading")}</span>}
        </div>
      </div>
      {detailsRow && (
        <ProxyDetails row={detailsRow} context={contextRef.current} now={now} checking={checks.checking.has(detailsRow.id)}
          profiles={profiles.data?.items} connected={connected} onCheck={() => checks.single(detailsRow.id)}
          onEdit={() => edit(detailsRow.id)} onDelete={() => askDelete([detailsRow.id])} onClose={closeDetails} />
      )}
      <span ref={pointAnchor} className="proxy-point" aria-hidden="true"
        style={menu?.point ? { left: menu.point.x, top: menu.point.y } : undefined} />
      {menu && menuRow && (
        <Menu open anchor={menu.anchor ?? pointAnchor.current} fromKeyboard={menu.fromKeyboard}
          label={t("proxies.more", { name: proxyLabel(menuRow) })} items={menuItems(menuRow)} onClose={() => setMenu(null)} />
      )}
      <ProxyEntryDialog
        open={entry !== null}
        mode={entry?.mode ?? "create"}
        record={entry?.mode === "edit" ? entry.record : undefined}
        onClose={() => {
          startEdit.current += 1;
          setEntry(null);
        }}
        onCreated={(created, staysOpen) => {
          for (const record of created) applySaved(contextRef.current, record, false);
          if (created.length === 0) return;
          if (!staysOpen) toast(created.length === 1 ? t("proxies.toast.created", { name: proxyLabel(created[0]!) })
            : t("proxies.toast.created_n", { count: created.length }), "ok");
          checks.run(created.map((record) => record.id), false);
        }}
        onUpdated={(record) => {
          applySaved(contextRef.current, record, true);
          toast(t("proxies.toast.updated", { name: proxyLabel(record) }), "ok");
        }}
      />
      {confirm && (
        <DeleteConfirm confirm={confirm} rows={confirmRows} usedBy={usedBy} onCancel={() => setConfirm(null)}
          onStop={() => confirm.abort?.abort()} onConfirm={() => void runDelete()} />
      )}
    </section>
  );
}

function DeleteConfirm({ confirm, rows, usedBy, onCancel, onStop, onConfirm }: {
  confirm: Confirm; rows: readonly ProxyInventoryItem[]; usedBy: ReadonlyMap<string, number> | undefined;
  onCancel: () => void; onStop: () => void; onConfirm: () => void;
}) {
  const one = rows.length === 1 ? rows[0] : undefined;
  const secret = rows.some((row) => typeof row.password_ref === "string" && row.password_ref !== "");
  let body: string;
  if (one) {
    const users = usedBy?.get(one.id) ?? 0;
    body = t(secret ? "proxies.confirm.body_secret" : "proxies.confirm.body");
    if (users > 0) body += ` ${t("proxies.confirm.in_use", { count: users })}`;
  } else body = t(secret ? "proxies.confirm.body_n_secret" : "proxies.confirm.body_n");
  return (
    <ConfirmDialog
      open
      title={one ? t("proxies.confirm.title", { name: proxyLabel(one) }) : t("proxies.confirm.title_n", { count: rows.length })}
      body={body}
      items={one ? [] : rows.map(proxyLabel)}
      actionLabel={one ? t("proxies.confirm.action") : t("proxies.confirm.action_n")}
      busy={confirm.busy}
      busyLabel={!one && confirm.progress ? t("bulk.progress.delete", { ...confirm.progress }) : undefined}
      error={confirm.error}
      onCancel={onCancel}
      onStop={one ? undefined : onStop}
      onConfirm={onConfirm}
    />
  );
}
