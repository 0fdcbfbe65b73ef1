// The window's layouts: the product shell (sidebar and content column) and the
// reduced one of the start-up and sign-in screens, with the skip link, the window
// title and the focus rule on navigation.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { t } from "../i18n/translate";
import { ExtensionsScreen } from "../engines/extensions_screen";
import { EngineSection } from "../engines/section";
import { Dialog } from "../kit/dialog";
import { ProfilesScreen, useRunningCount } from "../profiles/screen";
import { useTrashCount } from "../profiles/trash_list";
import { TrashScreen } from "../profiles/trash_screen";
import { ProxiesScreen } from "../proxies/screen";
import { FolderHostContext } from "./folder_host";
import { DEFAULT_PAGE, navigate, type Route } from "./routes";
import { Sidebar } from "./sidebar";

export const FOLDERS_COLLAPSED_KEY = "vorn-folders-collapsed";
export const FOLDER_COLUMN_WIDTH = 232;
export const FOLDER_COLUMN_MIN_WINDOW = 1356;

type Shown = Exclude<Route["page"], "settings">;

/** The first frame drawn after the product shell's first commit, as a performance
 *  mark: the page's start-up figure. */
export const FIRST_FRAME_MARK = "vorn:first-frame";

function markFirstFrame() {
  if (performance.getEntriesByName(FIRST_FRAME_MARK).length > 0) return;
  requestAnimationFrame(() => {
    if (performance.getEntriesByName(FIRST_FRAME_MARK).length === 0) performance.mark(FIRST_FRAME_MARK);
  });
}

export const pageTitle = (page: Route["page"]): string => t(`nav.${page}`);

/** The window title for the page shown (the settings title while settings is open). */
export function useWindowTitle(title: string): void {
  useEffect(() => {
    document.title = t("nav.window_title", { page: title });
  }, [title]);
}

function focusMain() {
  const main = document.getElementById("main");
  const target = main?.querySelector<HTMLElement>("h1") ?? main;
  if (!target) return;
  if (!target.hasAttribute("tabindex")) target.tabIndex = -1;
  target.focus({ preventScroll: true });
}

/** After every change of page but the first render, focus goes to the page's
 *  heading (else its main region), without scrolling. */
export function useFocusOnNavigation(page: string): void {
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    // The settings dialog takes focus itself.
    if (page !== "settings") focusMain();
  }, [page]);
}

/** The first focusable element: moves focus to the main region instead of following
 *  its link. */
export function SkipLink() {
  return (
    <a
      className="skip-link"
      href="#main"
      onClick={(event) => {
        event.preventDefault();
        document.getElementById("main")?.focus({ preventScroll: true });
      }}
    >
      {t("nav.skip_to_content")}
    </a>
  );
}

/** The start-up and sign-in screens: skip link, the daemon's strip, the screen. */
export function ReducedLayout({ strip, children }: { strip?: ReactNode; children: ReactNode }) {
  return (
    <div className="reduced-layout">
      <SkipLink />
      {strip}
      <main id="main" tabIndex={-1} className="reduced-main">{children}</main>
    </div>
  );
}

function readCollapsed(): boolean {
  try {
    return window.localStorage.getItem(FOLDERS_COLLAPSED_KEY) !== "0";
  } catch {
    return true;
  }
}

/** The profiles page's folder column: collapsed unless the storage holds "0". */
export function useFolderColumn(): { collapsed: boolean; toggle: () => void } {
  const [collapsed, setCollapsed] = useState(readCollapsed);
  const toggle = useCallback(() => {
    setCollapsed((was) => {
      try {
        window.localStorage.setItem(FOLDERS_COLLAPSED_KEY, was ? "0" : "1");
      } catch {
        // The choice lasts for this page only.
      }
      return !was;
    });
  }, []);
  return useMemo(() => ({ collapsed, toggle }), [collapsed, toggle]);
}

function useMinWidth(px: number): boolean {
  const query = `(min-width: ${px}px)`;
  return useSyncExternalStore(
    (listener) => {
      const media = window.matchMedia(query);
      media.addEventListener("change", listener);
      return () => media.removeEventListener("change", listener);
    },
    () => window.matchMedia(query).matches,
  );
}

/** A page not built yet: its title as its heading and nothing else. */
function PagePlaceholder({ page }: { page: Shown }) {
  return (
    <section className="page">
      <h1 className="page-title fs-20 fw-semibold">{pageTitle(page)}</h1>
    </section>
  );
}

const SHOWN: readonly Shown[] = ["profiles", "sync", "team", "proxies", "extensions", "trash"];
const shownPage = (page: Route["page"]): Shown => (SHOWN.includes(page as Shown) ? (page as Shown) : "automation");

function SettingsDialog({ section, onClose }: { section: Route["section"]; onClose: () => void }) {
  return (
    <Dialog open title={t("nav.settings")} width={960} onClose={onClose} className="settings-dialog">
      {section === "engine" ? <EngineSection /> : null}
    </Dialog>
  );
}

export interface ProductShellProps {
  route: Route;
  /** The daemon's strip, above the page. */
  strip?: ReactNode;
  /** The first-run browser-install banner, below the strip. */
  banner?: ReactNode;
  /** The status area at the foot of the sidebar. */
  systemArea?: ReactNode;
}

export function ProductShell({ route, strip, banner, systemArea }: ProductShellProps) {
  const settingsOpen = route.page === "settings";
  // Settings opens over the last page that was not settings.
  const behind = useRef<Shown>(DEFAULT_PAGE);
  if (!settingsOpen) behind.current = shownPage(route.page);
  const page = behind.current;
  const folders = useFolderColumn();
  const wide = useMinWidth(FOLDER_COLUMN_MIN_WINDOW);
  const folderColumn = page === "profiles" && !folders.collapsed && wide;
  const [column, setColumn] = useState<HTMLElement | null>(null);
  const folderHost = useMemo(() => ({ ...folders, wide, column: folderColumn ? column : null }), [folders, wide, folderColumn, column]);
  const runningCount = useRunningCount();
  const trashCount = useTrashCount();

  useEffect(markFirstFrame, []);
  useWindowTitle(pageTitle(settingsOpen ? "settings" : page));
  useFocusOnNavigation(route.page);

  return (
    <div className="shell">
      <SkipLink />
      <Sidebar current={settingsOpen ? "settings" : page} runningCount={runningCount} trashCount={trashCount} systemArea={systemArea} />
      <div className="shell-content">
        {strip}
        {banner}
        <main
          id="main"
          tabIndex={-1}
          className="shell-main"
          style={{ gridTemplateColumns: `${folderColumn ? FOLDER_COLUMN_WIDTH : 0}px minmax(0, 1fr)` }}
        >
          {folderColumn ? <aside ref={setColumn} className="folder-column" aria-label={t("folders.title")} /> : <span />}
          {page === "profiles" ? <FolderHostContext.Provider value={folderHost}><ProfilesScreen key={page} /></FolderHostContext.Provider>
            : page === "proxies" ? <ProxiesScreen key={page} />
            : page === "extensions" ? <ExtensionsScreen key={page} />
            : page === "trash" ? <TrashScreen key={page} />
            : <PagePlaceholder key={page} page={page} />}
        </main>
      </div>
      {settingsOpen && <SettingsDialog section={route.section} onClose={() => navigate(page)} />}
    </div>
  );
}
