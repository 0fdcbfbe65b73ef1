// The Profiles screen: the workspace's profiles on this computer as a table with
// search, views, sorting, start and stop from each row, the empty states and the
// footer's counts.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import {
  memo, useCallback, useDeferredValue, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore,
  type KeyboardEvent, type ReactNode, type UIEvent,
} from "react";
import { CountryLabel } from "../flags/flag";
import { formatAge, formatDate } from "../i18n/format";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { Menu, type MenuItem } from "../kit/menu";
import { SidePanel, type PanelLimits } from "../kit/side_panel";
import { EmptyState, ListState } from "../kit/states";
import { useToast } from "../kit/toast_center";
import { useCommand } from "../shell/command_registry";
import { useDaemon } from "../shell/daemon_state";
import type { ProfileInventoryItem, ProxyInventoryItem } from "../shell/daemon_paths";
import { sessionQuery } from "../shell/host_records";
import { profilesInventoryQuery, proxiesInventoryQuery } from "../shell/inventory";
import { useInventoryScope } from "../shell/inventory_root";
import { runStateOverlay, type Overlay } from "../shell/run_states";
import { setRouteParams, useRoute } from "../shell/routes";
import { SHORTCUTS } from "../shell/shortcuts";
import "./profiles.css";
import { duplicateRow, pinRow, toggleRow, trashBlocker, trashRow, type RowActionContext } from "./actions";
import {
  createRowBuilder, filterRows, NO_FILTERS, NOW_REFRESH_MS, rowStatus, sortRows, startBlockers, tagChips,
  nextSort, type ProfileRow, type RowFilters, type Sort, type SortKey, type View,
} from "./rows";
import { DETAILS_WIDTH_KEY, LAST_DETAILS_KEY, readLastDetails, readSort, SORT_KEY, store } from "./stored";

export const WINDOW_ABOVE = 200;
export const MARGIN_ABOVE = 8;
export const MARGIN_BELOW = 16;
const SKELETON_ROWS = 8;
export const DETAILS_AUTO_OPEN_PX = 1680;
export const DETAILS_PANEL: PanelLimits = { preferred: 440, min: 360, max: 640, mainMin: 520, narrow: { below: 1100, width: 320 } };

// Closing the details on a wide window keeps them from opening by themselves again
// until the page loads anew.
let detailsDismissed = false;
/** For tests: a fresh page's state. */
export const forgetDetailsDismissal = () => void (detailsDismissed = false);

const EMPTY_ITEMS: ProfileInventoryItem[] = [];
const EMPTY_PROXIES: ProxyInventoryItem[] = [];

const useOverlay = (): ReadonlyMap<string, Overlay> => useSyncExternalStore(runStateOverlay.subscribe, runStateOverlay.snapshot);

/** The profiles inventory and the proxies beside it, under the current scope. */
function useInventory() {
  const cache = useQueryClient();
  const daemon = useDaemon();
  const session = useQuery(sessionQuery);
  const link = daemon ?? { client: undefined, connection: undefined };
  const scope = useInventoryScope(session.data, link as Parameters<typeof useInventoryScope>[1]);
  const context = { cache, client: link.client, scope };
  const profiles = useQuery(profilesInventoryQuery(context));
  // The application root polls the proxies; this observer only reads them.
  const proxies = useQuery(proxiesInventoryQuery(context, false));
  return { cache, client: link.client, scope, profiles, proxies, daemon };
}

/** The sidebar's count: profiles whose row shows them running. */
export function useRunningCount(): number {
  const { profiles } = useInventory();
  const overlay = useOverlay();
  return useMemo(() => {
    const items = profiles.data?.items ?? EMPTY_ITEMS;
    const running = new Set(items.filter((i) => i.lifecycle?.state === "running").map((i) => i.profile.id));
    return items.filter((item) => rowStatus(item, overlay.get(item.profile.id), running).status === "running").length;
  }, [profiles.data, overlay]);
}

function useNow(): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), NOW_REFRESH_MS);
    return () => clearInterval(timer);
  }, []);
  return now;
}

