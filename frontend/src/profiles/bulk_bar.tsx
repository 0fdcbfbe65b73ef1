// The Profiles screen's bulk controls: the selection bar's actions with their
// disabled reasons, the result banner under the toolbar, the trash confirmation and
// the proxy chooser with its confirmation.

import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { ConfirmDialog } from "../kit/confirm_dialog";
import { KitIcon } from "../kit/icons";
import type { SelectionAction } from "../kit/selection_bar";
import type { ToastFunction } from "../kit/toast_center";
import type { ProxyInventoryItem } from "../shell/daemon_paths";
import { fixActionFor } from "../shell/error_toast";
import { proxyDisplayName } from "../shell/run_states";
import { trashBlocker } from "./actions";
import { cookieReason, exportReason } from "./cookies";
import { FAILURES_SHOWN, type BulkOutcome } from "./bulk_outcome";
import { Popover } from "./popover";
import type { ProfileRow, StartBlockers } from "./rows";
import { DEFAULT_RETENTION_DAYS } from "./trash_rows";

const PROXY_POPOVER_PX = 300;

/** Why the rows may not be changed: the first one without the edit permission. */
export function editReason(rows: readonly ProfileRow[]): string | undefined {
  const denied = rows.find((row) => row.permissions.edit !== true);
  if (!denied) return undefined;
  return denied.name !== "" ? t("inventory.restricted_profile", { name: denied.name }) : t("inventory.restricted");
}

/** Why none of the rows starts: none is stopped, or every stopped one is blocked. */
export function startReason(rows: readonly ProfileRow[], blockers: StartBlockers): string | undefined {
  const candidates = rows.filter((row) => row.status === "stopped" || row.status === "error");
  if (candidates.length === 0) return t("bulk.start_none");
  const { launchable, blocked } = blockers(candidates.map((row) => row.id));
  if (launchable.length > 0) return undefined;
  return blocked.get(candidates.find((row) => blocked.has(row.id))?.id ?? "")?.reason ?? t("engine.block.none");
}

export const stopReason = (rows: readonly ProfileRow[]) =>
  rows.some((row) => row.status === "running") ? undefined : t("bulk.stop_none");

/** Why the rows may not go to the trash: the edit permission, else the first
 *  row's blocker. */
export const trashReason = (rows: readonly ProfileRow[]) =>
  editReason(rows) ?? rows.map(trashBlocker).find((reason) => reason !== undefined);

export interface BarHandlers {
  selectAll: () => void;
  start: () => void;
  stop: () => void;
  proxy: () => void;
  move?: () => void;
  tags?: () => void;
  exportCookies: () => void;
  importCookies: () => void;
  trash: () => void;
}

/** The selection bar's actions in their order; danger last. */
export function barActions(selected: readonly ProfileRow[], listed: number, blockers: StartBlockers, on: BarHandlers): SelectionAction[] {
  return [
    ...(listed > selected.length
      ? [{ id: "profiles.bulk.select_all", label: t("bulk.select_all", { count: listed }), onSelect: on.selectAll }]
      : []),
    { id: "profiles.bulk.start", label: t("bulk.start"), disabledReason: startReason(selected, blockers), onSelect: on.start },
    { id: "profiles.bulk.stop", label: t("bulk.stop"), disabledReason: stopReason(selected), onSelect: on.stop },
    { id: "profiles.bulk.proxy", label: t("bulk.proxy"), disabledReason: editReason(selected), onSelect: on.proxy },
    ...(on.move ? [{ id: "profiles.bulk.move", label: t("bulk.move"), disabledReason: editReason(selected), onSelect: on.move }] : []),
    ...(on.tags ? [{ id: "profiles.bulk.tags", label: t("bulk.tags"), disabledReason: editReason(selected), onSelect: on.tags }] : []),
    { id: "profiles.bulk.export_cookies", label: t("bulk.export_cookies"), more: true, disabledReason: exportReason(selected), onSelect: on.exportCookies },
    { id: "profiles.bulk.import_cookies", label: t("bulk.import_cookies"), more: true, disabledReason: cookieReason(selected), onSelect: on.importCookies },
    { id: "profiles.bulk.delete", label: t("bulk.delete"), danger: true, disabledReason: trashReason(selected), onSelect: on.trash },
  ];
}

export interface OutcomeBannerProps {
  outcome: BulkOutcome;
  toast: ToastFunction;
  onSelectFailed: (ids: string[]) => void;
  onDismiss: () => void;
}

