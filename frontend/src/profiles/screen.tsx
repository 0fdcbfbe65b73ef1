// The Profiles screen: the workspace's profiles on this computer as a table with
// search, views, sorting, start and stop from each row, the selection with its bulk
// actions and their result banner, the empty states and the footer's counts.

import { useQuery } from "@tanstack/react-query";
import {
  useCallback, useDeferredValue, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore,
  type KeyboardEvent, type ReactNode,
} from "react";
import { collator } from "../i18n/format";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { runCommand } from "../kit/commands";
import { Menu, type MenuItem } from "../kit/menu";
import { SelectionBar } from "../kit/selection_bar";
import { isRtl } from "../kit/motion";
import { SidePanel, type PanelLimits } from "../kit/side_panel";
import { EmptyState, ListState } from "../kit/states";
import { useToast } from "../kit/toast_center";
import { extensionsQuery } from "../engines/extension_library";
import { useCommand } from "../shell/command_registry";
import type { ProfileInventoryItem, ProxyInventoryItem } from "../shell/daemon_paths";
import { profileKey, profilesInventoryQuery, proxiesInventoryQuery } from "../shell/inventory";
import { unwrap } from "../shell/api_error";
import { showErrorToast } from "../shell/error_toast";
import { useScreenInventory } from "../shell/inventory_root";
import { proxyDisplayName, runStateOverlay, type Overlay } from "../shell/run_states";
import { setRouteParams, useRoute } from "../shell/routes";
import { SHORTCUTS } from "../shell/shortcuts";
import "./profiles.css";
import { duplicateRow, pinRow, saveNote, scopeHolds, toggleRow, trashBlocker, trashRow, type RowActionContext } from "./actions";
import { bulkStart, bulkStop, createBusyFlag, duplicateRows, pinRows, type BulkContext } from "./bulk_actions";
import { barActions, editReason, OutcomeBanner, startReason, stopReason, trashReason } from "./bulk_bar";
import { useCloseWhenGone, useProxyFlow, useTrashFlow } from "./bulk_flows";
import { useCookieFlow } from "./cookie_flows";
import { useStartGate } from "../engines/gate";
import type { BulkOutcome } from "./bulk_outcome";
import { columnsWithValues, layoutColumns, MENU_REM, SELECT_REM, type ColumnId } from "./columns";
import { useFolderFlow } from "./folder_flow";
import { ColumnsMenu, FilterChips, FiltersPanel, viewLabel, type Chip } from "./filters";
import { NotePopover } from "./notes";
import { ProfileDetails, type DetailsAction } from "./details_panel";
import { ProfileForm, type ProfileFormTarget } from "./profile_form";
import { CountCreateDialog } from "./count_create_dialog";
import type { CountCreateRequest } from "./count_create";
import { editValues, newProfileValues } from "./form_values";
import {
  createRowBuilder, filterRows, inFolder, NO_FILTERS, NOW_REFRESH_MS, rowStatus, sortRows, viewCounts,
  nextSort, type ProfileRow, type RowFilters, type Sort, type SortKey, type StartBlockers, type View,
} from "./rows";
import { COLUMNS_KEY, DETAILS_WIDTH_KEY, LAST_DETAILS_KEY, readColumns, readLastDetails, readSort, SORT_KEY, store } from "./stored";
import { remPx, useRowWindow } from "./row_window";
import { Row, rowControls, SelectAllHeader } from "./table";

const SKELETON_ROWS = 8;
export const DETAILS_AUTO_OPEN_PX = 1680;
export const DETAILS_PANEL: PanelLimits = { preferred: 440, min: 360, max: 640, mainMin: 520, narrow: { below: 1100, width: 320 } };

// Closing the details on a wide window keeps them from opening by themselves again
// until the page loads anew.
let detailsDismissed = false;
/** For tests: a fresh page's state. */
export const forgetDetailsDismissal = () => void (detailsDismissed = false);

const EMPTY_ITEMS: ProfileInventoryItem[] = [];
/** The start gate's stand-in id for a profile not created yet: it starts on the default engine. */
const NEW_PROFILE = "";
export const DETAIL_FRESH_MS = 60_000;
const EMPTY_PROXIES: ProxyInventoryItem[] = [];

const useOverlay = (): ReadonlyMap<string, Overlay> => useSyncExternalStore(runStateOverlay.subscribe, runStateOverlay.snapshot);

/** The profiles inventory and the proxies beside it, under the current scope. */
function useInventory() {
  const { context, daemon } = useScreenInventory();
  const profiles = useQuery(profilesInventoryQuery(context));
  // The application root polls the proxies; this observer only reads them.
  const proxies = useQuery(proxiesInventoryQuery(context, false));
  return { ...context, profiles, proxies, daemon };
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

/** The time rows are aged against, moved on every `every` ms. */
export function useNow(every = NOW_REFRESH_MS): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), every);
    return () => clearInterval(timer);
  }, [every]);
  return now;
}

/** Whether the window is at least `px` wide, kept up to date as it resizes. */
export function useWindowAtLeast(px: number): boolean {
  return useSyncExternalStore(
    (listener) => {
      addEventListener("resize", listener);
      return () => removeEventListener("resize", listener);
    },
    () => innerWidth >= px,
  );
}

/** The empty state for what narrows the list: a search or filter, else the view,
 *  else the folder, else no profiles at all. */
