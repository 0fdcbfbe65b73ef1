// The sidebar: the product mark, the primary navigation in its three groups with the
// current page's indicator, and the status area at its foot.

import { useLayoutEffect, useRef, type MouseEvent, type ReactNode } from "react";
import { t } from "../i18n/translate";
import { Tooltip } from "../kit/tooltip";
import { NavIcon, type NavIconName } from "./nav_icons";
import { navigate, pageAddress, type Page } from "./routes";

type NavPage = Exclude<Page, "engine">;

export const NAV_GROUPS: ReadonlyArray<ReadonlyArray<readonly [NavPage, NavIconName]>> = [
  [["profiles", "profiles"], ["proxies", "route"], ["automation", "zap"]],
  [["extensions", "ext"], ["sync", "sync"], ["team", "team"]],
  [["trash", "trash"], ["settings", "gear"]],
];

const INDICATOR_HEIGHT = 20;

/** Where the indicator sits beside an entry, in the sidebar's own coordinates. */
export const indicatorTop = (entry: DOMRect, sidebar: DOMRect): number =>
  Math.round(entry.top - sidebar.top + (entry.height - INDICATOR_HEIGHT) / 2);

function usePlacedIndicator(current: NavPage) {
  const sidebar = useRef<HTMLElement>(null);
  const list = useRef<HTMLElement>(null);
  const indicator = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const place = () => {
      const entry = list.current?.querySelector<HTMLElement>('[aria-current="page"]');
      const mark = indicator.current;
      if (!mark || !sidebar.current || !list.current) return;
      const box = entry?.getBoundingClientRect();
      const view = list.current.getBoundingClientRect();
      const visible = box !== undefined && box.bottom > view.top && box.top < view.bottom;
      mark.hidden = !visible;
      if (box && visible) mark.style.transform = `translateY(${indicatorTop(box, sidebar.current.getBoundingClientRect())}px)`;
    };
    place();
    const scroller = list.current;
    window.addEventListener("resize", place);
    scroller?.addEventListener("scroll", place, { passive: true });
    return () => {
      window.removeEventListener("resize", place);
      scroller?.removeEventListener("scroll", place);
    };
  }, [current]);
  return { sidebar, list, indicator };
}

export interface SidebarProps {
  current: NavPage;
  /** Running profiles, fed by the inventory. */
  runningCount?: number;
  /** Profiles in the trash, fed while the daemon is connected. */
  trashCount?: number;
  /** The status area at the foot. */
  systemArea?: ReactNode;
}

export function Sidebar({ current, runningCount = 0, trashCount = 0, systemArea }: SidebarProps) {
  const { sidebar, list, indicator } = usePlacedIndicator(current);
  const follow = (page: NavPage) => (event: MouseEvent<HTMLAnchorElement>) => {
    event.preventDefault();
    navigate(page);
  };
  const badge = (page: NavPage) => {
    if (page === "profiles" && runningCount > 0) {
      return (
        <Tooltip text={t("nav.running_tooltip", { count: runningCount })}>
          <span className="nav-badge nav-badge-live tnum" aria-live="polite">{runningCount}</span>
        </Tooltip>
      );
    }
    if (page === "trash" && trashCount > 0) {
      return (
        <span className="nav-badge tnum">
          <span aria-hidden="true">{trashCount}</span>
          <span className="sr-only">{t("nav.trash_count", { count: trashCount })}</span>
        </span>
      );
    }
    return null;
  };
  return (
    <aside ref={sidebar} className="sidebar bg-sidebar">
      <div className="sidebar-top">
        <NavIcon name="logo" size={20} />
        <span className="fw-semibold">{t("app.name")}</span>
      </div>
      <nav ref={list} className="sidebar-nav" aria-label={t("nav.primary")}>
        {NAV_GROUPS.map((group, at) => (
          <ul key={at} className="nav-group">
            {group.map(([page, icon]) => (
              <li key={page}>
                <a
                  href={pageAddress(page)}
                  className="nav-item"
                  aria-current={page === current ? "page" : undefined}
                  onClick={follow(page)}
                >
                  <NavIcon name={icon} />
                  <span className="truncate">{t(`nav.${page}`)}</span>
                  {badge(page)}
                </a>
              </li>
            ))}
          </ul>
        ))}
      </nav>
      <span ref={indicator} className="nav-indicator" aria-hidden="true" hidden />
      <div className="sidebar-foot">{systemArea}</div>
    </aside>
  );
}