export function OutcomeBanner({ outcome, toast, onSelectFailed, onDismiss }: OutcomeBannerProps) {
  const rest = outcome.failures.length - FAILURES_SHOWN;
  const fix = outcome.fixCode === undefined ? undefined : fixActionFor(outcome.fixCode, toast);
  return (
    <div className={`banner banner-${outcome.tone} bulk-banner`} role="status">
      <span className="banner-icon"><KitIcon name={outcome.tone === "error" ? "error" : "warn"} /></span>
      <div className="bulk-banner-text">
        <p className="fw-semibold">{outcome.title}</p>
        {outcome.failures.length > 0 && (
          <ul>
            {outcome.failures.slice(0, FAILURES_SHOWN).map((f) => (
              <li key={f.id} className="truncate">{t("bulk.result.failure", { name: f.name, reason: f.message })}</li>
            ))}
          </ul>
        )}
        {rest > 0 && <p className="muted">{t("bulk.result.more", { count: rest })}</p>}
      </div>
      {fix ? <Button onClick={fix.onClick}>{fix.label}</Button> : outcome.failures.length > 0 && (
        <Button onClick={() => onSelectFailed(outcome.failures.map((f) => f.id))}>{t("bulk.result.select_failed")}</Button>
      )}
      <Button variant="ghost" onClick={onDismiss}>{t("bulk.result.dismiss")}</Button>
    </div>
  );
}

export interface TrashDialogProps {
  rows: readonly ProfileRow[];
  days: number | undefined;
  progress: { done: number; total: number } | undefined;
  running: boolean;
  blockedReason: string | undefined;
  error: string | undefined;
  onConfirm: () => void;
  onStop: () => void;
  onCancel: () => void;
}

export function TrashDialog({ rows, days = DEFAULT_RETENTION_DAYS, progress, running, blockedReason, error, onConfirm, onStop, onCancel }: TrashDialogProps) {
  const several = rows.length > 1;
  return (
    <ConfirmDialog
      open
      title={several ? t("confirm.trash_many.title", { count: rows.length }) : t("confirm.trash.title", { name: rows[0]?.name ?? "" })}
      body={several ? t("confirm.trash_many.body", { days }) : t("confirm.trash.body", { days })}
      items={rows.map((row) => row.name)}
      actionLabel={t("confirm.trash.action")}
      busy={running}
      busyLabel={progress ? t("bulk.progress.trash", progress) : t("confirm.trash.busy")}
      blockedReason={blockedReason}
      error={error}
      onConfirm={onConfirm}
      onStop={onStop}
      onCancel={onCancel}
    />
  );
}

export type ProxyChoice = { id: string | null; name: string };

export interface ProxyPopoverProps {
  anchor: HTMLElement;
  count: number;
  proxies: readonly ProxyInventoryItem[] | undefined;
  onRetry: () => void;
  onPick: (choice: ProxyChoice) => void;
  onClose: () => void;
}

export function ProxyPopover({ anchor, count, proxies, onRetry, onPick, onClose }: ProxyPopoverProps) {
  const entry = (choice: ProxyChoice, key: string) => (
    <li key={key}><button type="button" className="menu-item" onClick={() => onPick(choice)}>{choice.name}</button></li>
  );
  return (
    <Popover anchor={anchor} label={t("proxy_bulk.title")} width={PROXY_POPOVER_PX} onClose={onClose} className="proxy-popover">
      <h2 className="fs-14 fw-semibold">{t("proxy_bulk.title")}</h2>
      <p className="muted">{t("proxy_bulk.help", { count })}</p>
      <ul className="proxy-choices" aria-label={t("proxy_bulk.list")}>
        {entry({ id: null, name: t("proxy_bulk.none") }, "direct")}
        {proxies?.map((proxy) => entry({ id: proxy.id, name: proxyDisplayName(proxy) }, proxy.id))}
      </ul>
      {proxies === undefined ? (
        <p className="muted">{t("proxy_bulk.unavailable")} <Button variant="link" onClick={onRetry}>{t("error.retry")}</Button></p>
      ) : proxies.length === 0 && <p className="muted">{t("proxy_bulk.empty")}</p>}
    </Popover>
  );
}

export interface ProxyConfirmProps {
  choice: ProxyChoice;
  count: number;
  running: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ProxyConfirm({ choice, count, running, onConfirm, onCancel }: ProxyConfirmProps) {
  const direct = choice.id === null;
  return (
    <ConfirmDialog
      open
      variant="primary"
      title={direct ? t("proxy_bulk.confirm_direct.title", { count }) : t("proxy_bulk.confirm.title", { name: choice.name, count })}
      body={direct ? t("proxy_bulk.confirm_direct.body") : t("proxy_bulk.confirm.body")}
      actionLabel={t("proxy_bulk.confirm.action")}
      busy={running}
      busyLabel={t("proxy_bulk.confirm.busy")}
      onConfirm={onConfirm}
      onCancel={onCancel}
    />
  );
}