export function emptyStateFor(filters: RowFilters, clear: () => void, create: ReactNode = null): ReactNode {
  const narrowed = filters.search.trim() !== "" || filters.tags.size > 0 || filters.importedGroups.size > 0
    || filters.proxyId !== null || filters.extensionUsers !== null;
  if (narrowed) {
    return <EmptyState kind="filtered" title={t("empty.filtered_title")} body={t("empty.filtered_body")} onClearFilters={clear} overList />;
  }
  if (filters.view !== "all") return <EmptyState title={t(`empty.${filters.view}_title`)} body={t(`empty.${filters.view}_body`)} overList />;
  if (filters.folder !== "all") return <EmptyState title={t("empty.folder_title")} body={t("empty.folder_body")} overList />;
  return <EmptyState title={t("empty.title")} body={t("empty.body")} overList>{create}</EmptyState>;
}

const needsEdit = (row: ProfileRow) => (row.permissions.edit === true ? undefined : t("inventory.restricted"));

/** What the menu of a row inside a selection of several acts on. */
export interface SelectionMenu {
  rows: readonly ProfileRow[];
  busy: boolean;
  /** Why rows may not start: the engine gate. */
  blockers: StartBlockers;
  move?: () => void;
  tags?: () => void;
  /** Opens the cookie submenu over the selection. */
  cookies?: () => void;
  start: () => void;
  stop: () => void;
  duplicate: () => void;
  pin: () => void;
  trash: () => void;
}

/** What a row's menu opens beside its own actions. */
export interface RowMenuOpeners {
  details: (id: string) => void;
  edit?: (row: ProfileRow) => void;
  note: (row: ProfileRow) => void;
  move?: (row: ProfileRow) => void;
  tags?: (row: ProfileRow) => void;
  /** Opens the row's cookie submenu. */
  cookies?: (row: ProfileRow) => void;
}

function selectionMenu(row: ProfileRow, on: SelectionMenu, open: RowMenuOpeners): MenuItem[] {
  const { rows } = on;
  const busy = on.busy ? t("bulk.busy") : undefined;
  const starting = rows.filter((r) => r.status === "stopped" || r.status === "error").length;
  const running = rows.filter((r) => r.status === "running").length;
  const pinned = rows.every((r) => r.pinned);
  return [
    { id: "profiles.rows.start", label: t("menu.start_many", { count: starting || rows.length }), disabledReason: busy ?? startReason(rows, on.blockers), onSelect: on.start },
    { id: "profiles.rows.stop", label: t("menu.stop_many", { count: running || rows.length }), disabledReason: busy ?? stopReason(rows), onSelect: on.stop },
    { id: "profiles.row.details", label: t("menu.details"), onSelect: () => open.details(row.id) },
    { id: "profiles.row.note", label: t("menu.note"), disabledReason: needsEdit(row), onSelect: () => open.note(row) },
    { id: "profiles.rows.duplicate", label: t("menu.duplicate_many", { count: rows.length }), disabledReason: busy ?? editReason(rows), onSelect: on.duplicate },
    {
      id: "profiles.rows.pin", label: t(pinned ? "menu.unpin_many" : "menu.pin_many", { count: rows.length }),
      disabledReason: busy ?? editReason(rows), onSelect: on.pin,
    },
    ...(on.move ? [{ id: "profiles.rows.move", label: t("menu.move"), separatorBefore: true, disabledReason: busy ?? editReason(rows), onSelect: on.move }] : []),
    ...(on.tags ? [{ id: "profiles.rows.tags", label: t("menu.tags"), disabledReason: busy ?? editReason(rows), onSelect: on.tags }] : []),
    ...(on.cookies ? [{ id: "profiles.rows.cookies", label: t("menu.cookies"), onSelect: on.cookies }] : []),
    { id: "profiles.rows.delete", label: t("menu.delete"), danger: true, separatorBefore: true, disabledReason: busy ?? trashReason(rows), onSelect: on.trash },
  ];
}

/** The entries of one row's menu; a row inside a selection of several acts on it. */
export function rowMenu(row: ProfileRow, context: RowActionContext, rows: readonly ProfileRow[], blocked: string | undefined,
  open: RowMenuOpeners, selection?: SelectionMenu): MenuItem[] {
  if (selection && selection.rows.length > 1 && selection.rows.some((r) => r.id === row.id)) return selectionMenu(row, selection, open);
  const running = row.status === "running";
  const onWay = row.status === "starting" ? t("run.starting_title") : row.status === "stopping" ? t("run.stopping_title") : undefined;
  return [
    running
      ? { id: "profiles.row.stop", label: t("menu.stop"), disabledReason: onWay, onSelect: () => void toggleRow(context, row) }
      : { id: "profiles.row.start", label: t("menu.start"), disabledReason: onWay ?? blocked, onSelect: () => void toggleRow(context, row) },
    { id: "profiles.row.details", label: t("menu.details"), onSelect: () => open.details(row.id) },
    ...(open.edit ? [{ id: "profiles.row.edit", label: t("menu.edit"), disabledReason: needsEdit(row), onSelect: () => open.edit!(row) }] : []),
    { id: "profiles.row.note", label: t("menu.note"), disabledReason: needsEdit(row), onSelect: () => open.note(row) },
    { id: "profiles.row.duplicate", label: t("menu.duplicate"), disabledReason: needsEdit(row), onSelect: () => void duplicateRow(context, row, rows) },
    { id: "profiles.row.pin", label: row.pinned ? t("menu.unpin") : t("menu.pin"), disabledReason: needsEdit(row), onSelect: () => void pinRow(context, row) },
    ...(open.move ? [{ id: "profiles.row.move", label: t("menu.move"), separatorBefore: true, disabledReason: needsEdit(row), onSelect: () => open.move!(row) }] : []),
    ...(open.tags ? [{ id: "profiles.row.tags", label: t("menu.tags"), disabledReason: needsEdit(row), onSelect: () => open.tags!(row) }] : []),
    ...(open.cookies ? [{ id: "profiles.row.cookies", label: t("menu.cookies"), onSelect: () => open.cookies!(row) }] : []),
    {
      id: "profiles.row.delete", label: t("menu.delete"), danger: true, separatorBefore: true,
      disabledReason: needsEdit(row) ?? trashBlocker(row), onSelect: () => void trashRow(context, row),
    },
  ];
}


