// The "Vorn Browser" section of the settings: the current engine with its action or
// the update check, the install's progress or failure, the damaged versions, the
// installed versions with their menu, the update settings, and the remove and
// reinstall confirmations.

import { skipToken, useMutation, useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { formatAge, formatSize } from "../i18n/format";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { ConfirmDialog } from "../kit/confirm_dialog";
import { copyText } from "../kit/copy";
import { KitIcon } from "../kit/icons";
import { Menu, type MenuItem } from "../kit/menu";
import { ListState } from "../kit/states";
import { useToast } from "../kit/toast_center";
import { errorText } from "../shell/error_texts";
import { useErrorToast } from "../shell/error_toast";
import { sessionQuery } from "../shell/host_records";
import { betaKey, profilesInventoryQuery } from "../shell/inventory";
import { useScreenInventory } from "../shell/inventory_root";
import { installBlocker, ProgressBar, useEngines } from "./install";
import { isActive, progressLine, progressPercent, spokenStatus, type InstallProgress } from "./progress";
import { installedQuery, removeVersion, setAutoUpdates, updatesQuery } from "./queries";
import { inUseCounts, reinstallBlocker, removalBlocker } from "./rules";
import { engineSummary, integrityText, isDamaged, STATUS_TONE, statusText, type EngineSummary } from "./summary";
import { defaultVersion, newestFirst, shortVersion, type InstalledBrowser } from "./versions";

export const UP_TO_DATE_MS = 3000;
const JUST_NOW_MS = 60_000;
const SKELETON_LINES = 4;

/** The channel chosen in Settings → About, as the cached beta record says. */
export function channelOf(record: unknown): "beta" | "stable" {
  const channel = typeof record === "string" ? record : (record as { channel?: unknown } | null | undefined)?.channel;
  return channel === "beta" ? "beta" : "stable";
}

/** "Last check" of the store's release. */
export function lastCheckText(read: { fetching: boolean; dataAt: number; errorAt: number }, now: number): string {
  if (read.fetching) return t("engine.checking");
  if (read.errorAt > read.dataAt) return t("engine.checked_failed", { when: formatAge(read.errorAt, now) });
  if (read.dataAt === 0) return t("engine.checked_never");
  return now - read.dataAt < JUST_NOW_MS ? t("engine.checked_now") : formatAge(read.dataAt, now);
}

function ProgressBlock({ progress }: { progress: InstallProgress }) {
  const percent = progressPercent(progress);
  return (
    <div className="engine-progress">
      <ProgressBar percent={progress.phase === "download" ? percent : "indeterminate"} label={spokenStatus(progress)} />
      <p className="engine-progress-line fs-12 muted">{progressLine(progress)}</p>
      <span className="sr-only" role="status">{spokenStatus(progress)}</span>
    </div>
  );
}

function Banner({ tone, children }: { tone: "warn" | "error"; children: ReactNode }) {
  return (
    <div className={`banner banner-${tone} engine-notice`} role={tone === "error" ? "alert" : "status"}>
      <span className="banner-icon"><KitIcon name="warn" /></span>
      <div className="engine-notice-body">{children}</div>
    </div>
  );
}

/** The first row: the engine's name and status, its action or the update check. */
function CurrentEngine({ summary, installed, progress, action, check }: {
  summary: EngineSummary; installed: readonly InstalledBrowser[]; progress: InstallProgress | undefined;
  action: { reason: string | undefined; run: () => void };
  check: { reason: string | undefined; busy: boolean; upToDate: boolean; run: () => void };
}) {
  const name = summary.version ? t("engine.current.name", { version: shortVersion(summary.version, installed) }) : t("engine.current.name_unknown");
  const label = summary.action?.kind === "update" ? "engine.action.update" : summary.action?.kind === "retry" ? "engine.action.retry" : "engine.action.install";
  return (
    <div className="engine-current">
      <div className="engine-current-head">
        <div className="engine-current-name">
          <h3 className="fs-14 fw-medium">{name}</h3>
          {summary.status !== "installing" && (
            <span className={`engine-badge tone-${STATUS_TONE[summary.status]}`}>{statusText(summary.status)}</span>
          )}
        </div>
        {summary.action ? (
          <Button variant="primary" disabledReason={action.reason} onClick={action.run}>{t(label)}</Button>
        ) : check.upToDate ? (
          <span className="engine-up-to-date tone-ok" role="status">{t("engine.status.up_to_date")}</span>
        ) : (
          <Button busy={check.busy} busyLabel={t("engine.checking")} disabledReason={check.reason} onClick={check.run}>{t("engine.check")}</Button>
        )}
      </div>
      {isActive(progress) ? <ProgressBlock progress={progress} />
        : summary.status === "failed" ? (
          <Banner tone="error">
            <p>{summary.error}</p>
            {summary.errorDetail && <p className="fs-12 muted mono">{summary.errorDetail}</p>}
          </Banner>
        ) : null}
    </div>
  );
}

function VersionRow({ item, installed, isDefault, onMenu }: {
  item: InstalledBrowser; installed: readonly InstalledBrowser[]; isDefault: boolean;
  onMenu: (item: InstalledBrowser, anchor: HTMLElement, fromKeyboard: boolean) => void;
}) {
  const button = useRef<HTMLButtonElement>(null);
  const integrity = integrityText(item);
  const onContextMenu = (event: MouseEvent) => {
    event.preventDefault();
    if (button.current) onMenu(item, button.current, false);
  };
  return (
    <tr data-version={item.version} onContextMenu={onContextMenu}>
      <td className="col-version"><div className="engine-version">
        <span className="mono">{shortVersion(item.version, installed)}</span>
        {isDefault && <span className="engine-chip" title={t("engine.current.default_help")}>{t("engine.current.default")}</span>}
        {integrity && isDamaged(item) && <span className="engine-integrity err-ink fs-12">{integrity}</span>}
      </div></td>
      <td className="col-installed">{formatAge(item.installed_at)}</td>
      <td className="col-size">{formatSize(item.size_bytes)}</td>
      <td className="col-menu">
        <button ref={button} type="button" className="btn btn-ghost btn-icon" aria-haspopup="menu"
          aria-label={t("engine.row.more", { version: item.version })}
          onClick={(event) => onMenu(item, event.currentTarget, event.detail === 0)}>
          <KitIcon name="more" />
        </button>
      </td>
    </tr>
  );
}

type Confirm = { kind: "remove" | "reinstall"; version: string } | null;

export function EngineSection() {
  const { context, daemon } = useScreenInventory();
  const { cache, client } = context;
  const toast = useToast();
  const showError = useErrorToast();
  const session = useQuery(sessionQuery);
  const engines = useEngines(daemon, session.data);
  const { progress, connected, ready, available } = engines;
  const listed = useQuery(installedQuery(client, true));
  const updates = useQuery(updatesQuery(client));
  const profiles = useQuery(profilesInventoryQuery(context));
  const beta = useQuery({ queryKey: betaKey, queryFn: skipToken });
  const now = Date.now();

  const installed = useMemo(() => newestFirst(listed.data ?? []), [listed.data]);
  const inUse = useMemo(() => inUseCounts(profiles.data?.items), [profiles.data]);
  const summary = engineSummary(installed, available.data ?? undefined, progress);
  const active = isActive(progress);
  const readiness = { connected, accountReady: ready, installBusy: active };

  const [upToDate, setUpToDate] = useState(false);
  const [checking, setChecking] = useState(false);
  const upToDateTimer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(upToDateTimer.current), []);
  const check = async () => {
    setChecking(true);
    const read = await available.refetch();
    setChecking(false);
    if (read.isError || read.data == null) return;
    setUpToDate(true);
    clearTimeout(upToDateTimer.current);
    upToDateTimer.current = setTimeout(() => setUpToDate(false), UP_TO_DATE_MS);
  };

  const [menu, setMenu] = useState<{ version: string; anchor: HTMLElement; fromKeyboard: boolean } | null>(null);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const [confirmError, setConfirmError] = useState<string | undefined>();
  const [reinstalling, setReinstalling] = useState(false);
  const remove = useMutation({
    mutationFn: (version: string) => removeVersion(cache, client, version),
    onSuccess: (_done, version) => {
      toast(t("engine.toast.removed", { version }), "ok");
      setConfirm(null);
    },
    onError: (error) => setConfirmError(errorText(error)),
  });
  const autoUpdate = useMutation({
    mutationFn: (enabled: boolean) => setAutoUpdates(cache, client, enabled),
    onError: (error) => showError(error),
  });

  const actionReason = installBlocker(engines);
  const runAction = () => {
    const chosen = summary.action;
    if (!chosen) return;
    void engines.start(chosen.version ?? available.data?.version, chosen.kind === "retry" && chosen.replace);
  };
  const itemOf = (version: string) => installed.find((item) => item.version === version);
  const blockerOf = (version: string) => removalBlocker(version, installed, inUse, progress);
  const confirmed = confirm ? itemOf(confirm.version) : undefined;
  const reinstallReason = (item: InstalledBrowser | undefined) => {
    const reason = item ? reinstallBlocker(item, inUse, readiness) : t("inventory.unavailable");
    return reason === "cli" ? t("engine.integrity.not_now") : reason;
  };
  const confirmBlock = !confirm ? undefined
    : confirm.kind === "remove" ? blockerOf(confirm.version) : reinstallReason(confirmed);
  const onConfirm = () => {
    if (!confirm || confirmBlock !== undefined) return;
    if (confirm.kind === "remove") {
      setConfirmError(undefined);
      remove.mutate(confirm.version);
      return;
    }
    setReinstalling(true);
    void engines.start(confirm.version, true).finally(() => {
      setReinstalling(false);
      setConfirm(null);
    });
  };

  const menuItem = menu ? itemOf(menu.version) : undefined;
  const menuItems: MenuItem[] = menuItem ? [
    { id: "engine.copy_path", label: t("engine.menu.copy_path"), onSelect: () => void copyText(toast, menuItem.path ?? "", t("engine.path")) },
    {
      id: "engine.remove", label: t("engine.menu.remove"), danger: true, separatorBefore: true,
      disabledReason: blockerOf(menuItem.version), onSelect: () => {
        setConfirmError(undefined);
        setConfirm({ kind: "remove", version: menuItem.version });
      },
    },
  ] : [];
  const damaged = installed.filter(isDamaged);
  const firstInstall = installed.length === 0 && active;
  const defaultOne = defaultVersion(installed);
  const loading = listed.isPending && listed.fetchStatus !== "idle";

  return (
    <section className="engine-section" aria-labelledby="engine-section-title">
      <h2 id="engine-section-title" className="fs-16 fw-semibold">{t("nav.engine")}</h2>
      {loading && <p className="muted fs-13" role="status">{t("engine.loading")}</p>}
      <ListState what="browser_versions" hasData={listed.data !== undefined} loading={loading} error={listed.error}
        onRetry={() => void listed.refetch()} skeletonRows={SKELETON_LINES}>
        <CurrentEngine summary={summary} installed={installed} progress={progress}
          action={{ reason: actionReason, run: runAction }}
          check={{
            reason: !connected ? t("daemon.strip.offline") : active ? t("engine.status.installing") : undefined, busy: checking,
            upToDate: upToDate && summary.status === "installed" && engines.availableKnown, run: () => void check(),
          }} />
        {damaged.map((item) => {
          const reason = reinstallBlocker(item, inUse, readiness);
          if (reason === "cli") return <Banner key={item.version} tone="error"><p>{t("engine.integrity.repair_cli", { version: item.version })}</p></Banner>;
          return (
            <Banner key={item.version} tone="error">
              <p>{t("engine.integrity.repair", { version: item.version })} {integrityText(item)}</p>
              {reason !== undefined && <p className="fs-12 muted">{reason}</p>}
              {reason === undefined && (
                <Button onClick={() => setConfirm({ kind: "reinstall", version: item.version })}>{t("engine.integrity.reinstall")}</Button>
              )}
            </Banner>
          );
        })}
        {!firstInstall && (
          <div className="engine-installed">
            <h3 className="fs-14 fw-medium">{t("engine.installed.title")}</h3>
            {installed.length === 0 ? <p className="muted">{t("engine.installed.empty")}</p> : (
              <table className="engine-table" aria-label={t("engine.installed.title")}>
                <thead>
                  <tr>
                    <th scope="col" className="col-version">{t("engine.col.version")}</th>
                    <th scope="col" className="col-installed">{t("engine.col.installed")}</th>
                    <th scope="col" className="col-size">{t("engine.col.size")}</th>
                    <th scope="col" className="col-menu" />
                  </tr>
                </thead>
                <tbody>
                  {installed.map((item) => (
                    <VersionRow key={item.version} item={item} installed={installed} isDefault={item === defaultOne}
                      onMenu={(row, anchor, fromKeyboard) =>
                        setMenu((open) => (open?.version === row.version ? null : { version: row.version, anchor, fromKeyboard }))} />
                  ))}
                </tbody>
              </table>
            )}
          </div>
        )}
        <div className="engine-updates">
          <h3 className="fs-14 fw-medium">{t("engine.updates.title")}</h3>
          {available.isError && !available.isFetching && !active && (
            <Banner tone="warn">
              <p>{t("engine.store.unavailable")}</p>
              <Button variant="link" onClick={() => void available.refetch()}>{t("engine.store.retry")}</Button>
            </Banner>
          )}
          <div className="engine-setting">
            <div>
              <p id="engine-auto-label">{t("engine.updates.auto")}</p>
              <p id="engine-auto-help" className="fs-12 muted">{t("engine.updates.auto_help")}</p>
            </div>
            <button type="button" role="switch" className="switch" aria-labelledby="engine-auto-label" aria-describedby="engine-auto-help"
              aria-checked={updates.data === true} title={!connected ? t("daemon.strip.offline") : undefined}
              aria-disabled={!connected || updates.data === undefined || autoUpdate.isPending || undefined}
              onClick={() => {
                if (!connected || updates.data === undefined || autoUpdate.isPending) return;
                autoUpdate.mutate(!updates.data);
              }} />
          </div>
          <div className="engine-setting">
            <div>
              <p>{t("engine.updates.channel")}</p>
              <p className="fs-12 muted">{t("engine.channel.help")}</p>
            </div>
            <span className="engine-value">{t(`engine.channel.${channelOf(beta.data)}`)}</span>
          </div>
          {!active && (
            <div className="engine-setting">
              <p>{t("engine.updates.last_check")}</p>
              <span className="engine-value">
                {lastCheckText({ fetching: available.isFetching, dataAt: available.dataUpdatedAt, errorAt: available.errorUpdatedAt }, now)}
              </span>
            </div>
          )}
        </div>
      </ListState>
      <Menu open={menu !== null && menuItem !== undefined} anchor={menu?.anchor ?? null} items={menuItems}
        onClose={() => setMenu(null)} label={menuItem ? t("engine.menu.label", { version: menuItem.version }) : undefined}
        fromKeyboard={menu?.fromKeyboard} align="end" />
      <ConfirmDialog open={confirm?.kind === "remove"} title={t("engine.remove.title", { version: confirm?.version ?? "" })}
        body={t("engine.remove.body")} actionLabel={t("engine.remove.action")} busy={remove.isPending}
        busyLabel={t("confirm.remove.busy")} blockedReason={confirm?.kind === "remove" ? confirmBlock : undefined}
        error={confirmError} onCancel={() => setConfirm(null)} onConfirm={onConfirm} />
      <ConfirmDialog open={confirm?.kind === "reinstall"} title={t("engine.integrity.reinstall_title", { version: confirm?.version ?? "" })}
        body={t("engine.integrity.reinstall_body")} actionLabel={t("engine.integrity.reinstall")} variant="primary"
        busy={reinstalling} busyLabel={t("engine.integrity.reinstalling")}
        blockedReason={confirm?.kind === "reinstall" && !reinstalling ? confirmBlock : undefined}
        onCancel={() => setConfirm(null)} onConfirm={onConfirm} />
    </section>
  );
}
