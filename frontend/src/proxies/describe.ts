// How every screen describes a proxy: its status from the last check, the status
// badge and tooltip, the failure text, the label, the latency and the country name.

import { formatAge, formatNumber } from "../i18n/format";
import { t } from "../i18n/translate";
import { countryName as flagCountryName } from "../flags/flag";
import type { ProxyCheckReply } from "../shell/daemon_paths";
import { proxyAddress, proxyDisplayName } from "../shell/run_states";

export type ProxyStatus = "unchecked" | "failing" | "stale" | "slow" | "working";
export type ProxyType = "http" | "https" | "socks5" | "socks4";

/** The filter choices' fixed order. */
export const STATUS_ORDER: readonly ProxyStatus[] = ["working", "slow", "failing", "stale", "unchecked"];
export const TYPE_ORDER: readonly ProxyType[] = ["http", "https", "socks5", "socks4"];

export const STALE_AFTER_MS = 86_400_000;
export const SLOW_FROM_MS = 2000;
/** How often the "now" that ages checks moves on. */
export const STATUS_CLOCK_MS = 30_000;

/** A proxy's last check, as the inventory and the check route carry it. */
export type ProxyCheck = ProxyCheckReply;

type Checked = { last_check?: ProxyCheck | Record<string, unknown> | null };

const checkOf = (proxy: Checked): ProxyCheck | null => (proxy.last_check as ProxyCheck | null | undefined) ?? null;

export function proxyStatus(proxy: Checked, now: number): ProxyStatus {
  const check = checkOf(proxy);
  if (!check) return "unchecked";
  if (check.ok !== true) return "failing";
  const at = typeof check.at === "string" ? Date.parse(check.at) : Number.NaN;
  if (Number.isFinite(at) && now - at > STALE_AFTER_MS) return "stale";
  if (typeof check.latency_ms === "number" && check.latency_ms >= SLOW_FROM_MS) return "slow";
  return "working";
}

export type BadgeStatus = ProxyStatus | "checking";

export interface StatusLook {
  glyph: "spinner" | "check" | "alert" | "x" | "dash";
  tone: "busy" | "ok" | "warn" | "err" | "off";
  quiet: boolean;
  /** Catalog keys of the badge's text and, but for checking, the filter choice's. */
  badge: string;
  filter: string | null;
}

export const STATUS_LOOK: Readonly<Record<BadgeStatus, StatusLook>> = {
  checking: { glyph: "spinner", tone: "busy", quiet: false, badge: "proxies.status.checking", filter: null },
  working: { glyph: "check", tone: "ok", quiet: false, badge: "proxies.status.working", filter: "proxies.status.working" },
  stale: { glyph: "check", tone: "ok", quiet: true, badge: "proxies.status.working", filter: "proxies.status.stale" },
  slow: { glyph: "alert", tone: "warn", quiet: false, badge: "proxies.status.slow", filter: "proxies.status.slow" },
  failing: { glyph: "x", tone: "err", quiet: false, badge: "proxies.status.failing", filter: "proxies.status.failing" },
  unchecked: { glyph: "dash", tone: "off", quiet: true, badge: "proxies.status.unchecked", filter: "proxies.status.unchecked" },
};

/** What a check's error text means to the user, by what the lower-cased text holds. */
export function failureText(error: string): string {
  const text = error.toLowerCase();
  if (text.includes("cannot connect")) return t("proxies.failure.connect");
  if (text.includes("exit ip lookup") || text.includes("no response")) return t("proxies.failure.no_response");
  if (text.includes("relay")) return t("proxies.failure.relay");
  return t("proxies.failure.other");
}

/** "—" when missing, not finite or negative; whole milliseconds below a second,
 *  else seconds with one decimal. */
export function latencyText(ms: unknown): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms < 0) return "—";
  if (ms < 1000) return t("proxies.latency.ms", { ms: Math.round(ms) });
  return t("proxies.latency.s", { s: formatNumber(ms / 1000, 1) });
}

/** The latency shown for a proxy: only after a check that worked. */
export function proxyLatencyText(proxy: Checked): string {
  const check = checkOf(proxy);
  return check?.ok === true ? latencyText(check.latency_ms) : "—";
}

/** The status badge's tooltip; empty when it has none. */
export function statusTooltip(proxy: Checked, now: number): string {
  const check = checkOf(proxy);
  const status = proxyStatus(proxy, now);
  if (status === "unchecked") return t("proxies.status.unchecked_title");
  if (status === "failing") return typeof check?.error === "string" && check.error !== "" ? failureText(check.error) : "";
  if (status === "stale") return t("proxies.status.stale_title", { when: formatAge(check?.at, now) });
  if (status === "slow") return t("proxies.status.slow_title", { latency: latencyText(check?.latency_ms) });
  return "";
}

/** The trimmed name, else "host:port" (an IPv6 host in brackets), else "Proxy". */
export const proxyLabel: (proxy: { name?: string | null; host?: string | null; port?: number | null }) => string =
  proxyDisplayName;

export { proxyAddress };

/** A country's display name in the page's language; a code that is not two letters as it is. */
export function countryName(code: string): string {
  return /^[A-Za-z]{2}$/.test(code) ? flagCountryName(code) : code;
}
