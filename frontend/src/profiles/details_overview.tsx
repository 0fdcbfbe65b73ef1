// The details' overview: the notice about ignored launch options, the profile's facts
// in a fixed order, and the developer data for attaching automation.

import { useQuery } from "@tanstack/react-query";
import { useState, type ReactNode } from "react";
import { extensionsQuery } from "../engines/extension_library";
import { formatAge, formatDate } from "../i18n/format";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { useCopy } from "../kit/copy";
import { KitIcon } from "../kit/icons";
import { useToast } from "../kit/toast_center";
import type { ProxyInventoryItem } from "../shell/daemon_paths";
import { errorText } from "../shell/error_texts";
import { useScreenInventory } from "../shell/inventory_root";
import { proxyStatus, statusTooltip } from "../proxies/describe";
import { StatusBadge } from "../proxies/table";
import { editBlocker } from "./actions";
import { useFolders } from "./folder_list";
import { extensionPathsOf, launchArgsQuery, profileExtensions, removeIgnored, runtimeOf } from "./profile_detail";
import type { ProfileRow } from "./rows";
import { StatusCell, TagsCell, TimeCell } from "./table";

export function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <>
      <dt className="muted fs-12">{label}</dt>
      <dd>{children}</dd>
    </>
  );
}

function LaunchNotice({ row, allowed }: { row: ProfileRow; allowed: boolean }) {
  const { context } = useScreenInventory();
  const toast = useToast();
  const report = useQuery(launchArgsQuery(context, row.id, allowed));
  const [busy, setBusy] = useState(false);
  const ignored = report.data?.ignored ?? [];
  if (ignored.length === 0) return null;
  const mayRemove = editBlocker(row) === undefined;
  const remove = async () => {
    setBusy(true);
    try {
      await removeIgnored(context, row.id, report.data!.retained);
      toast(t("launch_args.removed", { name: row.name }), "ok");
    } catch (error) {
      toast(errorText(error), "error");
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="banner banner-warn launch-notice" role="status">
      <span className="banner-icon"><KitIcon name="warn" /></span>
      <div>
        <p>{t("launch_args.notice")}</p>
        <p className="mono fs-12">{t("launch_args.names", { names: ignored.join(", ") })}</p>
        {mayRemove
          ? <Button variant="link" busy={busy} onClick={() => void remove()}>{t("launch_args.remove")}</Button>
          : <p className="muted fs-12">{t("launch_args.shared_hint")}</p>}
      </div>
    </div>
  );
}

/** The row's proxy as the proxy list's rules read it. */
export const rowProxy = (row: ProfileRow) => row.proxy as ProxyInventoryItem | null;

function ProxyValue({ row, now }: { row: ProfileRow; now: number }) {
  const proxy = rowProxy(row);
  if (row.proxyState === "none") return <span className="muted">{t("proxy.none")}</span>;
  if (row.proxyState === "missing" || !proxy) return <span className="text-error">{t("proxy.missing")}</span>;
  const status = proxyStatus(proxy, now);
  return (
    <span className="details-proxy">
      <span className="truncate">{row.proxyLabel}</span>
      {(status === "failing" || status === "slow") && <StatusBadge status={status} title={statusTooltip(proxy, now)} />}
    </span>
  );
}

function Extensions({ paths }: { paths: readonly string[] }) {
  const { context } = useScreenInventory();
  const library = useQuery(extensionsQuery(context.client));
  const entries = profileExtensions(paths, library.data ?? []);
  return (
    <ul className="details-extensions">
      {entries.map((entry) => (
        <li key={entry.path} title={entry.path}>
          {entry.icon ? <img src={entry.icon} alt="" width={16} height={16} /> : <span className="extension-icon" aria-hidden="true" />}
          <span className="truncate">{entry.name}</span>
          {!entry.inLibrary && <span className="muted fs-12">{t("details.extension_foreign")}</span>}
        </li>
      ))}
    </ul>
  );
}

function CopyValue({ label, value }: { label: string; value: string }) {
  const { copy } = useCopy();
  return (
    <span className="details-copy">
      <span className="mono truncate" title={value}>{value}</span>
      <Button variant="ghost" aria-label={t("details.copy", { what: label })} onClick={() => void copy(value, label)}>{t("details.copy_short")}</Button>
    </span>
  );
}

const present = (value: unknown): value is string | number => (typeof value === "string" && value !== "") || typeof value === "number";

function Developer({ row, detail }: { row: ProfileRow; detail: Record<string, unknown> | undefined }) {
  const runtime = runtimeOf(detail);
  const lifecycle = row.lifecycle;
  const live = lifecycle !== undefined && lifecycle.state !== "stopped";
  const headless = lifecycle?.headless;
  return (
    <details className="details-developer">
      <summary>{t("details.developer")}</summary>
      <dl className="details-fields">
        <Field label={t("details.profile_id")}><CopyValue label={t("details.profile_id")} value={row.id} /></Field>
        {runtime && (
          <>
            {present(runtime.pid) && <Field label={t("details.pid")}><span className="mono">{runtime.pid}</span></Field>}
            {present(runtime.debug_port) && <Field label={t("details.debug_port")}><span className="mono">{runtime.debug_port}</span></Field>}
            {present(runtime.ws_endpoint) && <Field label={t("details.cdp_ws")}><CopyValue label={t("details.cdp_ws")} value={runtime.ws_endpoint} /></Field>}
            {present(runtime.cdp_http) && <Field label={t("details.cdp_http")}><CopyValue label={t("details.cdp_http")} value={runtime.cdp_http} /></Field>}
          </>
        )}
        {live && present(lifecycle.browser_version) && (
          <Field label={t("details.session_browser")}><span className="mono">{lifecycle.browser_version}</span></Field>
        )}
        {live && typeof headless === "boolean" && <Field label={t("details.session_headless")}>{t(headless ? "details.yes" : "details.no")}</Field>}
      </dl>
    </details>
  );
}

export function Overview({ row, now, detail, allowed }: { row: ProfileRow; now: number; detail: Record<string, unknown> | undefined; allowed: boolean }) {
  const { labels } = useFolders();
  const folder = row.folderId === null ? undefined : labels.get(row.folderId);
  const startedAt = row.lifecycle?.started_at;
  const started = row.status === "running" && row.lifecycle?.state !== "stopped" && typeof startedAt === "string" && startedAt !== "";
  const paths = extensionPathsOf(detail);
  return (
    <div className="details-overview">
      <LaunchNotice row={row} allowed={allowed} />
      <dl className="details-fields">
        <Field label={t("details.status")}><StatusCell row={row} iconOnly={false} /></Field>
        {started && <Field label={t("details.started")}><span title={formatDate(startedAt)}>{formatAge(startedAt, now)}</span></Field>}
        <Field label={t("details.proxy")}><ProxyValue row={row} now={now} /></Field>
        {folder !== undefined && <Field label={t("details.folder")}>{folder}</Field>}
        {row.tags.length > 0 && <Field label={t("details.tags")}><TagsCell tags={row.tags} /></Field>}
        {row.notes.trim() !== "" && <Field label={t("details.notes")}><p className="details-notes">{row.notes}</p></Field>}
        {paths.length > 0 && <Field label={t("details.extensions")}><Extensions paths={paths} /></Field>}
        <Field label={t("details.created")}><TimeCell at={row.createdAt} now={now} /></Field>
        <Field label={t("details.last_opened")}><TimeCell at={row.lastLaunchedAt} now={now} /></Field>
      </dl>
      <Developer row={row} detail={detail} />
    </div>
  );
}
