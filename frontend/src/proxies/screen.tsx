// The Proxies screen: the saved proxies with the outcome of their last check.

import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { CountryLabel } from "../flags/flag";
import { formatAgeCompact, formatTimestamp } from "../i18n/format";
import { t } from "../i18n/translate";
import { EmptyState, ListState } from "../kit/states";
import type { ProxyInventoryItem } from "../shell/daemon_paths";
import { profilesInventoryQuery, proxiesInventoryQuery } from "../shell/inventory";
import { useScreenInventory } from "../shell/inventory_root";
import { pageAddress } from "../shell/routes";
import {
  countryName, proxyAddress, proxyLabel, proxyLatencyText, proxyStatus, STATUS_CLOCK_MS, STATUS_LOOK, statusTooltip,
  type ProxyCheck,
} from "./describe";
import "./proxies.css";
import { NO_FILTERS, usedByCounts, viewRows } from "./view";

const SKELETON_ROWS = 6;

/** The time checks are aged against, moved on every 30 s. */
function useStatusClock(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), STATUS_CLOCK_MS);
    return () => window.clearInterval(timer);
  }, []);
  return now;
}

function ProxyRow({ row, now, usedBy }: { row: ProxyInventoryItem; now: number; usedBy: number | undefined }) {
  const label = proxyLabel(row);
  const address = proxyAddress(row);
  const check = (row.last_check as ProxyCheck | null | undefined) ?? null;
  const status = proxyStatus(row, now);
  const look = STATUS_LOOK[status];
  const tooltip = statusTooltip(row, now);
  const code = typeof check?.country === "string" && check.country !== "" ? check.country : null;
  const name = code ? countryName(code) : "";
  return (
    <tr data-id={row.id} data-status={status}>
      <td className="col-name">
        <span className="truncate">{label}</span>
        {address && address !== label ? <span className="proxy-address fs-12 mono">{address}</span> : null}
      </td>
      <td className="col-type">{String(row.type ?? "").toUpperCase()}</td>
      <td className="col-status">
        <span className={`proxy-badge tone-${look.tone}${look.quiet ? " quiet" : ""}`} data-glyph={look.glyph}
          title={tooltip || undefined}>{t(look.badge)}</span>
      </td>
      <td className="col-checked" title={check?.at ? formatTimestamp(check.at) : undefined}>{formatAgeCompact(check?.at, now)}</td>
      <td className="col-country">
        {code ? <CountryLabel code={code} text={name} name={name}
          title={name === code.toUpperCase() ? undefined : t("proxies.country.title", { name, code: code.toUpperCase() })} /> : "—"}
      </td>
      <td className={`col-latency${status === "slow" ? " tone-warn" : ""}`}>{proxyLatencyText(row)}</td>
      <td className="col-used-by">
        {usedBy ? (
          <a href={pageAddress("profiles", { proxy: row.id })} title={t("proxies.used_by.title", { name: label })}>
            {t("proxies.used_by.count", { count: usedBy })}
          </a>
        ) : "—"}
      </td>
    </tr>
  );
}

export function ProxiesScreen() {
  const { context } = useScreenInventory();
  const proxies = useQuery(proxiesInventoryQuery(context, true));
  const profiles = useQuery(profilesInventoryQuery(context));
  const now = useStatusClock();
  const rows = useMemo(() => viewRows(proxies.data ?? [], NO_FILTERS, now), [proxies.data, now]);
  const usedBy = useMemo(() => (profiles.data ? usedByCounts(profiles.data.items) : undefined), [profiles.data]);
  const loading = proxies.isPending && proxies.fetchStatus !== "idle";
  const columns = ["name", "type", "status", "checked", "country", "latency", "used_by"] as const;

  return (
    <section className="page proxies-page">
      <h1 className="page-title fs-20 fw-semibold">{t("proxies.title")}</h1>
      <div className="proxy-table-scroll">
        <ListState what="proxies" hasData={proxies.data !== undefined} loading={loading} error={proxies.error}
          onRetry={() => void proxies.refetch()} skeletonRows={SKELETON_ROWS}>
          {rows.length === 0 ? (
            <EmptyState title={t("proxies.empty.title")} body={t("proxies.empty.body")} />
          ) : (
            <table className="proxy-table" aria-label={t("proxies.table.label")}>
              <thead>
                <tr>
                  {columns.map((id) => <th key={id} scope="col" className={`col-${id}`}>{t(`proxies.col.${id}`)}</th>)}
                </tr>
              </thead>
              <tbody>
                {rows.map((row) => <ProxyRow key={row.id} row={row} now={now} usedBy={usedBy?.get(row.id)} />)}
              </tbody>
            </table>
          )}
        </ListState>
        {loading && <span className="sr-only" role="status">{t("proxies.loading")}</span>}
      </div>
    </section>
  );
}