const EMPTY_SET: ReadonlySet<string> = new Set();

export interface SelectionAnchor {
  id: string;
  /** What was selected beside the anchor when it was chosen. */
  base: ReadonlySet<string>;
}

/** The selection a range makes: what was selected beside the anchor, and every
 *  listed row from the anchor to `to`. */
export function rangeSelection(listed: readonly { id: string }[], anchor: SelectionAnchor, to: string): Set<string> {
  const next = new Set(anchor.base);
  const from = listed.findIndex((row) => row.id === anchor.id);
  const end = listed.findIndex((row) => row.id === to);
  if (from < 0 || end < 0) return next.add(to);
  for (let i = Math.min(from, end); i <= Math.max(from, end); i += 1) next.add(listed[i]!.id);
  return next;
}

/** The rows a command acts on: the selection when the target belongs to a selection
 *  of several (or, for delete, when there is no target), else the target. */
export function commandRows<Row extends { id: string }>(target: Row | undefined, selected: readonly Row[], forDelete: boolean): Row[] {
  const inSelection = target !== undefined && selected.some((row) => row.id === target.id);
  if (forDelete && selected.length > 0 && (inSelection || target === undefined)) return [...selected];
  if (target === undefined) return [];
  return inSelection && selected.length > 1 ? [...selected] : [target];
}

