// The Proxies screen's view of the inventory: filters and their choices, search,
// order, the selection, used-by counts, and the names and texts of its actions.

import { collator } from "../i18n/format";
import { t } from "../i18n/translate";
import type { ProfileInventoryItem, ProxyCreateBody, ProxyInventoryItem, ProxyRecord } from "../shell/daemon_paths";
import {
  countryName, proxyAddress, proxyLabel, proxyStatus, STATUS_ORDER, TYPE_ORDER, type ProxyCheck, type ProxyStatus,
  type ProxyType,
} from "./describe";

export interface ProxyFilters {
  query: string;
  status: "all" | ProxyStatus;
  type: "all" | ProxyType;
}

export const NO_FILTERS: ProxyFilters = { query: "", status: "all", type: "all" };

export const filtersActive = (filters: ProxyFilters): boolean =>
  filters.query.trim() !== "" || filters.status !== "all" || filters.type !== "all";

/** A full record carries its host; a summary does not. */
export const isFullRecord = (row: ProxyInventoryItem): boolean => typeof row.host === "string";

const textOf = (value: unknown): string => (typeof value === "string" ? value : "");
const checkOf = (row: ProxyInventoryItem): ProxyCheck => (row.last_check as ProxyCheck | null | undefined) ?? {};

function searchFields(row: ProxyInventoryItem): string[] {
  const check = checkOf(row);
  const country = textOf(check.country);
  if (isFullRecord(row)) {
    const tags = Array.isArray(row.tags) ? row.tags.map(textOf) : [];
    return [textOf(row.name), textOf(row.host), proxyAddress(row), textOf(check.ip), country, textOf(row.provider), ...tags];
  }
  return [proxyLabel(row), row.id, textOf(row.type), country, country ? countryName(country) : ""];
}

export function matchesQuery(row: ProxyInventoryItem, query: string): boolean {
  const wanted = query.trim().toLowerCase();
  return wanted === "" || searchFields(row).some((field) => field.toLowerCase().includes(wanted));
}

const passes = (row: ProxyInventoryItem, filters: ProxyFilters, now: number, skip?: "status" | "type") =>
  matchesQuery(row, filters.query) &&
  (skip === "status" || filters.status === "all" || proxyStatus(row, now) === filters.status) &&
  (skip === "type" || filters.type === "all" || row.type === filters.type);

const tieKey = (row: ProxyInventoryItem) => proxyAddress(row) || row.id;

/** By label ignoring case and accents, digit runs by value; ties by address, or id. */
export function compareProxies(a: ProxyInventoryItem, b: ProxyInventoryItem): number {
  return (
    collator({ sensitivity: "base", numeric: true }).compare(proxyLabel(a), proxyLabel(b)) ||
    collator().compare(tieKey(a), tieKey(b))
  );
}

export function viewRows(
  rows: readonly ProxyInventoryItem[], filters: ProxyFilters, now: number, descending = false,
): ProxyInventoryItem[] {
  const shown = rows.filter((row) => passes(row, filters, now)).sort(compareProxies);
  return descending ? shown.reverse() : shown;
}

export interface FilterChoice<Value> {
  value: Value;
  count: number;
}

/** "all", the current choice and every value with rows, in the fixed order; status
 *  counts over the query and type filters, type counts over the query and status. */
export function filterChoices(rows: readonly ProxyInventoryItem[], filters: ProxyFilters, now: number) {
  const statusCounts = new Map<string, number>();
  const typeCounts = new Map<string, number>();
  for (const row of rows) {
    if (passes(row, filters, now, "status")) {
      const status = proxyStatus(row, now);
      statusCounts.set(status, (statusCounts.get(status) ?? 0) + 1);
    }
    if (passes(row, filters, now, "type")) typeCounts.set(textOf(row.type), (typeCounts.get(textOf(row.type)) ?? 0) + 1);
  }
  const choices = <Value extends string>(order: readonly Value[], counts: Map<string, number>, current: string) => {
    const all: FilterChoice<"all" | Value> = { value: "all", count: [...counts.values()].reduce((a, b) => a + b, 0) };
    const listed = order.filter((value) => value === current || (counts.get(value) ?? 0) > 0);
    return [all, ...listed.map((value) => ({ value, count: counts.get(value) ?? 0 }))];
  };
  return {
    status: choices(STATUS_ORDER, statusCounts, filters.status),
    type: choices(TYPE_ORDER, typeCounts, filters.type),
  };
}