const RUN_TEXT: Record<ProfileRow["status"], { text: string; label: string }> = {
  running: { text: "run.stop", label: "run.stop_label" },
  starting: { text: "run.starting_title", label: "run.starting_label" },
  stopping: { text: "run.stopping_title", label: "run.stopping_label" },
  stopped: { text: "run.start", label: "run.start_label" },
  error: { text: "run.start", label: "run.start_label" },
};

function StatusCell({ row }: { row: ProfileRow }) {
  const title = row.status === "error"
    ? row.exitCode === undefined ? t("status.error_title_unknown") : t("status.error_title", { code: row.exitCode })
    : undefined;
  return (
    <span className={`row-status row-status-${row.status}`} title={title}>
      <span className="status-dot" aria-hidden="true" />
      {t(`status.${row.status}`)}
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

function TagsCell({ tags }: { tags: readonly string[] }) {
  if (tags.length === 0) return <span className="sr-only">{t("tags.none")}</span>;
  const { shown, hidden } = tagChips(tags);
  return (
    <span className="tag-chips">
      {shown.map((tag) => <span key={tag} className="chip truncate">{tag}</span>)}
      {hidden.length > 0 && <span className="chip" title={hidden.join(", ")}>{t("tags.more_title", { count: hidden.length })}</span>}
    </span>
  );
}

function TimeCell({ at, now }: { at: string | null; now: number }) {
  if (at === null) return <span className="muted">—</span>;
  return <span title={formatDate(at)}>{formatAge(at, now)}</span>;
}

interface RowProps {
  row: ProfileRow;
  now: number;
  focused: boolean;
  blockedReason: string | undefined;
  menuOpen: boolean;
  onToggle: (row: ProfileRow) => void;
  onFocusRow: (id: string) => void;
  onMenu: (row: ProfileRow, anchor: HTMLElement, fromKeyboard: boolean) => void;
  onDetails: (id: string) => void;
}

const Row = memo(function Row({ row, now, focused, blockedReason, menuOpen, onToggle, onFocusRow, onMenu, onDetails }: RowProps) {
  const run = RUN_TEXT[row.status];
  const onWay = row.status === "starting" || row.status === "stopping";
  const blocked = (row.status === "stopped" || row.status === "error") ? blockedReason : undefined;
  const platform = row.platform === "unknown" ? t("os.unknown") : t(`os.${row.platform}`);
  return (
    <tr
      role="row"
      data-id={row.id}
      tabIndex={focused ? 0 : -1}
      aria-selected={false}
      data-menu-open={menuOpen || undefined}
      onClick={() => onFocusRow(row.id)}
      onFocus={(event) => event.target === event.currentTarget && onFocusRow(row.id)}
      onContextMenu={(event) => {
        event.preventDefault();
        const button = event.currentTarget.querySelector<HTMLElement>(".col-menu button");
        if (button) onMenu(row, button, false);
      }}
      onKeyDown={(event) => {
        if (!((event.key === "F10" && event.shiftKey) || event.key === "ContextMenu")) return;
        event.preventDefault();
        const button = event.currentTarget.querySelector<HTMLElement>(".col-menu button");
        if (button) onMenu(row, button, true);
      }}
    >
      <td role="gridcell" className="col-name">
        <span className="os-icon" title={platform} aria-label={platform} role="img" />
        <button type="button" className="row-name truncate" title={t("table.open_details", { name: row.name })}
          onClick={() => onDetails(row.id)}>{row.name}</button>
        {row.pinned && <span className="pin-icon" title={t("table.pinned")} aria-label={t("table.pinned")} role="img" />}
      </td>
      <td role="gridcell"><StatusCell row={row} /></td>
      <td role="gridcell"><ProxyCell row={row} /></td>
      <td role="gridcell"><TagsCell tags={row.tags} /></td>
      <td role="gridcell">
        {row.notes.trim() === "" ? <span className="muted" title={t("notes.add")}>✎</span> : (
          <span className="truncate" title={t("notes.edit_title", { note: row.notes })}>{row.notes}</span>
        )}
      </td>
      <td role="gridcell"><TimeCell at={row.lastLaunchedAt} now={now} /></td>
      <td role="gridcell"><TimeCell at={row.createdAt} now={now} /></td>
      <td role="gridcell" className="col-run">
        <Button
          variant={row.status === "running" ? "secondary" : "primary"}
          aria-label={t(run.label, { name: row.name })}
          disabledReason={blocked ?? (onWay ? t(run.text) : undefined)}
          onClick={() => onToggle(row)}
        >
          {t(run.text)}
        </Button>
      </td>
      <td role="gridcell" className="col-menu">
        <button type="button" className="btn btn-icon" aria-label={t("table.more", { name: row.name })} aria-haspopup="menu"
          aria-expanded={menuOpen} onClick={(event) => onMenu(row, event.currentTarget, event.detail === 0)}>⋯</button>
      </td>
    </tr>
  );
});

/** The rows in view and the spacers around them, for lists above 200 rows. */
export function rowWindow(count: number, scrollTop: number, viewport: number, rowHeight: number): { from: number; to: number } {
  if (count <= WINDOW_ABOVE) return { from: 0, to: count };
  const first = Math.floor(scrollTop / rowHeight);
  const visible = Math.ceil(viewport / rowHeight) + 1;
  return { from: Math.max(0, first - MARGIN_ABOVE), to: Math.min(count, first + visible + MARGIN_BELOW) };
}

function remPx(): number {
  return parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
}

/** The empty state for what narrows the list: a search or filter, else the view,
 *  else the folder, else no profiles at all. */
export function emptyStateFor(filters: RowFilters, clear: () => void): ReactNode {
  const narrowed = filters.search.trim() !== "" || filters.tags.size > 0 || filters.importedGroups.size > 0
    || filters.proxyId !== null || filters.extensionUsers !== null;
  if (narrowed) {
    return <EmptyState kind="filtered" title={t("empty.filtered_title")} body={t("empty.filtered_body")} onClearFilters={clear} overList />;
  }
  if (filters.view !== "all") return <EmptyState title={t(`empty.${filters.view}_title`)} body={t(`empty.${filters.view}_body`)} overList />;
  if (filters.folder !== "all") return <EmptyState title={t("empty.folder_title")} body={t("empty.folder_body")} overList />;
  return <EmptyState title={t("empty.title")} body={t("empty.body")} overList />;
}

const needsEdit = (row: ProfileRow) => (row.permissions.edit === true ? undefined : t("inventory.restricted"));

/** The entries of one row's menu. */
export function rowMenu(row: ProfileRow, context: RowActionContext, rows: readonly ProfileRow[], blocked: string | undefined,
  openDetails: (id: string) => void): MenuItem[] {
  const running = row.status === "running";
  const onWay = row.status === "starting" ? t("run.starting_title") : row.status === "stopping" ? t("run.stopping_title") : undefined;
  return [
    running
      ? { id: "profiles.row.stop", label: t("menu.stop"), disabledReason: onWay, onSelect: () => void toggleRow(context, row) }
      : { id: "profiles.row.start", label: t("menu.start"), disabledReason: onWay ?? blocked, onSelect: () => void toggleRow(context, row) },
    { id: "profiles.row.details", label: t("menu.details"), onSelect: () => openDetails(row.id) },
    { id: "profiles.row.duplicate", label: t("menu.duplicate"), disabledReason: needsEdit(row), onSelect: () => void duplicateRow(context, row, rows) },
    { id: "profiles.row.pin", label: row.pinned ? t("menu.unpin") : t("menu.pin"), disabledReason: needsEdit(row), onSelect: () => void pinRow(context, row) },
    {
      id: "profiles.row.delete", label: t("menu.delete"), danger: true, separatorBefore: true,
      disabledReason: needsEdit(row) ?? trashBlocker(row), onSelect: () => void trashRow(context, row),
    },
  ];
}

export function ProfilesScreen() {
  const { cache, client, scope, profiles, proxies, daemon } = useInventory();
  const toast = useToast();
  const overlay = useOverlay();
  const now = useNow();
  const build = useRef(createRowBuilder());
  const items = profiles.data?.items ?? EMPTY_ITEMS;
  const rows = useMemo(() => build.current(items, proxies.data ?? EMPTY_PROXIES, overlay), [items, proxies.data, overlay]);

  const [search, setSearch] = useState("");
  const deferredSearch = useDeferredValue(search);
  const [view, setView] = useState<View>("all");
  const [sort, setSort] = useState<Sort>(readSort);
  const [menu, setMenu] = useState<{ id: string; anchor: HTMLElement; fromKeyboard: boolean } | null>(null);
  const [detailsId, setDetailsId] = useState<string | null>(null);
  const route = useRoute();
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);

  const filters: RowFilters = useMemo(() => ({ ...NO_FILTERS, search: deferredSearch, view }), [deferredSearch, view]);
  const listed = useMemo(() => sortRows(filterRows(rows, filters, now), sort), [rows, filters, now, sort]);
  useEffect(() => store(SORT_KEY, JSON.stringify(sort)), [sort]);

  const context = useRef<RowActionContext>();
  context.current = { cache, client, scope, toast, overlay: runStateOverlay };
  const onToggle = useCallback((row: ProfileRow) => void toggleRow(context.current!, row), []);
  const onMenu = useCallback((row: ProfileRow, anchor: HTMLElement, fromKeyboard: boolean) =>
    setMenu((open) => (open?.id === row.id ? null : { id: row.id, anchor, fromKeyboard })), []);
  const openDetails = useCallback((id: string) => {
    detailsDismissed = false;
    setDetailsId(id);
    store(LAST_DETAILS_KEY, id);
  }, []);
  const closeDetails = useCallback(() => {
    if (innerWidth >= DETAILS_AUTO_OPEN_PX) detailsDismissed = true;
    setDetailsId(null);
  }, []);
  const blockers = useMemo(() => startBlockers(listed.map((row) => row.id)).blocked, [listed]);

  // Reset on every scope change.
  const lastScope = useRef(scope);
  useEffect(() => {
    if (lastScope.current === scope) return;
    lastScope.current = scope;
    setSearch("");
    setView("all");
    setFocusedId(null);
    setMenu(null);
  }, [scope]);

  // The address's "open": handled once the list has loaded, then removed.
  const openParam = route.params.get("open");
  const loadedRows = profiles.data !== undefined;
  useEffect(() => {
    if (openParam === null || !loadedRows) return;
    if (rows.some((row) => row.id === openParam)) openDetails(openParam);
    const params = new URLSearchParams(route.params);
    params.delete("open");
    setRouteParams(params);
  }, [openParam, loadedRows, rows, route.params, openDetails]);

  // On a wide window the details open by themselves, unless dismissed.
  const wide = useSyncExternalStore(
    (listener) => {
      addEventListener("resize", listener);
      return () => removeEventListener("resize", listener);
    },
    () => innerWidth >= DETAILS_AUTO_OPEN_PX,
  );
  useEffect(() => {
    if (!wide || detailsId !== null || detailsDismissed || !loadedRows || listed.length === 0 || openParam !== null) return;
    const last = readLastDetails();
    const chosen = listed.find((row) => row.id === last) ?? listed[0]!;
    setDetailsId(chosen.id);
  }, [wide, detailsId, loadedRows, listed, openParam]);

  // The row whose menu is open, else the focused row, else the details' profile
  // while focus is inside the panel.
  const target = (): ProfileRow | undefined => {
    const active = document.activeElement as HTMLElement | null;
    const inPanel = active?.closest(".profile-details") ? detailsId : null;
    const id = menu?.id ?? active?.closest("tr[data-id]")?.getAttribute("data-id") ?? inPanel;
    return id === null || id === undefined ? undefined : rows.find((row) => row.id === id);
  };
  const focusedRow = () => (document.activeElement as HTMLElement | null)?.matches("tr[data-id]") === true;
  useCommand({
    id: "profiles.details", label: t("table.details_label"), shortcut: SHORTCUTS.open, when: focusedRow,
    run: () => {
      const row = target();
      if (row) openDetails(row.id);
    },
  });
  useCommand({
    id: "profiles.duplicate", label: t("menu.duplicate"), shortcut: SHORTCUTS.duplicate,
    run: () => {
      const row = target();
      if (row && row.permissions.edit === true) void duplicateRow(context.current!, row, rows);
    },
  });
  useCommand({
    id: "profiles.pin", label: t("menu.pin_toggle"), shortcut: SHORTCUTS.pin,
    run: () => {
      const row = target();
      if (row && row.permissions.edit === true) void pinRow(context.current!, row);
    },
  });
  useCommand({ id: "profiles.search", label: t("search.label"), shortcut: SHORTCUTS.search, run: () => searchRef.current?.focus() });
  useCommand({
    id: "profiles.toggle_run", label: t("menu.start_stop"), shortcut: SHORTCUTS.toggleRun,
    run: () => {
      const row = target();
      if (row) void toggleRow(context.current!, row);
    },
  });
  useCommand({
    id: "profiles.delete", label: t("menu.delete"), shortcut: SHORTCUTS.delete,
    run: () => {
      const row = target();
      if (row) void trashRow(context.current!, row);
    },
  });

  // Windowing above 200 rows, following the scroll once per frame.
  const scroller = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState({ top: 0, height: 800 });
  const [rowHeight, setRowHeight] = useState(() => 2.25 * remPx());
  const frame = useRef<number>();
  const onScroll = (event: UIEvent<HTMLDivElement>) => {
    const el = event.currentTarget;
    if (frame.current !== undefined) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = undefined;
      setScroll({ top: el.scrollTop, height: el.clientHeight });
    });
  };
  useEffect(() => () => void (frame.current !== undefined && cancelAnimationFrame(frame.current)), []);
  useLayoutEffect(() => {
    const el = scroller.current;
    const first = el?.querySelector<HTMLElement>("tbody tr[data-id]");
    if (el) setScroll((s) => (s.height === el.clientHeight ? s : { ...s, height: el.clientHeight }));
    const measured = first?.getBoundingClientRect().height;
    if (measured && Math.abs(measured - rowHeight) > 0.5) setRowHeight(measured);
  }, [listed.length, rowHeight]);
  const { from, to } = rowWindow(listed.length, scroll.top, scroll.height, rowHeight);
  const shownRows = listed.slice(from, to);
  const tabbable = focusedId !== null && shownRows.some((row) => row.id === focusedId) ? focusedId : shownRows[0]?.id;

  const onGridKey = (event: KeyboardEvent<HTMLTableSectionElement>) => {
    const moves: Record<string, (index: number) => number> = {
      ArrowDown: (i) => i + 1, ArrowUp: (i) => i - 1, Home: () => 0, End: () => listed.length - 1,
    };
    const move = moves[event.key];
    if (!move || (event.target as HTMLElement).tagName !== "TR") return;
    event.preventDefault();
    const index = listed.findIndex((row) => row.id === (event.target as HTMLElement).getAttribute("data-id"));
    const next = listed[Math.max(0, Math.min(listed.length - 1, move(index)))];
    if (!next) return;
    setFocusedId(next.id);
    const nextIndex = listed.indexOf(next);
    const el = scroller.current;
    if (el && listed.length > WINDOW_ABOVE) el.scrollTop = Math.max(0, nextIndex * rowHeight - el.clientHeight / 2);
    requestAnimationFrame(() => scroller.current?.querySelector<HTMLElement>(`tr[data-id="${next.id}"]`)?.focus());
  };

  const changeSort = (key: SortKey) => setSort((current) => nextSort(current, key));
  const menuRow = menu ? rows.find((row) => row.id === menu.id) : undefined;
  const detailsRow = detailsId !== null ? rows.find((row) => row.id === detailsId) : undefined;
  const clearFilters = () => {
    setSearch("");
    setView("all");
  };
  const loaded = profiles.data !== undefined;
  const runningTotal = rows.filter((row) => row.status === "running").length;
  const bareEmpty = loaded && rows.length === 0;
  const daemonPhase = daemon?.state.state;

  return (
    <section className="page profiles-page">
      <h1 className="page-title fs-20 fw-semibold">{t("nav.profiles")}</h1>
      <div className="toolbar" role="toolbar">
        <input
          ref={searchRef}
          type="search"
          className="input"
          placeholder={t("search.placeholder")}
          aria-label={t("search.label")}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Escape" && search !== "") {
              event.stopPropagation();
              setSearch("");
            }
          }}
        />
        <div role="radiogroup" aria-label={t("filters.show")}>
          {(["running", "pinned", "recent", "attention"] as const).map((name) => (
            <Button key={name} role="radio" aria-checked={view === name} variant="ghost" onClick={() => setView(view === name ? "all" : name)}>
              {t(`tabs.${name}`)}
            </Button>
          ))}
        </div>
        <Button variant="ghost" onClick={() => void profiles.refetch()}>{t("toolbar.refresh")}</Button>
      </div>
      <div className="profile-table-scroll" ref={scroller} onScroll={onScroll}>
        <ListState what="profiles" hasData={loaded} loading={profiles.isPending && profiles.fetchStatus !== "idle"} error={profiles.error}
          onRetry={() => void profiles.refetch()} daemon={daemonPhase} skeletonRows={SKELETON_ROWS}>
          {listed.length === 0 && loaded ? emptyStateFor(filters, clearFilters) : (
            <table className="profile-table" role="grid" aria-label={t("table.label")} aria-multiselectable="true" aria-busy={!loaded}>
              <thead>
                <tr role="row">
                  {(["name", "status", "proxy", "tags", "notes", "last", "created"] as const).map((id) => (
                    <th key={id} role="columnheader" scope="col"
                      aria-sort={sort.key === id ? (sort.dir === "asc" ? "ascending" : "descending") : undefined}>
                      <button type="button" className="th-sort" onClick={() => changeSort(id)}>{t(`table.col.${id}`)}</button>
                    </th>
                  ))}
                  <th role="columnheader" scope="col">{t("table.col.action")}</th>
                  <th role="columnheader" scope="col" className="col-menu"><span className="sr-only">{t("table.col.more")}</span></th>
                </tr>
              </thead>
              <tbody onKeyDown={onGridKey}>
                {from > 0 && <tr aria-hidden="true" className="spacer" style={{ height: from * rowHeight }} />}
                {shownRows.map((row) => (
                  <Row key={row.id} row={row} now={now} focused={row.id === tabbable} blockedReason={blockers.get(row.id)}
                    menuOpen={menu?.id === row.id} onToggle={onToggle} onFocusRow={setFocusedId} onMenu={onMenu} onDetails={openDetails} />
                ))}
                {to < listed.length && <tr aria-hidden="true" className="spacer" style={{ height: (listed.length - to) * rowHeight }} />}
              </tbody>
            </table>
          )}
        </ListState>
        {!loaded && profiles.isPending && profiles.fetchStatus !== "idle" && (
          <span className="sr-only" role="status">{t("table.loading")}</span>
        )}
      </div>
      {menu && menuRow && (
        <Menu open anchor={menu.anchor} fromKeyboard={menu.fromKeyboard} label={t("menu.label", { name: menuRow.name })}
          items={rowMenu(menuRow, context.current!, rows, blockers.get(menuRow.id), openDetails)} onClose={() => setMenu(null)} />
      )}
      {detailsRow && (
        <SidePanel name={t("table.details_label")} storageKey={DETAILS_WIDTH_KEY} limits={DETAILS_PANEL} className="profile-details">
          <div
            onKeyDown={(event) => {
              if (event.key !== "Escape") return;
              event.stopPropagation();
              closeDetails();
            }}
          >
            <h2 className="fs-16 fw-semibold truncate">{detailsRow.name}</h2>
            <Button variant="ghost" onClick={closeDetails}>{t("dialog.close")}</Button>
          </div>
        </SidePanel>
      )}
      {!bareEmpty && (
        <footer className="profiles-footer muted" aria-live="polite">
          {loaded ? (
            <>
              <span>{t("footer.summary", { count: rows.length, running: runningTotal })}</span>
              {listed.length !== rows.length && <span>{t("footer.shown", { count: listed.length })}</span>}
            </>
          ) : profiles.isError || daemonPhase === "not_running" || daemonPhase === "error" ? <span>{t("status.unavailable")}</span> : null}
        </footer>
      )}
    </section>
  );
}