export function ProfilesScreen() {
  const { cache, client, scope, profiles, proxies, daemon } = useInventory();
  const toast = useToast();
  const overlay = useOverlay();
  const now = useNow();
  const build = useRef(createRowBuilder());
  const items = profiles.data?.items ?? EMPTY_ITEMS;
  const proxyItems = proxies.data ?? EMPTY_PROXIES;
  const rows = useMemo(() => build.current(items, proxyItems, overlay), [items, proxyItems, overlay]);
  const rowIds = useMemo(() => (profiles.data ? new Set(rows.map((row) => row.id)) : undefined), [rows, profiles.data]);
  const route = useRoute();

  const [search, setSearch] = useState("");
  const deferredSearch = useDeferredValue(search);
  const [view, setView] = useState<View>("all");
  const [tags, setTags] = useState<ReadonlySet<string>>(EMPTY_SET);
  const [selected, setSelected] = useState<ReadonlySet<string>>(EMPTY_SET);
  const [sort, setSort] = useState<Sort>(readSort);
  const [chosenColumns, setChosenColumns] = useState<ColumnId[]>(readColumns);
  const [menu, setMenu] = useState<{ id: string; anchor: HTMLElement; fromKeyboard: boolean } | null>(null);
  const [note, setNote] = useState<{ id: string; anchor: HTMLElement } | null>(null);
  const [layer, setLayer] = useState<{ kind: "filters" | "columns"; anchor: HTMLElement } | null>(null);
  const [detailsId, setDetailsId] = useState<string | null>(null);
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const proxyId = route.params.get("proxy");
  const extensionId = route.params.get("extension");

  const extensions = useQuery({ ...extensionsQuery(client), enabled: extensionId !== null && client !== undefined });
  const extension = extensionId === null ? undefined : extensions.data?.find((item) => item.id === extensionId);
  const extensionUsers = useMemo(() => (extensionId === null ? null : new Set(extension?.used_by ?? [])), [extensionId, extension]);

  const [folder, setFolder] = useState<{ key: string; imported: ReadonlySet<string> }>({ key: "all", imported: NO_FILTERS.importedGroups });
  const filters: RowFilters = useMemo(() => ({
    ...NO_FILTERS, folder: folder.key, importedGroups: folder.imported, search: deferredSearch, view, tags, proxyId, extensionUsers,
  }), [folder, deferredSearch, view, tags, proxyId, extensionUsers]);
  const listed = useMemo(() => sortRows(filterRows(rows, filters, now), sort), [rows, filters, now, sort]);
  const selectedRows = useMemo(() => listed.filter((row) => selected.has(row.id)), [listed, selected]);
  const folderRows = useMemo(() => rows.filter((row) => inFolder(row, filters.folder)), [rows, filters.folder]);
  const counts = useMemo(() => viewCounts(folderRows, now), [folderRows, now]);
  useEffect(() => store(SORT_KEY, JSON.stringify(sort)), [sort]);
  useEffect(() => store(COLUMNS_KEY, JSON.stringify(chosenColumns)), [chosenColumns]);

  // The selection keeps only rows that are still listed.
  useEffect(() => {
    setSelected((current) => {
      if (current.size === 0) return current;
      const ids = new Set(listed.map((row) => row.id));
      const kept = [...current].filter((id) => ids.has(id));
      return kept.length === current.size ? current : new Set(kept);
    });
  }, [listed]);

  const context = useRef<RowActionContext>();
  context.current = { cache, client, scope, toast, overlay: runStateOverlay };
  const [busy] = useState(createBusyFlag);
  const busyHeld = useSyncExternalStore(busy.subscribe, busy.held);
  const [banner, setBanner] = useState<BulkOutcome | null>(null);
  const bulk = useRef<BulkContext>();
  bulk.current = { ...context.current, busy, setBanner };
  const barBox = useRef<HTMLDivElement>(null);
  const onToggle = useCallback((row: ProfileRow) => void toggleRow(context.current!, row), []);
  const onMenu = useCallback((row: ProfileRow, anchor: HTMLElement, fromKeyboard: boolean) =>
    setMenu((open) => (open?.id === row.id ? null : { id: row.id, anchor, fromKeyboard })), []);
  const onNote = useCallback((row: ProfileRow, anchor: HTMLElement) => setNote({ id: row.id, anchor }), []);
  const bulkNow = useCallback(() => bulk.current!, []);
  // The range anchor: the last row chosen without Shift, with the selection beside it.
  const anchor = useRef<SelectionAnchor | null>(null);
  const selectedNow = useRef(selected);
  selectedNow.current = selected;
  const listedNow = useRef(listed);
  listedNow.current = listed;
  const choose = useCallback((next: ReadonlySet<string>) => {
    selectedNow.current = next;
    setSelected(next);
  }, []);
  const replaceSelection = useCallback((next: ReadonlySet<string>) => {
    anchor.current = null;
    choose(next);
  }, [choose]);
  const onSelect = useCallback((id: string, range = false) => {
    const current = selectedNow.current;
    if (range) {
      anchor.current ??= { id, base: current };
      choose(rangeSelection(listedNow.current, anchor.current, id));
      return;
    }
    const next = new Set(current);
    if (!next.delete(id)) next.add(id);
    const base = new Set(next);
    base.delete(id);
    anchor.current = { id, base };
    choose(next);
  }, [choose]);
  const unselect = useCallback((ids: ReadonlySet<string>) =>
    choose(new Set([...selectedNow.current].filter((id) => !ids.has(id)))), [choose]);
  const trashFlow = useTrashFlow({ rows, rowIds, bulk: bulkNow, client, scope, unselect });
  const proxyFlow = useProxyFlow({ rows, rowIds, bulk: bulkNow, proxies: proxies.data, onRetry: () => void proxies.refetch() });
  const folderFlow = useFolderFlow({ rows, rowIds, bulk: bulkNow, selectIds: (ids) => replaceSelection(new Set(ids)) });
  const cookieFlow = useCookieFlow({ rows, bulk: bulkNow, onRetry: () => void profiles.refetch() });
  useEffect(() => setFolder({ key: folderFlow.folder, imported: folderFlow.imported }), [folderFlow.folder, folderFlow.imported]);
  // Whether the details on show opened by themselves: those leave the focus alone.
  const detailsAuto = useRef(false);
  const openDetails = useCallback((id: string) => {
    detailsAuto.current = false;
    detailsDismissed = false;
    setDetailsId(id);
    store(LAST_DETAILS_KEY, id);
  }, []);
  const closeDetails = useCallback(() => {
    if (innerWidth >= DETAILS_AUTO_OPEN_PX) detailsDismissed = true;
    setDetailsId(null);
  }, []);
  const startBlockers = useStartGate(items);
  const gate = useRef(startBlockers);
  gate.current = startBlockers;
  const blockers = useMemo(() => startBlockers(listed.map((row) => row.id)).blocked, [listed, startBlockers]);

  // Reset on every scope change.
  const lastScope = useRef(scope);
  useEffect(() => {
    if (lastScope.current === scope) return;
    lastScope.current = scope;
    setSearch("");
    setView("all");
    setTags(EMPTY_SET);
    replaceSelection(EMPTY_SET);
    setFocusedId(null);
    setMenu(null);
    setNote(null);
    setLayer(null);
    setBanner(null);
    trashFlow.reset();
    proxyFlow.reset();
    folderFlow.reset();
    cookieFlow.reset();
  }, [scope, replaceSelection, trashFlow.reset, proxyFlow.reset, folderFlow.reset, cookieFlow.reset]);

  const noteRow = note ? rows.find((row) => row.id === note.id) : undefined;
  useCloseWhenGone(note ? [note.id] : null, rowIds, false, () => setNote(null));
  // The address's "open": handled once the list has loaded, then removed.
  const openParam = route.params.get("open");
  const loaded = profiles.data !== undefined;
  const setParam = (name: string, value: string | null) => {
    const params = new URLSearchParams(route.params);
    if (value === null) params.delete(name);
    else params.set(name, value);
    setRouteParams(params);
  };
  useEffect(() => {
    if (openParam === null || !loaded) return;
    if (rows.some((row) => row.id === openParam)) openDetails(openParam);
    const params = new URLSearchParams(route.params);
    params.delete("open");
    setRouteParams(params);
  }, [openParam, loaded, rows, route.params, openDetails]);

  // On a wide window the details open by themselves, unless dismissed.
  const wide = useWindowAtLeast(DETAILS_AUTO_OPEN_PX);
  useEffect(() => {
    if (!wide || detailsId !== null || detailsDismissed || !loaded || listed.length === 0 || openParam !== null || selected.size > 0) return;
    const last = readLastDetails();
    const chosen = listed.find((row) => row.id === last) ?? listed[0]!;
    detailsAuto.current = true;
    setDetailsId(chosen.id);
  }, [wide, detailsId, loaded, listed, openParam, selected]);

  // The row whose menu is open, else the focused row, else the details' profile
  // while focus is inside the panel.
  const target = (): ProfileRow | undefined => {
    const active = document.activeElement as HTMLElement | null;
    const inPanel = active?.closest(".profile-details") ? detailsId : null;
    const id = menu?.id ?? active?.closest("tr[data-id]")?.getAttribute("data-id") ?? inPanel;
    return id === null || id === undefined ? undefined : rows.find((row) => row.id === id);
  };
  const targetRows = (forDelete = false) => commandRows(target(), selectedRows, forDelete);
  const focusedRow = () => (document.activeElement as HTMLElement | null)?.matches("tr[data-id]") === true;
  useCommand({
    id: "profiles.details", label: t("table.details_label"), shortcut: SHORTCUTS.open, when: focusedRow,
    run: () => {
      const row = target();
      if (row) openDetails(row.id);
    },
  });
  useCommand({
    id: "profiles.select", label: t("table.select_label"), shortcut: SHORTCUTS.select, when: focusedRow,
    run: () => {
      const row = target();
      if (row) onSelect(row.id);
    },
  });
  useCommand({
    id: "profiles.select_all", label: t("table.select_all"), shortcut: SHORTCUTS.selectAll, enabled: () => listed.length > 0,
    run: () => replaceSelection(new Set(listed.map((row) => row.id))),
  });
  /** Runs a change on the rows when all may be changed, else says why not. */
  const editing = (chosen: readonly ProfileRow[], one: (row: ProfileRow) => void, several: (rows: ProfileRow[]) => void) => {
    const denied = editReason(chosen);
    if (denied && chosen.length > 1) toast(denied, "error");
    else if (chosen.length > 1) several([...chosen]);
    else if (chosen[0] && !denied) one(chosen[0]);
  };
  const duplicateSeveral = (chosen: ProfileRow[]) => void duplicateRows(bulk.current!, chosen, rows);
  const pinSeveral = (chosen: ProfileRow[]) => void pinRows(bulk.current!, chosen);
  useCommand({
    id: "profiles.duplicate", label: t("menu.duplicate"), shortcut: SHORTCUTS.duplicate,
    run: () => editing(targetRows(), (row) => void duplicateRow(context.current!, row, rows), duplicateSeveral),
  });
  useCommand({
    id: "profiles.pin", label: t("menu.pin_toggle"), shortcut: SHORTCUTS.pin,
    run: () => editing(targetRows(), (row) => void pinRow(context.current!, row), pinSeveral),
  });
  useCommand({ id: "profiles.search", label: t("search.label"), shortcut: SHORTCUTS.search, run: () => searchRef.current?.focus() });
  const [form, setForm] = useState<ProfileFormTarget | null>(null);
  const [review, setReview] = useState<CountCreateRequest | null>(null);
  const editRequest = useRef(0);
  const openCreate = () => setForm({ mode: "create", values: newProfileValues() });
  /** Opens the form once the profile's detail has loaded. */
  const openEdit = async (row: ProfileRow) => {
    if (row.permissions.edit !== true || !client) return;
    const request = (editRequest.current += 1);
    const path = { params: { path: { id: row.id } } };
    try {
      const detail = await cache.fetchQuery({
        queryKey: profileKey(scope, row.id), staleTime: DETAIL_FRESH_MS,
        queryFn: async () => unwrap(await client.GET("/v1/profiles/{id}", path))!,
      });
      if (request === editRequest.current && scopeHolds(context.current!)) setForm({ mode: "edit", id: row.id, values: editValues(detail), detail });
    } catch (error) {
      if (request === editRequest.current && scopeHolds(context.current!)) showErrorToast(toast, error);
    }
  };
  useCommand({
    id: "profiles.create", label: t("toolbar.create"), shortcut: SHORTCUTS.create, enabled: () => daemon?.state.state === "connected",
    run: openCreate,
  });
  useCommand({
    id: "profiles.edit", label: t("menu.edit"), shortcut: SHORTCUTS.edit,
    run: () => {
      const row = target();
      if (row) void openEdit(row);
    },
  });
  useCommand({
    id: "profiles.toggle_run", label: t("menu.start_stop"), shortcut: SHORTCUTS.toggleRun,
    run: () => {
      const row = target();
      const chosen = targetRows();
      if (!row || chosen.length === 0) return;
      if (chosen.length === 1) void toggleRow(context.current!, row);
      else if (row.status === "running") void bulkStop(bulk.current!, chosen);
      else if (row.status === "stopped" || row.status === "error") void bulkStart(bulk.current!, chosen, gate.current);
    },
  });
  useCommand({
    id: "profiles.delete", label: t("menu.delete"), shortcut: SHORTCUTS.delete,
    run: () => {
      const chosen = targetRows(true);
      const denied = chosen.length > 1 ? trashReason(chosen) : undefined;
      if (denied) toast(denied, "error");
      else trashFlow.ask(chosen);
    },
  });

  // Escape, when no dialog or popover took it: the row menu, else the details, else
  // the search box's text while it has focus, else the selection.
  const escape = useRef<() => void>(() => undefined);
  escape.current = () => {
    if (menu) setMenu(null);
    else if (detailsId !== null) closeDetails();
    else if (document.activeElement === searchRef.current && search !== "") setSearch("");
    else replaceSelection(EMPTY_SET);
  };
  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || document.querySelector("dialog[open]")) return;
      escape.current();
    };
    addEventListener("keydown", onKey);
    return () => removeEventListener("keydown", onKey);
  }, []);

  const { scroller, onScroll, setScroll, rowHeight, from, to, reveal } = useRowWindow(listed.length);
  const [tableRem, setTableRem] = useState(80);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => {
      // Not laid out yet: keep the last width.
      if (el.clientWidth > 0) setTableRem(el.clientWidth / remPx());
      setScroll((s) => (s.height === el.clientHeight ? s : { ...s, height: el.clientHeight }));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [scroller, setScroll]);
  const shownRows = listed.slice(from, to);
  const tabbable = focusedId !== null && shownRows.some((row) => row.id === focusedId) ? focusedId : shownRows[0]?.id;

  const withValues = useMemo(() => (loaded ? columnsWithValues(rows) : undefined), [loaded, rows]);
  const layout = useMemo(() => layoutColumns({ width: tableRem, chosen: chosenColumns, syncOffered: false, withValues }),
    [tableRem, chosenColumns, withValues]);

  const focusRow = (next: ProfileRow) => {
    setFocusedId(next.id);
    reveal(next.id, listed.indexOf(next));
  };
  const onGridKey = (event: KeyboardEvent<HTMLTableSectionElement>) => {
    const el = event.target as HTMLElement;
    const tr = el.closest<HTMLElement>("tr[data-id]");
    if (!tr) return;
    const rtl = isRtl();
    const [forward, back] = rtl ? ["ArrowLeft", "ArrowRight"] : ["ArrowRight", "ArrowLeft"];
    if (el !== tr) {
      // Within the cells: across the row's controls, and back to the row.
      const controls = rowControls(tr);
      const at = controls.indexOf(el);
      if (event.key === "Escape") tr.focus();
      else if (event.key === forward && at >= 0 && at < controls.length - 1) controls[at + 1]!.focus();
      else if (event.key === back && at >= 0) (at === 0 ? tr : controls[at - 1]!).focus();
      else return;
      event.preventDefault();
      event.stopPropagation();
      return;
    }
    if (event.key === forward) {
      event.preventDefault();
      rowControls(tr)[0]?.focus();
      return;
    }
    const page = Math.max(1, Math.floor((scroller.current!.clientHeight - (scroller.current!.querySelector("thead")?.clientHeight ?? 0)) / rowHeight));
    const moves: Record<string, (index: number) => number> = {
      ArrowDown: (i) => i + 1, ArrowUp: (i) => i - 1, Home: () => 0, End: () => listed.length - 1,
      PageDown: (i) => i + page, PageUp: (i) => i - page,
    };
    const move = moves[event.key];
    if (!move) return;
    event.preventDefault();
    const index = listed.findIndex((row) => row.id === tr.getAttribute("data-id"));
    const next = listed[Math.max(0, Math.min(listed.length - 1, move(index)))];
    if (!next) return;
    if (event.shiftKey) {
      anchor.current ??= { id: listed[index]!.id, base: selected };
      choose(rangeSelection(listed, anchor.current, next.id));
    }
    focusRow(next);
  };

  const changeSort = (key: SortKey) => setSort((current) => nextSort(current, key));
  const menuRow = menu ? rows.find((row) => row.id === menu.id) : undefined;
  const detailsRow = detailsId !== null ? rows.find((row) => row.id === detailsId) : undefined;
  const clearFilters = () => {
    folderFlow.clear();
    setSearch("");
    setView("all");
    setTags(EMPTY_SET);
    const params = new URLSearchParams(route.params);
    params.delete("proxy");
    params.delete("extension");
    setRouteParams(params);
  };
  /** What the details' buttons ask: the row menu's operations and the form's edit, and
   *  start and stop as the toggle command does them. */
  const onDetailsAction = (row: ProfileRow, action: DetailsAction, anchor: HTMLElement) => {
    const actions: Record<DetailsAction, () => void> = {
      toggle: () => {
        const chosen = commandRows(row, selectedRows, false);
        if (chosen.length <= 1) void toggleRow(context.current!, row);
        else if (row.status === "running") void bulkStop(bulk.current!, chosen);
        else if (row.status === "stopped" || row.status === "error") void bulkStart(bulk.current!, chosen, gate.current);
      },
      edit: () => void openEdit(row),
      duplicate: () => void duplicateRow(context.current!, row, rows),
      pin: () => void pinRow(context.current!, row),
      move: () => folderFlow.askMove([row.id], anchor),
      delete: () => void trashRow(context.current!, row),
      "cookies-import": () => cookieFlow.importRows([row]),
      "cookies-export": () => cookieFlow.exportRow(row),
      "cookies-clear": () => cookieFlow.clearRow(row),
    };
    actions[action]();
  };
  const runningTotal = rows.filter((row) => row.status === "running").length;
  const bareEmpty = loaded && rows.length === 0;
  const daemonPhase = daemon?.state.state;
  const connected = daemonPhase === "connected";
  const createButton = (
    <Button variant="primary" disabledReason={connected ? undefined : t("inventory.unavailable")}
      onClick={() => runCommand("profiles.create")}>{t("toolbar.create")}</Button>
  );

  const knownTags = useMemo(() => [...new Set(folderRows.flatMap((row) => row.tags))].sort(collator({ sensitivity: "base", numeric: true }).compare),
    [folderRows]);
  const proxyName = (id: string) => {
    const row = rows.find((r) => r.item.profile.proxy_id === id && r.proxyLabel !== "");
    const saved = proxyItems.find((p) => p.id === id);
    return row?.proxyLabel ?? (saved ? proxyDisplayName(saved as Parameters<typeof proxyDisplayName>[0]) : id);
  };
  const usedProxies = useMemo(() => {
    const ids = new Set(listed.flatMap((row) => (row.proxy ? [row.proxy.id] : [])));
    if (proxyId !== null) ids.add(proxyId);
    return [...ids];
  }, [listed, proxyId]);
  const tagToggle = (tag: string) => setTags((current) => {
    const next = new Set(current);
    if (!next.delete(tag)) next.add(tag);
    return next;
  });
  const chips: Chip[] = [
    ...folderFlow.chips,
    ...(view !== "all" ? [{ key: "view", text: viewLabel(view), onRemove: () => setView("all") }] : []),
    ...[...tags].map((tag) => ({ key: `tag:${tag}`, text: t("filters.tag_chip", { name: tag }), onRemove: () => tagToggle(tag) })),
    ...(proxyId !== null ? [{ key: "proxy", text: t("filters.proxy_group", { name: proxyName(proxyId) }), onRemove: () => setParam("proxy", null) }] : []),
    ...(extensionId !== null ? [{
      key: "extension",
      text: extension ? t("filters.extension", { name: extension.name }) : t("filters.extension_unknown"),
      onRemove: () => setParam("extension", null),
    }] : []),
  ];
  const badge = tags.size + (proxyId !== null ? 1 : 0) + (view !== "all" ? 1 : 0);
  const toggleLayer = (kind: "filters" | "columns", anchor: HTMLElement) =>
    setLayer((open) => (open?.kind === kind ? null : { kind, anchor }));
  const allSelected = listed.length > 0 && listed.every((row) => selected.has(row.id));
  const headerLabel = (id: ColumnId | "name") => t(`table.col.${id}`);

  return (
    <section className="page profiles-page">
      <h1 className="page-title fs-20 fw-semibold">{t("nav.profiles")}</h1>
      <div className="toolbar" role="toolbar">
        {createButton}
        <input
          ref={searchRef}
          type="search"
          className="input"
          placeholder={t("search.placeholder")}
          aria-label={t("search.label")}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
          onKeyDown={(event) => {
            if (event.key !== "Escape") return;
            // The search box's own clearing comes after the menu and the details.
            event.preventDefault();
            event.stopPropagation();
            escape.current();
          }}
        />
        <Button variant="ghost" aria-expanded={layer?.kind === "filters"} aria-haspopup="dialog"
          onClick={(event) => toggleLayer("filters", event.currentTarget)}>
          {t("toolbar.filters")}
          {badge > 0 && <span className="filter-badge">{badge}</span>}
        </Button>
        <Button variant="ghost" aria-expanded={layer?.kind === "columns"} aria-haspopup="dialog"
          onClick={(event) => toggleLayer("columns", event.currentTarget)}>{t("columns.title")}</Button>
        {folderFlow.button}
        <Button variant="ghost" onClick={() => {
          void profiles.refetch();
          folderFlow.refetch();
        }}>{t("toolbar.refresh")}</Button>
      </div>
      {selected.size > 0 && (
        <div className="bulk-bar" ref={barBox}>
          <SelectionBar count={selected.size} label={t("bulk.label")} onClear={() => replaceSelection(EMPTY_SET)}
            actions={barActions(selectedRows, listed.length, startBlockers, {
              selectAll: () => replaceSelection(new Set(listed.map((row) => row.id))),
              start: () => void bulkStart(bulk.current!, selectedRows, gate.current),
              stop: () => void bulkStop(bulk.current!, selectedRows),
              proxy: () => proxyFlow.ask(selectedRows.map((row) => row.id), barBox.current!),
              move: () => folderFlow.askMove(selectedRows.map((row) => row.id), barBox.current!),
              tags: () => folderFlow.askTags(selectedRows.map((row) => row.id), barBox.current!),
              exportCookies: () => cookieFlow.exportRow(selectedRows[0]!),
              importCookies: () => cookieFlow.importRows(selectedRows),
              trash: () => trashFlow.ask(selectedRows),
            })} />
        </div>
      )}
      {banner && (
        <OutcomeBanner outcome={banner} toast={toast} onDismiss={() => setBanner(null)}
          onSelectFailed={(ids) => replaceSelection(new Set(ids.filter((id) => rowIds?.has(id))))} />
      )}
      <FilterChips chips={chips} onClear={clearFilters} />
      <div className="profile-table-scroll" ref={scroller} onScroll={onScroll}>
        <ListState what="profiles" hasData={loaded} loading={profiles.isPending && profiles.fetchStatus !== "idle"} error={profiles.error}
          onRetry={() => {
            void profiles.refetch();
            folderFlow.refetch();
          }} daemon={daemonPhase} skeletonRows={SKELETON_ROWS}>
          {listed.length === 0 && loaded ? emptyStateFor(filters, clearFilters, createButton) : (
            <table className="profile-table" role="grid" aria-label={t("table.label")} aria-multiselectable="true" aria-busy={!loaded}>
              <colgroup>
                <col style={{ width: `${SELECT_REM}rem` }} />
                <col style={layout.columns.some(({ id }) => id === "notes") ? { width: `${layout.nameWidth}rem` } : undefined} />
                {layout.columns.map(({ id, width }) => <col key={id} style={id === "notes" ? undefined : { width: `${width}rem` }} />)}
                <col style={{ width: `${layout.runWidth}rem` }} />
                <col style={{ width: `${MENU_REM}rem` }} />
              </colgroup>
              <thead>
                <tr role="row">
                  <SelectAllHeader label={t("table.select_all")} all={allSelected} some={selected.size > 0}
                    onToggle={() => replaceSelection(allSelected ? EMPTY_SET : new Set(listed.map((row) => row.id)))} />
                  {(["name", ...layout.columns.map(({ id }) => id)] as const).map((id) => (
                    <th key={id} role="columnheader" scope="col" className={`col-${id}`}
                      aria-sort={sort.key === id ? (sort.dir === "asc" ? "ascending" : "descending") : undefined}>
                      <button type="button" className="th-sort" onClick={() => changeSort(id)}
                        aria-label={id === "status" && layout.statusIcon ? headerLabel(id) : undefined}>
                        {id === "status" && layout.statusIcon ? null : headerLabel(id)}
                      </button>
                    </th>
                  ))}
                  <th role="columnheader" scope="col" className="col-run"><span className="sr-only">{t("table.col.action")}</span></th>
                  <th role="columnheader" scope="col" className="col-menu"><span className="sr-only">{t("table.col.more")}</span></th>
                </tr>
              </thead>
              <tbody onKeyDown={onGridKey}>
                {from > 0 && <tr aria-hidden="true" className="spacer" style={{ height: from * rowHeight }} />}
                {shownRows.map((row) => (
                  <Row key={row.id} row={row} now={now} columns={layout} focused={row.id === tabbable} selected={selected.has(row.id)}
                    blockedReason={blockers.get(row.id)?.reason} menuOpen={menu?.id === row.id} onToggle={onToggle} onSelect={onSelect}
                    onFocusRow={setFocusedId} onMenu={onMenu} onDetails={openDetails} onNote={onNote} />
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
          items={rowMenu(menuRow, context.current!, rows, blockers.get(menuRow.id)?.reason, {
            details: openDetails,
            edit: (row) => void openEdit(row),
            note: (row) => {
              const at = scroller.current?.querySelector<HTMLElement>(`tr[data-id="${row.id}"] .col-notes button`) ?? menu.anchor;
              setNote({ id: row.id, anchor: at });
            },
            move: (row) => folderFlow.askMove([row.id], menu.anchor),
            tags: (row) => folderFlow.askTags([row.id], menu.anchor),
            cookies: (row) => cookieFlow.openMenu(row, [row], menu.anchor, menu.fromKeyboard),
          }, {
            rows: selectedRows, busy: busyHeld, blockers: startBlockers,
            start: () => void bulkStart(bulk.current!, selectedRows, gate.current),
            stop: () => void bulkStop(bulk.current!, selectedRows),
            duplicate: () => duplicateSeveral(selectedRows),
            pin: () => pinSeveral(selectedRows),
            trash: () => trashFlow.ask(selectedRows),
            move: () => folderFlow.askMove(selectedRows.map((row) => row.id), menu.anchor),
            tags: () => folderFlow.askTags(selectedRows.map((row) => row.id), menu.anchor),
            cookies: () => cookieFlow.openMenu(menuRow, selectedRows, menu.anchor, menu.fromKeyboard),
          })} onClose={() => setMenu(null)} />
      )}
      {note && noteRow && (
        <NotePopover row={noteRow} anchor={note.anchor} onClose={() => setNote(null)}
          onSave={(text) => {
            setNote(null);
            note.anchor.focus();
            void saveNote(context.current!, noteRow, text);
          }} />
      )}
      {trashFlow.dialog}
      {form && !review && (
        <ProfileForm target={form} withQuantity rowIds={rowIds} onClose={() => setForm(null)}
          onCountCreate={(request, values, quantity) => {
            setForm({ mode: "create", values, quantity });
            setReview(request);
          }}
          startBlocked={form.mode === "create" ? startBlockers([NEW_PROFILE]).blocked.get(NEW_PROFILE)?.reason : undefined} />
      )}
      {review && (
        <CountCreateDialog request={review} onBack={() => setReview(null)} onClose={() => {
          setReview(null);
          setForm(null);
        }} />
      )}
      {proxyFlow.layers}
      {folderFlow.layers}
      {cookieFlow.layers}
      {layer?.kind === "filters" && (
        <FiltersPanel anchor={layer.anchor} onClose={() => setLayer(null)} view={view} counts={counts} onView={setView}
          knownTags={knownTags} tags={tags} onTag={tagToggle}
          proxies={usedProxies.map((id) => ({ id, name: proxyName(id) }))} proxyId={proxyId} onProxy={(id) => setParam("proxy", id)} />
      )}
      {layer?.kind === "columns" && (
        <ColumnsMenu anchor={layer.anchor} onClose={() => setLayer(null)} chosen={chosenColumns} layout={layout} syncOffered={false}
          onToggle={(id) => setChosenColumns((current) => (current.includes(id) ? current.filter((c) => c !== id) : [...current, id]))} />
      )}
      {detailsRow && (
        <SidePanel name={t("table.details_label")} storageKey={DETAILS_WIDTH_KEY} limits={DETAILS_PANEL} className="profile-details">
          <ProfileDetails row={detailsRow} now={now} blockedReason={blockers.get(detailsRow.id)?.reason ?? startBlockers([detailsRow.id]).blocked.get(detailsRow.id)?.reason}
            openedByItself={detailsAuto.current} onAction={(action, anchor) => onDetailsAction(detailsRow, action, anchor)} onClose={closeDetails} />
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
