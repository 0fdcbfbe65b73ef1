// The proxy details panel: the row merged with its saved record, the last check's
// outcome, and the profiles that use the proxy.

import { useQuery } from "@tanstack/react-query";
import { useRef, useState } from "react";
import { CountryLabel } from "../flags/flag";
import { collator, formatAge } from "../i18n/format";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { Menu } from "../kit/menu";
import { SidePanel, type PanelLimits } from "../kit/side_panel";
import { requireClient } from "../shell/daemon_client";
import type { ProfileInventoryItem, ProxyInventoryItem } from "../shell/daemon_paths";
import { proxyKey } from "../shell/inventory";
import { pageAddress } from "../shell/routes";
import { RECORD_FRESH_MS, type ProxyActionContext } from "./actions";
import { countryName, failureText, proxyAddress, proxyLabel, proxyLatencyText, proxyStatus, statusTooltip, type ProxyCheck } from "./describe";
import { readProxy } from "./requests";
import { StatusBadge } from "./table";
import { isFullRecord } from "./view";

export const DETAILS_PANEL: PanelLimits = { preferred: 400, min: 340, max: 560, mainMin: 520, narrow: { below: 1100, width: 320 } };
export const DETAILS_WIDTH_KEY = "proxies.details";
const USERS_SHOWN = 5;

/** The profiles that use a proxy, by name, and how many more there are. */
export function usersShown(profiles: readonly ProfileInventoryItem[], proxyId: string) {
  const users = profiles.filter((item) => item.profile.proxy_id === proxyId)
    .sort((a, b) => collator({ sensitivity: "base", numeric: true }).compare(a.profile.name, b.profile.name));
  return { total: users.length, shown: users.slice(0, USERS_SHOWN), more: Math.max(0, users.length - USERS_SHOWN) };
}

/** UDP's line: ok with another IP, ok, or not working. */
export function udpText(udp: NonNullable<ProxyCheck["udp"]>): string {
  if (udp.ok !== true) return t("proxies.udp.failed");
  return udp.same_ip === false ? t("proxies.udp.other_ip") : t("proxies.udp.same_ip");
}

export interface DetailsProps {
  row: ProxyInventoryItem;
  context: ProxyActionContext;
  now: number;
  checking: boolean;
  profiles: readonly ProfileInventoryItem[] | undefined;
  connected: boolean;
  onCheck: () => void;
  onEdit: () => void;
  onDelete: () => void;
  onClose: () => void;
}

function Field({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <>
      <dt className="muted fs-12">{label}</dt>
      <dd>{children}</dd>
    </>
  );
}

export function ProxyDetails({ row, context, now, checking, profiles, connected, onCheck, onEdit, onDelete, onClose }: DetailsProps) {
  const record = useQuery({
    queryKey: proxyKey(context.scope, row.id),
    queryFn: async () => (await readProxy(requireClient(context.client), row.id)) ?? null,
    staleTime: RECORD_FRESH_MS,
    retry: false,
    enabled: context.client !== undefined,
  });
  const saved = record.data ?? undefined;
  const merged: ProxyInventoryItem = {
    ...row,
    name: row.name || saved?.name,
    host: row.host ?? saved?.host,
    port: row.port ?? saved?.port,
  };
  const label = proxyLabel(merged);
  const check = (row.last_check as ProxyCheck | null | undefined) ?? null;
  const status = proxyStatus(row, now);
  const code = typeof check?.country === "string" && check.country !== "" ? check.country : null;
  const users = profiles ? usersShown(profiles, row.id) : undefined;
  const [menuOpen, setMenuOpen] = useState(false);
  const more = useRef<HTMLButtonElement>(null);
  const offline = connected ? undefined : t("proxies.reason.offline");
  return (
    <SidePanel name={t("proxies.details.label")} storageKey={DETAILS_WIDTH_KEY} limits={DETAILS_PANEL} className="proxy-details">
      <div
        className="proxy-details-body"
        onKeyDown={(event) => {
          if (event.key !== "Escape") return;
          event.stopPropagation();
          onClose();
        }}
      >
        <header className="proxy-details-head">
          <h2 className="fs-16 fw-semibold truncate">{label}</h2>
          <Button variant="ghost" onClick={onClose}>{t("dialog.close")}</Button>
        </header>
        <div className="proxy-details-actions">
          <Button variant="secondary" busy={checking} busyLabel={t("proxies.status.checking")} disabledReason={offline} onClick={onCheck}>
            {t("proxies.menu.check")}
          </Button>
          <Button variant="secondary" disabledReason={offline} onClick={onEdit}>{t("menu.edit")}</Button>
          <Button ref={more} variant="ghost" aria-label={t("proxies.details.more", { name: label })} aria-haspopup="menu"
            aria-expanded={menuOpen} onClick={() => setMenuOpen(true)}>⋯</Button>
          <Menu open={menuOpen} anchor={more.current} onClose={() => setMenuOpen(false)} label={t("proxies.details.more", { name: label })}
            items={[{ id: "proxies.details.delete", label: t("proxies.menu.delete"), danger: true, disabledReason: offline, onSelect: onDelete }]} />
        </div>
        <dl className="proxy-details-fields">
          <Field label={t("proxies.details.address")}>
            <span className="mono">{isFullRecord(merged) || merged.host ? proxyAddress(merged) || "—" : "—"}</span>
          </Field>
          <Field label={t("proxies.col.type")}>{String(row.type ?? "").toUpperCase()}</Field>
          <Field label={t("proxies.col.status")}>
            <StatusBadge status={checking ? "checking" : status} title={checking ? "" : statusTooltip(row, now)} />
            {check?.at && <div className="muted fs-12">{t("details.checked_when", { when: formatAge(check.at, now) })}</div>}
            {check?.ok === false && typeof check.error === "string" && check.error !== "" && (
              <div className="fs-12">{failureText(check.error)}</div>
            )}
          </Field>
          {typeof check?.ip === "string" && check.ip !== "" && <Field label={t("proxies.col.exit_ip")}><span className="mono">{check.ip}</span></Field>}
          <Field label={t("proxies.col.country")}>
            {code ? (
              <CountryLabel code={code} text={countryName(code)} name={countryName(code)}
                title={countryName(code) === code.toUpperCase() ? undefined : t("proxies.country.title", { name: countryName(code), code: code.toUpperCase() })} />
            ) : "—"}
          </Field>
          {check?.udp && (
            <>
              <Field label={t("proxies.col.udp")}>{udpText(check.udp)}</Field>
              <Field label={t("proxies.col.dns")}>{t(check.udp.dns_ok === true ? "proxies.dns.ok" : "proxies.dns.failed")}</Field>
            </>
          )}
          {check?.ok === true && typeof check.latency_ms === "number" && (
            <Field label={t("proxies.col.latency")}>{proxyLatencyText(row)}</Field>
          )}
          <Field label={t("proxies.col.used_by")}>
            {users === undefined ? "—" : users.total === 0 ? t("proxies.used_by.none") : (
              <>
                <div>{t("proxies.used_by.count", { count: users.total })}</div>
                <ul className="proxy-users">
                  {users.shown.map((item) => (
                    <li key={item.profile.id}><a href={pageAddress("profiles", { open: item.profile.id })}>{item.profile.name}</a></li>
                  ))}
                </ul>
                {users.more > 0 && <div className="muted">{t("confirm.items_more", { count: users.more })}</div>}
              </>
            )}
          </Field>
        </dl>
      </div>
    </SidePanel>
  );
}
