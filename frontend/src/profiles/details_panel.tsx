// The profile details panel: one profile's header with its start/stop button, edit and
// short action menu, and its four tabs. What the buttons do is the screen's: the panel
// reports each action with the control it came from.

import { useQuery } from "@tanstack/react-query";
import { useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { KitIcon } from "../kit/icons";
import { Menu, type MenuItem } from "../kit/menu";
import { InventoryReadError } from "../shell/api_error";
import { errorText } from "../shell/error_texts";
import { useScreenInventory } from "../shell/inventory_root";
import { editBlocker, trashBlocker } from "./actions";
import { Overview } from "./details_overview";
import { NetworkTab, StorageTab } from "./details_tabs";
import { IdentityTab } from "./identity_view";
import { mayRead, profileDetailQuery } from "./profile_detail";
import type { ProfileRow } from "./rows";
import { runControl } from "./table";
import "./details.css";

export type DetailsAction =
  | "toggle" | "edit" | "duplicate" | "pin" | "move" | "delete" | "cookies-import" | "cookies-export" | "cookies-clear";
export type DetailsTab = "overview" | "identity" | "network" | "storage";
const TABS: readonly DetailsTab[] = ["overview", "identity", "network", "storage"];

export interface ProfileDetailsProps {
  row: ProfileRow;
  now: number;
  /** Why the row may not start: the engine gate. */
  blockedReason: string | undefined;
  /** Opened by the screen itself, on a wide window: focus stays where it is. */
  openedByItself: boolean;
  onAction: (action: DetailsAction, anchor: HTMLElement) => void;
  onClose: () => void;
}

function actionItems(row: ProfileRow, act: (action: DetailsAction) => void): MenuItem[] {
  const denied = editBlocker(row);
  return [
    { id: "profiles.details.duplicate", label: t("menu.duplicate"), disabledReason: denied, onSelect: () => act("duplicate") },
    { id: "profiles.details.pin", label: t(row.pinned ? "menu.unpin" : "menu.pin"), disabledReason: denied, onSelect: () => act("pin") },
    { id: "profiles.details.move", label: t("menu.move"), disabledReason: denied, onSelect: () => act("move") },
    {
      id: "profiles.details.delete", label: t("menu.delete"), danger: true, separatorBefore: true,
      disabledReason: denied ?? trashBlocker(row), onSelect: () => act("delete"),
    },
  ];
}

const STEP: Readonly<Record<string, number>> = { ArrowRight: 1, ArrowLeft: -1 };

export function ProfileDetails({ row, now, blockedReason, openedByItself, onAction, onClose }: ProfileDetailsProps) {
  const { context } = useScreenInventory();
  const allowed = mayRead(row.permissions);
  const detail = useQuery(profileDetailQuery(context, row.id, allowed));
  const [tab, setTab] = useState<DetailsTab>("overview");
  const [menuOpen, setMenuOpen] = useState(false);
  const more = useRef<HTMLButtonElement>(null);
  const tabList = useRef<HTMLDivElement>(null);
  const run = runControl(row, blockedReason);

  // Each profile opens on its overview; one the user opened takes the focus there.
  useLayoutEffect(() => {
    setTab("overview");
    setMenuOpen(false);
    if (!openedByItself) tabList.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.focus();
  }, [row.id]);

  const onTabKey = (event: KeyboardEvent<HTMLButtonElement>) => {
    const step = STEP[event.key] ?? 0;
    const at = TABS.indexOf(tab);
    const next = event.key === "Home" ? 0 : event.key === "End" ? TABS.length - 1 : step !== 0 ? (at + step + TABS.length) % TABS.length : -1;
    if (next < 0) return;
    event.preventDefault();
    setTab(TABS[next]!);
    tabList.current?.querySelector<HTMLElement>(`[data-tab="${TABS[next]}"]`)?.focus();
  };
  const act = (action: DetailsAction) => (event: { currentTarget: HTMLElement }) => onAction(action, event.currentTarget);

  return (
    <div
      className="profile-details-body"
      onKeyDown={(event) => {
        if (event.key !== "Escape" || event.defaultPrevented) return;
        event.stopPropagation();
        onClose();
      }}
    >
      <header className="profile-details-head">
        <h2 className="fs-16 fw-semibold truncate" title={row.name}>{row.name}</h2>
        <Button variant="ghost" onClick={onClose}>{t("dialog.close")}</Button>
      </header>
      <div className="profile-details-actions">
        <Button variant={run.variant} aria-label={run.label} disabledReason={run.disabledReason} onClick={act("toggle")}>{run.text}</Button>
        <Button disabledReason={editBlocker(row)} onClick={act("edit")}>{t("details.edit")}</Button>
        <Button ref={more} variant="ghost" aria-label={t("menu.label", { name: row.name })} aria-haspopup="menu" aria-expanded={menuOpen}
          onClick={() => setMenuOpen((open) => !open)}>⋯</Button>
        <Menu open={menuOpen} anchor={more.current} label={t("menu.label", { name: row.name })} onClose={() => setMenuOpen(false)}
          items={actionItems(row, (action) => more.current && onAction(action, more.current))} />
      </div>
      {detail.isError && (
        <div className="banner banner-error" role="alert">
          <span className="banner-icon"><KitIcon name="error" /></span>
          {errorText(new InventoryReadError(detail.error))}
        </div>
      )}
      <div ref={tabList} role="tablist" aria-label={t("details.tabs")} className="tabs profile-details-tabs">
        {TABS.map((id) => (
          <button key={id} type="button" role="tab" id={`profile-tab-${id}`} data-tab={id} aria-selected={tab === id}
            aria-controls="profile-tab-panel" tabIndex={tab === id ? 0 : -1} onClick={() => setTab(id)} onKeyDown={onTabKey}>
            {t(id === "identity" ? "identity.title" : `details.${id}`)}
          </button>
        ))}
      </div>
      <div role="tabpanel" id="profile-tab-panel" aria-labelledby={`profile-tab-${tab}`} className="profile-details-panel">
        {tab === "overview" && <Overview row={row} now={now} detail={detail.data} allowed={allowed} />}
        {tab === "identity" && <IdentityTab row={row} detail={detail.data} allowed={allowed} />}
        {tab === "network" && <NetworkTab row={row} now={now} />}
        {tab === "storage" && <StorageTab row={row} onAction={onAction} />}
      </div>
    </div>
  );
}