/** The choices' texts: "All statuses", the filter labels, "All types", types upper case. */
export const statusChoiceText = (value: "all" | ProxyStatus): string =>
  value === "all" ? t("proxies.filter.all_statuses") : t(`proxies.status.${value}`);
export const typeChoiceText = (value: "all" | ProxyType): string =>
  value === "all" ? t("proxies.filter.all_types") : value.toUpperCase();

/** The selected ids that are still in the list, in selection order. */
export function keptSelection(selected: Iterable<string>, rows: readonly ProxyInventoryItem[]): string[] {
  const present = new Set(rows.map((row) => row.id));
  return [...selected].filter((id) => present.has(id));
}

/** How many profiles use each proxy id. */
export function usedByCounts(profiles: readonly ProfileInventoryItem[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const item of profiles) {
    const id = item.profile.proxy_id;
    if (typeof id === "string" && id !== "") counts.set(id, (counts.get(id) ?? 0) + 1);
  }
  return counts;
}

/** A full record offers Change IP only with a change-IP URL; a summary that does not tell offers it. */
export function offersChangeIp(row: ProxyInventoryItem): boolean {
  if (typeof row.change_ip_url === "string" && row.change_ip_url !== "") return true;
  return !isFullRecord(row) && row.change_ip_url === undefined;
}

const NAME_LIMIT = 120;
const LAST_NUMBER = 999;

/** "{name} copy", or the first of "{name} copy 2" … "{name} copy 999" no label has;
 *  each cut to 120 characters; the plain copy name when all are taken. */
export function copyName(source: string, labels: Iterable<string>): string {
  const taken = new Set(labels);
  const plain = `${source} ${t("proxies.copy_suffix")}`.slice(0, NAME_LIMIT);
  if (!taken.has(plain)) return plain;
  for (let number = 2; number <= LAST_NUMBER; number += 1) {
    const candidate = `${plain} ${number}`.slice(0, NAME_LIMIT);
    if (!taken.has(candidate)) return candidate;
  }
  return plain;
}

/** The copy's create body: the record's fields but never its password. */
export function duplicateBody(record: ProxyRecord, name: string): ProxyCreateBody {
  const body: ProxyCreateBody = { name, type: record.type, host: record.host, port: record.port, tags: record.tags ?? [] };
  const optional = ["username", "change_ip_url", "session_pattern", "provider", "notes"] as const;
  for (const field of optional) {
    const value = record[field];
    if (typeof value === "string" && value !== "") body[field] = value;
  }
  if (record.udp === true) body.udp = true;
  return body;
}

const NAMES_IN_USE = 5;

/** Why a proxy cannot be deleted, naming up to five of the profiles that use it. */
export function inUseText(profileIds: readonly string[], nameOf: (id: string) => string | undefined): string {
  const names = profileIds.slice(0, NAMES_IN_USE).map((id) => nameOf(id) ?? t("proxies.in_use.unknown"));
  if (profileIds.length === 0) return t("proxies.in_use.single");
  if (profileIds.length === 1) return t("proxies.in_use.named", { name: names[0] });
  const list = names.join(", ");
  if (profileIds.length <= NAMES_IN_USE) return t("proxies.in_use.list", { list });
  return t("proxies.in_use.more", { list, count: profileIds.length - NAMES_IN_USE });
}

/** The using profiles' ids from a "proxy.in_use" refusal's details. */
export function inUseProfileIds(details: unknown): string[] {
  const fields = (details ?? {}) as { profiles?: unknown; profile_ids?: unknown };
  const ids = Array.isArray(fields.profiles) ? fields.profiles : Array.isArray(fields.profile_ids) ? fields.profile_ids : [];
  return ids.filter((id): id is string => typeof id === "string");
}
