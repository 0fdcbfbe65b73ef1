// The proxy table's columns, which of them fit the container, and one row.

import { memo } from "react";
import { CountryLabel } from "../flags/flag";
import { formatAgeCompact, formatTimestamp } from "../i18n/format";
import { t } from "../i18n/translate";
import type { ProxyInventoryItem } from "../shell/daemon_paths";
import { pageAddress } from "../shell/routes";
import {
  countryName, proxyAddress, proxyLabel, proxyLatencyText, proxyStatus, STATUS_LOOK, statusTooltip, type BadgeStatus,
  type ProxyCheck,
} from "./describe";

export type ProxyColumn = "type" | "status" | "checked" | "country" | "latency" | "exit_ip" | "used_by" | "tags";

export const COLUMN_ORDER: readonly ProxyColumn[] = ["type", "status", "checked", "country", "latency", "exit_ip", "used_by", "tags"];

/** The container width, in rem, below which a column hides. */
export const HIDE_BELOW_REM: Readonly<Partial<Record<ProxyColumn, number>>> = {
  type: 32, country: 42, used_by: 49, checked: 56, latency: 62, exit_ip: 72, tags: 82,
};
const TAGS_SHOWN = 2;

/** A column's cell class: "col-used-by" for "used_by". */
export const columnClass = (id: ProxyColumn) => `col-${id.replace("_", "-")}`;

const checkOf = (row: ProxyInventoryItem): ProxyCheck | null => (row.last_check as ProxyCheck | null | undefined) ?? null;
const exitIpOf = (row: ProxyInventoryItem) => {
  const ip = checkOf(row)?.ip;
  return typeof ip === "string" && ip !== "" ? ip : null;
};
const tagsOf = (row: ProxyInventoryItem): string[] =>
  Array.isArray(row.tags) ? row.tags.filter((tag): tag is string => typeof tag === "string" && tag !== "") : [];

/** The columns shown at a container width: exit IP only when some row has one, tags
 *  only when some row has tags. */
export function visibleColumns(widthRem: number, rows: readonly ProxyInventoryItem[]): ProxyColumn[] {
  const exitIp = rows.some((row) => exitIpOf(row) !== null);
  const tags = rows.some((row) => tagsOf(row).length > 0);
  return COLUMN_ORDER.filter((id) => {
    if ((id === "exit_ip" && !exitIp) || (id === "tags" && !tags)) return false;
    const below = HIDE_BELOW_REM[id];
    return below === undefined || widthRem >= below;
  });
}

export interface ProxyRowProps {
  row: ProxyInventoryItem;
  now: number;
  columns: readonly ProxyColumn[];
  checking: boolean;
  selected: boolean;
  focused: boolean;
  usedBy: number | undefined;
  menuOpen: boolean;
  onSelect: (id: string) => void;
  onFocusRow: (id: string) => void;
  onDetails: (id: string) => void;
  /** The menu at the pointer, or at the menu button when there is no pointer. */
  onMenu: (id: string, at: HTMLElement | { x: number; y: number }, fromKeyboard: boolean) => void;
}

