// The profile form's proxy field: "No proxy", the saved proxies by label, a set proxy
// the list no longer has, and "Add new proxy…"; beside it the one-proxy test.

import { t } from "../i18n/translate";
import { formatAge } from "../i18n/format";
import { Button } from "../kit/button";
import { Select, type SelectOption } from "../kit/select";
import type { ProxyCheckReply, ProxyInventoryItem } from "../shell/daemon_paths";
import { countryName, latencyText, proxyLabel, proxyStatus, STATUS_LOOK } from "../proxies/describe";
import { compareProxies } from "../proxies/view";

export const ADD_NEW_PROXY = "__add_proxy__";
export const SEARCHABLE_ABOVE = 50;

function countryText(code: unknown): string | undefined {
  if (typeof code !== "string" || code === "") return undefined;
  const name = countryName(code);
  return name !== code ? `${name} (${code.toUpperCase()})` : code.toUpperCase();
}

/** The options of a loaded list, in the picker's order. */
export function proxyOptions(items: readonly ProxyInventoryItem[], value: string, now: number): SelectOption[] {
  const saved = [...items].sort(compareProxies).map((item): SelectOption => {
    const status = proxyStatus(item, now);
    const country = countryText((item.last_check as { country?: unknown } | null | undefined)?.country);
    return {
      value: item.id, label: proxyLabel(item), detail: [country, t(STATUS_LOOK[status].badge)].filter(Boolean).join(" · "),
      tone: status === "failing" ? "error" : undefined,
    };
  });
  const missing = value !== "" && !items.some((item) => item.id === value) ? [{ value, label: t("proxy.missing") }] : [];
  return [
    { value: "", label: t("proxy_picker.none"), detail: t("proxy_picker.none_detail") },
    ...saved, ...missing,
    { value: ADD_NEW_PROXY, label: t("proxy_picker.add_new") },
  ];
}

/** The test's result line: working with its latency and country, or why it failed. */
export function proxyTestText(reply: ProxyCheckReply): string {
  if (reply.ok === true) {
    const country = typeof reply.country === "string" && reply.country !== "" ? reply.country.toUpperCase() : undefined;
    return [t("form.proxy_test_ok"), latencyText(reply.latency_ms), country].filter((part) => part !== undefined && part !== "—").join(" · ");
  }
  return typeof reply.error === "string" && reply.error !== "" ? t("form.proxy_test_failed_reason", { reason: reply.error }) : t("form.proxy_test_failed");
}

export type ProxyTest = { running: true } | { running: false; reply?: ProxyCheckReply; error?: string };

export interface ProxyPickerProps {
  value: string;
  items: readonly ProxyInventoryItem[] | undefined;
  failed: boolean;
  now: number;
  disabled: boolean;
  test: ProxyTest | undefined;
  onChange: (id: string) => void;
  onAddNew: () => void;
  onRetry: () => void;
  onTest: () => void;
}

export function ProxyPicker({ value, items, failed, now, disabled, test, onChange, onAddNew, onRetry, onTest }: ProxyPickerProps) {
  const options = items ? proxyOptions(items, value, now) : [];
  const placeholder = failed ? (value !== "" ? t("proxy_picker.current") : t("proxy_picker.error")) : t("proxy_picker.loading");
  const reply = test && !test.running ? test.reply : undefined;
  return (
    <div className="proxy-field">
      <span className="proxy-label">{t("form.proxy")}</span>
      <div className="profile-proxy-row">
        <Select label={t("form.proxy")} options={options} value={items ? value : undefined} placeholder={placeholder}
          searchable={options.length > SEARCHABLE_ABOVE} disabled={disabled || !items}
          onChange={(next) => (next === ADD_NEW_PROXY ? onAddNew() : onChange(next))} />
        <Button variant="secondary" busy={test?.running} busyLabel={t("form.proxy_testing")}
          disabled={value === "" || disabled} onClick={onTest}>{t("form.proxy_test")}</Button>
      </div>
      {failed && (
        <p className="proxy-help err-ink">
          {t("proxy_picker.error")} <Button variant="ghost" onClick={onRetry}>{t("error.retry")}</Button>
        </p>
      )}
      {test && !test.running && (
        <p className="proxy-help" role="status">
          {test.error ?? proxyTestText(reply!)}
          {reply?.at !== undefined && reply.at !== null && <span className="muted"> {t("form.proxy_test_when", { when: formatAge(reply.at as string, now) })}</span>}
        </p>
      )}
    </div>
  );
}
