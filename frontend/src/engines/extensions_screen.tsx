// The Extensions screen: the daemon's library of browser extensions, adding one from
// a folder, an archive or a typed path, the profiles that use each, and removing one.

import { useQuery } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { Menu, type MenuItem } from "../kit/menu";
import { EmptyState, ListState } from "../kit/states";
import { useToast } from "../kit/toast_center";
import { useRowWindow } from "../profiles/row_window";
import { useNow } from "../profiles/screen";
import { useCommand } from "../shell/command_registry";
import { showErrorToast } from "../shell/error_toast";
import { pickFilePath, pickFolder } from "../shell/file_access";
import { isHost } from "../shell/host_bridge";
import { profilesInventoryQuery } from "../shell/inventory";
import { useScreenInventory } from "../shell/inventory_root";
import { SHORTCUTS } from "../shell/shortcuts";
import {
  addedText, addExtension, addFailureText, extensionsQuery, libraryOrder, refusalText, searchLibrary, type LibraryExtension,
} from "./extension_library";
import { ExtensionPathDialog, type ExtensionSource } from "./extension_path_dialog";
import { RemoveConfirm, useExtensionRemoval } from "./extension_removal";
import { ExtensionRow, menuButtonOf, usersAddress } from "./extension_table";
import "./extensions.css";

const SKELETON_ROWS = 4;
/** The "Added" ages move on every minute. */
export const ADDED_CLOCK_MS = 60_000;
const EMPTY: LibraryExtension[] = [];
const ARCHIVE_EXTENSIONS = ["zip", "crx"];

type MenuAt = { id: string; anchor: HTMLElement | null; point?: { x: number; y: number }; fromKeyboard: boolean };

/** A path from the desktop program's picker; undefined when the user cancelled. */
const pickPath = (source: ExtensionSource) => (source === "folder"
  ? pickFolder(t("extensions.picker.folder_title"))
  : pickFilePath(t("extensions.picker.file_title"), [{ name: t("extensions.filter.archive"), extensions: ARCHIVE_EXTENSIONS }]));