function Cell({ id, row, now, checking, usedBy, label }: { id: ProxyColumn; row: ProxyInventoryItem; now: number; checking: boolean; usedBy: number | undefined; label: string }) {
  const check = checkOf(row);
  switch (id) {
    case "type": return <>{String(row.type ?? "").toUpperCase()}</>;
    case "status": return <StatusBadge status={checking ? "checking" : proxyStatus(row, now)} title={checking ? "" : statusTooltip(row, now)} />;
    case "checked":
      return check?.at ? <span title={formatTimestamp(check.at)}>{formatAgeCompact(check.at, now)}</span> : <>—</>;
    case "country": {
      const code = typeof check?.country === "string" && check.country !== "" ? check.country : null;
      if (!code) return <>—</>;
      const name = countryName(code);
      const upper = code.toUpperCase();
      return <CountryLabel code={code} text={name} name={name} title={name === upper ? undefined : t("proxies.country.title", { name, code: upper })} />;
    }
    case "latency": return <>{proxyLatencyText(row)}</>;
    case "exit_ip": return <span className="mono">{exitIpOf(row) ?? "—"}</span>;
    case "used_by":
      return usedBy ? (
        <a href={pageAddress("profiles", { proxy: row.id })} tabIndex={-1} title={t("proxies.used_by.title", { name: label })}>
          {t("proxies.used_by.count", { count: usedBy })}
        </a>
      ) : <>—</>;
    case "tags": {
      const tags = tagsOf(row);
      const rest = tags.slice(TAGS_SHOWN);
      return (
        <span className="proxy-tags">
          {tags.slice(0, TAGS_SHOWN).map((tag) => <span key={tag} className="chip fs-12">{tag}</span>)}
          {rest.length > 0 && <span className="chip fs-12" title={rest.join(", ")}>+{rest.length}</span>}
        </span>
      );
    }
  }
}

export function StatusBadge({ status, title }: { status: BadgeStatus; title: string }) {
  const look = STATUS_LOOK[status];
  return (
    <span className={`proxy-badge tone-${look.tone}${look.quiet ? " quiet" : ""}`} data-glyph={look.glyph} title={title || undefined}>
      {t(look.badge)}
    </span>
  );
}

const menuButton = (row: HTMLElement) => row.querySelector<HTMLElement>(".col-menu button");

export const ProxyRow = memo(function ProxyRow(props: ProxyRowProps) {
  const { row, now, columns, checking, selected, focused, usedBy, menuOpen, onSelect, onFocusRow, onDetails, onMenu } = props;
  const label = proxyLabel(row);
  const address = proxyAddress(row);
  const status = proxyStatus(row, now);
  return (
    <tr
      data-id={row.id}
      data-status={status}
      tabIndex={focused ? 0 : -1}
      aria-selected={selected}
      data-menu-open={menuOpen || undefined}
      onFocus={(event) => event.target === event.currentTarget && onFocusRow(row.id)}
      onClick={(event) => {
        onFocusRow(row.id);
        if (event.shiftKey || event.ctrlKey || event.metaKey) return;
        if ((event.target as HTMLElement).closest("button, input, a")) return;
        onDetails(row.id);
      }}
      onContextMenu={(event) => {
        event.preventDefault();
        // A menu opened by a key carries no pointer position.
        const pointer = event.clientX !== 0 || event.clientY !== 0;
        const button = menuButton(event.currentTarget);
        if (pointer) onMenu(row.id, { x: event.clientX, y: event.clientY }, false);
        else if (button) onMenu(row.id, button, true);
      }}
    >
      <td className="col-select">
        <input type="checkbox" tabIndex={-1} checked={selected} aria-label={t("proxies.select_row", { name: label })}
          onChange={() => onSelect(row.id)} />
      </td>
      <td className="col-name">
        <button type="button" tabIndex={-1} className="proxy-name truncate" title={t("proxies.details.open", { name: label })}
          onClick={() => onDetails(row.id)}>{label}</button>
        {address && address !== label ? <span className="proxy-hostport fs-12 mono">{address}</span> : null}
      </td>
      {columns.map((id) => (
        <td key={id} className={`${columnClass(id)}${id === "latency" && status === "slow" ? " tone-warn" : ""}`}>
          <Cell id={id} row={row} now={now} checking={checking} usedBy={usedBy} label={label} />
        </td>
      ))}
      <td className="col-menu">
        <button type="button" tabIndex={-1} className="btn btn-icon" aria-label={t("proxies.more", { name: label })} aria-haspopup="menu"
          aria-expanded={menuOpen} onClick={(event) => onMenu(row.id, event.currentTarget, event.detail === 0)}>⋯</button>
      </td>
    </tr>
  );
});
