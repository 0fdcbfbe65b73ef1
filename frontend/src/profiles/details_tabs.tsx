// The details' Network tab (the profile's proxy and its check) and Storage tab (the
// profile's folder and its cookies).

import { useQuery } from "@tanstack/react-query";
import { useCallback } from "react";
import { CountryLabel, countryTitle } from "../flags/flag";
import { formatAge } from "../i18n/format";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { useToast } from "../kit/toast_center";
import { openHostPath } from "../kit/web_links";
import { useCheckRuns } from "../proxies/check_runs";
import { countryName, proxyLatencyText, proxyStatus, statusTooltip } from "../proxies/describe";
import { StatusBadge } from "../proxies/table";
import { unwrap } from "../shell/api_error";
import { requireClient } from "../shell/daemon_client";
import { errorText } from "../shell/error_texts";
import { dataDirQuery } from "../shell/host_records";
import { useScreenInventory } from "../shell/inventory_root";
import { editBlocker } from "./actions";
import { COOKIE_PERMISSION } from "./cookies";
import { Field, rowProxy } from "./details_overview";
import type { DetailsAction } from "./details_panel";
import { profileFolder } from "./profile_detail";
import type { ProfileRow } from "./rows";

export function NetworkTab({ row, now }: { row: ProfileRow; now: number }) {
  const { context } = useScreenInventory();
  const toast = useToast();
  const label = useCallback(() => row.proxyLabel, [row.proxyLabel]);
  const runs = useCheckRuns(useCallback(() => context, [context]), label, toast);
  if (row.proxyState === "none") return <p className="muted">{t("details.direct")}</p>;
  const proxy = rowProxy(row);
  if (row.proxyState === "missing" || !proxy) return <p className="text-error">{t("details.proxy_missing")}</p>;
  const check = proxy.last_check ?? null;
  const checking = runs.checking.has(proxy.id);
  const code = typeof check?.country === "string" && check.country !== "" ? check.country : null;
  return (
    <div className="details-network">
      <dl className="details-fields">
        <Field label={t("details.proxy")}><span className="truncate">{row.proxyLabel}</span></Field>
        <Field label={t("details.proxy_type")}>{String(proxy.type ?? "").toUpperCase()}</Field>
        <Field label={t("details.exit_country")}>
          {code ? <CountryLabel code={code} text={countryName(code)} name={countryName(code)} title={countryTitle(code)} /> : "—"}
        </Field>
        <Field label={t("details.status")}>
          <StatusBadge status={checking ? "checking" : proxyStatus(proxy, now)} title={checking ? "" : statusTooltip(proxy, now)} />
          {check?.at && !checking && <div className="muted fs-12">{t("details.checked_when", { when: formatAge(check.at, now) })}</div>}
        </Field>
        {check?.ok === true && typeof check.latency_ms === "number" && (
          <Field label={t("details.speed")}>{proxyLatencyText(proxy)}</Field>
        )}
      </dl>
      <Button busy={checking} busyLabel={t("details.checking")} disabledReason={editBlocker(row)} onClick={() => runs.single(proxy.id)}>
        {t("details.check_now")}
      </Button>
    </div>
  );
}

/** The data folder: the host's, else the daemon's home. */
function useDataDir(enabled: boolean): string | undefined {
  const { context } = useScreenInventory();
  const host = useQuery({ ...dataDirQuery, enabled });
  const fromHost = typeof host.data?.path === "string" && host.data.path !== "" ? host.data.path : undefined;
  const health = useQuery({
    queryKey: ["api", "health", "home"],
    queryFn: async () => {
      const home = unwrap(await requireClient(context.client).GET("/v1/health"))?.home;
      return typeof home === "string" && home !== "" ? home : null;
    },
    enabled: enabled && fromHost === undefined && !host.isPending && context.client !== undefined,
    staleTime: 60_000,
  });
  return fromHost ?? health.data ?? undefined;
}

export function StorageTab({ row, onAction }: { row: ProfileRow; onAction: (action: DetailsAction, anchor: HTMLElement) => void }) {
  const toast = useToast();
  const mayEdit = editBlocker(row) === undefined;
  const cookies = row.permissions[COOKIE_PERMISSION] === true;
  const dataDir = useDataDir(mayEdit);
  if (!mayEdit && !cookies) return <p className="muted">{t("inventory.restricted")}</p>;
  const folder = dataDir === undefined ? undefined : profileFolder(dataDir, row.id);
  const open = async (path: string) => {
    const failed = await openHostPath(path);
    if (failed) toast(failed.failure === "host_only" ? t("details.open_folder_unavailable") : errorText(failed.error), "error");
  };
  const act = (action: DetailsAction) => (event: { currentTarget: HTMLElement }) => onAction(action, event.currentTarget);
  return (
    <div className="details-storage">
      {mayEdit && (
        <section>
          <h3 className="fs-13 fw-semibold">{t("details.data_dir")}</h3>
          <p className="mono fs-12 details-path" title={folder}>{folder ?? "—"}</p>
          {folder !== undefined && <Button onClick={() => void open(folder)}>{t("details.open_folder")}</Button>}
        </section>
      )}
      {cookies && (
        <section>
          <h3 className="fs-13 fw-semibold">{t("details.cookies")}</h3>
          <div className="details-buttons">
            <Button onClick={act("cookies-import")}>{t("details.cookies_import")}</Button>
            <Button disabledReason={row.status === "running" ? undefined : t("cookies.export.not_running")}
              onClick={act("cookies-export")}>{t("details.cookies_export")}</Button>
            <Button variant="danger" onClick={act("cookies-clear")}>{t("details.cookies_clear")}</Button>
          </div>
        </section>
      )}
    </div>
  );
}