export function ExtensionsScreen() {
  const { context, daemon } = useScreenInventory();
  const { cache, client } = context;
  const toast = useToast();
  const now = useNow(ADDED_CLOCK_MS);
  const library = useQuery(extensionsQuery(client));
  const profiles = useQuery(profilesInventoryQuery(context));
  const connected = daemon?.state.state === "connected";
  const offline = connected ? undefined : t("extensions.reason.offline");
  const all = library.data ?? EMPTY;
  const loaded = library.data !== undefined;

  const [search, setSearch] = useState("");
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const [pathDialog, setPathDialog] = useState<{ source: ExtensionSource; error?: string } | null>(null);
  const [adding, setAdding] = useState(false);
  const [focusAfterAdd, setFocusAfterAdd] = useState<string | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const pointAnchor = useRef<HTMLSpanElement>(null);
  const removal = useExtensionRemoval(context, toast);

  const ordered = useMemo(() => libraryOrder(all), [all]);
  const listed = useMemo(() => searchLibrary(ordered, search), [ordered, search]);
  const byId = useMemo(() => new Map(all.map((entry) => [entry.id, entry])), [all]);
  const names = useMemo(() => new Map((profiles.data?.items ?? []).map((item) => [item.profile.id, item.profile.name])), [profiles.data]);

  // Adding: through the program's pickers, else by a typed path.
  const addingRef = useRef(false);
  const submit = async (path: string, fromDialog: boolean) => {
    if (addingRef.current) return;
    addingRef.current = true;
    setAdding(true);
    if (fromDialog) setPathDialog((open) => open && { source: open.source });
    try {
      const added = await addExtension(cache, client, path);
      toast(addedText(added), added.existing ? "info" : "ok");
      setPathDialog(null);
      setFocusAfterAdd(added.entry.id);
    } catch (error) {
      if (fromDialog) setPathDialog((open) => open && { source: open.source, error: addFailureText(error) });
      else {
        const refused = refusalText(error);
        if (refused !== undefined) toast(refused, "error");
        else showErrorToast(toast, error);
      }
    } finally {
      addingRef.current = false;
      setAdding(false);
    }
  };
  const add = async (source: ExtensionSource) => {
    if (addingRef.current || offline) return;
    if (!isHost()) {
      setPathDialog({ source });
      return;
    }
    let path: string | undefined;
    try {
      path = await pickPath(source);
    } catch (error) {
      showErrorToast(toast, error);
      return;
    }
    if (path) await submit(path, false);
  };

  // Rows: the window drawn, the focus and the menus.
  const { scroller, onScroll, rowHeight, from, to, reveal } = useRowWindow(listed.length);
  const shown = listed.slice(from, to);
  const tabbable = focusedId !== null && shown.some((entry) => entry.id === focusedId) ? focusedId : shown[0]?.id;
  const focusRow = (id: string) => {
    setFocusedId(id);
    reveal(id, listed.findIndex((entry) => entry.id === id));
  };
  // An added extension's row takes the focus once it is listed.
  useEffect(() => {
    if (focusAfterAdd === null || !listed.some((entry) => entry.id === focusAfterAdd)) return;
    setFocusAfterAdd(null);
    focusRow(focusAfterAdd);
  }, [focusAfterAdd, listed]);

  const onMenu = useCallback((id: string, at: HTMLElement | { x: number; y: number }, fromKeyboard: boolean) =>
    setMenu((open) => (open?.id === id ? null : at instanceof HTMLElement
      ? { id, anchor: at, fromKeyboard }
      : { id, anchor: null, point: at, fromKeyboard })), []);
  const onRowKey = (event: KeyboardEvent<HTMLTableSectionElement>) => {
    const tr = event.target as HTMLElement;
    if (!tr.matches("tr[data-id]")) return;
    const index = listed.findIndex((entry) => entry.id === tr.getAttribute("data-id"));
    if (index < 0) return;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      const next = listed[Math.max(0, Math.min(listed.length - 1, index + (event.key === "ArrowDown" ? 1 : -1)))];
      if (next) focusRow(next.id);
    } else if (event.key === "Enter") {
      const button = menuButtonOf(tr);
      if (button) onMenu(listed[index]!.id, button, true);
    } else return;
    event.preventDefault();
  };

  const focusedEntry = (): LibraryExtension | undefined => {
    const id = (document.activeElement as HTMLElement | null)?.closest(".extension-table tr[data-id]")?.getAttribute("data-id");
    return id ? byId.get(id) : undefined;
  };
  useCommand({
    id: "extensions.remove", label: t("extensions.confirm.action"), shortcut: SHORTCUTS.delete,
    enabled: () => connected && focusedEntry() !== undefined, run: () => removal.ask(focusedEntry()!),
  });
  useCommand({
    id: "extensions.search", label: t("extensions.search.placeholder"), shortcut: SHORTCUTS.search,
    enabled: () => all.length > 0, run: () => searchRef.current?.focus(),
  });

  const menuEntry = menu ? byId.get(menu.id) : undefined;
  const menuItems = (entry: LibraryExtension): MenuItem[] => [
    ...(entry.used_by.length > 0
      ? [{ id: "extensions.row.show_profiles", label: t("extensions.menu.show_profiles"), onSelect: () => void (location.hash = usersAddress(entry.id)) }]
      : []),
    { id: "extensions.row.remove", label: t("extensions.menu.remove"), danger: true, separatorBefore: entry.used_by.length > 0,
      disabledReason: offline, onSelect: () => removal.ask(entry) },
  ];

  const addArchive = (
    <Button variant="primary" busy={adding} busyLabel={t("extensions.add_dialog.adding")} disabledReason={offline}
      onClick={() => void add("archive")}>{t("extensions.add")}</Button>
  );
  const loading = library.isPending && library.fetchStatus !== "idle";

  return (
    <section className="page extensions-page">
      <header className="extensions-header">
        <h1 className="page-title fs-20 fw-semibold">{t("extensions.title")}</h1>
        <span className="extensions-header-actions">
          <Button variant="secondary" disabledReason={offline} onClick={() => void add("folder")}>{t("extensions.add.folder")}</Button>
          {addArchive}
        </span>
      </header>
      {all.length > 0 && (
        <div className="extensions-toolbar" role="search">
          <input ref={searchRef} type="search" className="input" placeholder={t("extensions.search.placeholder")}
            aria-label={t("extensions.search.label")} value={search} disabled={library.isError}
            onChange={(event) => setSearch(event.target.value)} />
        </div>
      )}
      <div className="extension-table-scroll" ref={scroller} onScroll={onScroll}>
        <ListState what="extensions" hasData={loaded} loading={loading} error={library.error} daemon={daemon?.state.state}
          onRetry={() => void library.refetch()} skeletonRows={SKELETON_ROWS}>
          {listed.length === 0 ? (
            search.trim() !== "" ? (
              <EmptyState kind="filtered" title={t("extensions.empty.filtered_title")} body={t("extensions.empty.filtered_body")}
                onClearFilters={() => setSearch("")} />
            ) : (
              <EmptyState title={t("extensions.empty.title")} body={t("extensions.empty.body")}>{addArchive}</EmptyState>
            )
          ) : (
            <table className="profile-table extension-table" aria-label={t("extensions.table.label")}>
              <thead>
                <tr>
                  <th scope="col" className="col-name">{t("extensions.col.name")}</th>
                  <th scope="col" className="col-description">{t("extensions.col.description")}</th>
                  <th scope="col" className="col-used-by">{t("extensions.col.used_by")}</th>
                  <th scope="col" className="col-added">{t("extensions.col.added")}</th>
                  <th scope="col" className="col-menu"><span className="sr-only">{t("table.col.more")}</span></th>
                </tr>
              </thead>
              <tbody onKeyDown={onRowKey}>
                {from > 0 && <tr aria-hidden="true" className="spacer" style={{ height: from * rowHeight }} />}
                {shown.map((entry) => (
                  <ExtensionRow key={entry.id} entry={entry} now={now} focused={entry.id === tabbable} menuOpen={menu?.id === entry.id}
                    onFocusRow={setFocusedId} onMenu={onMenu} />
                ))}
                {to < listed.length && <tr aria-hidden="true" className="spacer" style={{ height: (listed.length - to) * rowHeight }} />}
              </tbody>
            </table>
          )}
        </ListState>
        {loading && <span className="sr-only" role="status">{t("extensions.loading")}</span>}
      </div>
      <span ref={pointAnchor} className="extension-point" aria-hidden="true"
        style={menu?.point ? { left: menu.point.x, top: menu.point.y } : undefined} />
      {menu && menuEntry && (
        <Menu open anchor={menu.anchor ?? pointAnchor.current} fromKeyboard={menu.fromKeyboard}
          label={t("extensions.more", { name: menuEntry.name })} items={menuItems(menuEntry)} onClose={() => setMenu(null)} />
      )}
      {pathDialog && (
        <ExtensionPathDialog source={pathDialog.source} busy={adding} error={pathDialog.error}
          onCancel={() => setPathDialog(null)} onSubmit={(path) => void submit(path, true)} />
      )}
      {removal.removal && (
        <RemoveConfirm removal={removal.removal} names={names} blockedReason={offline} onCancel={removal.cancel}
          onConfirm={() => void removal.confirm()} />
      )}
    </section>
  );
}
