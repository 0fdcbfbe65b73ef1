// The fields form of proxy entry, in its order: name, type, host and port, the
// credentials, and the advanced section.

import { useId, useState, type ReactNode } from "react";
import { t } from "../i18n/translate";
import type { ProxyRecord } from "../shell/daemon_paths";
import { KitIcon } from "../kit/icons";
import { Choice } from "./choice";
import { defaultName, FIELD_MAX, losesStoredPassword, type CheckedField, type FormErrors, type ProxyFormValues } from "./form";
import { PROXY_TYPES, TYPE_LABELS, type ProxyType } from "./parse";

const TYPE_OPTIONS = PROXY_TYPES.map((value) => ({ value, label: TYPE_LABELS[value] }));
export const STORED_PASSWORD_MARK = "••••••";

type TextField = Exclude<keyof ProxyFormValues, "type" | "udp">;

export interface FieldsEntryProps {
  values: ProxyFormValues;
  errors: FormErrors;
  /** The saved proxy being edited; none when creating. */
  record?: ProxyRecord;
  advanced: boolean;
  onAdvanced: (open: boolean) => void;
  onText: (field: TextField, value: string) => void;
  onType: (type: ProxyType) => void;
  onUdp: (on: boolean) => void;
  onLeave: (field: CheckedField) => void;
  /** Hands each checked field's input to the dialog, which focuses the first invalid one. */
  inputRef: (field: CheckedField) => (el: HTMLInputElement | null) => void;
}

interface FieldProps {
  id: string;
  label: string;
  help?: ReactNode;
  error?: string;
  children: ReactNode;
  className?: string;
}

export function Field({ id, label, help, error, children, className }: FieldProps) {
  return (
    <div className={`proxy-field ${className ?? ""}`.trim()}>
      <label className="proxy-label" htmlFor={id}>{label}</label>
      {children}
      {help && <p id={`${id}-help`} className="proxy-help muted">{help}</p>}
      {error && <p id={`${id}-error`} className="proxy-error err-ink">{error}</p>}
    </div>
  );
}

/** The describing texts of an input: its help and its error. */
export const describedBy = (id: string, help: unknown, error: unknown) =>
  [help ? `${id}-help` : "", error ? `${id}-error` : ""].filter(Boolean).join(" ") || undefined;

export function FieldsEntry(props: FieldsEntryProps) {
  const { values, errors, record, advanced, onAdvanced, onText, onType, onUdp, onLeave, inputRef } = props;
  const base = useId();
  const [shown, setShown] = useState(false);
  const id = (field: string) => `${base}-${field}`;
  const error = (field: CheckedField) => (errors[field] ? t(errors[field]!) : undefined);

  const text = (field: TextField, extra: { mono?: boolean; help?: ReactNode; checked?: boolean } = {}) => {
    const fieldError = extra.checked ? error(field as CheckedField) : undefined;
    return {
      id: id(field),
      className: `proxy-input${extra.mono ? " mono" : ""}`,
      value: values[field],
      maxLength: FIELD_MAX[field as keyof typeof FIELD_MAX],
      spellCheck: false,
      "aria-invalid": fieldError ? true : undefined,
      "aria-describedby": describedBy(id(field), extra.help, fieldError),
      onChange: (event: { target: { value: string } }) => onText(field, event.target.value),
      ...(extra.checked ? { ref: inputRef(field as CheckedField), onBlur: () => onLeave(field as CheckedField) } : {}),
    };
  };

  const named = defaultName(values);
  const nameHelp = named !== undefined ? t("proxies.form.name_help", { name: named }) : t("proxies.form.name_default");
  const socks4 = values.type === "socks4";
  const usernameHelp = socks4 ? t("proxies.form.socks4_help") : undefined;
  const stored = record !== undefined && record.password_ref != null;
  const passwordHelp = stored ? t("proxies.form.password_unchanged") : undefined;
  const changeIpHelp = t("proxies.form.change_ip_help");
  const sessionHelp = t("proxies.form.session_help");
  const udpHelp = t("proxies.form.udp_help");
  const tagsHelp = t("form.tags_help");
  const showSession = values.provider !== "" || values.sessionPattern !== "";

  return (
    <div className="proxy-fields">
      <Field id={id("name")} label={t("form.name")} help={nameHelp}>
        <input {...text("name", { help: nameHelp })} data-autofocus placeholder={t("proxies.form.name_placeholder")} />
      </Field>
      <Choice label={t("proxies.form.type")} options={TYPE_OPTIONS} value={values.type} onChange={onType} />
      <div className="proxy-address">
        <Field id={id("host")} label={t("proxies.form.host")} error={error("host")} className="proxy-host">
          <input {...text("host", { mono: true, checked: true })} required placeholder={t("proxies.form.host_placeholder")} />
        </Field>
        <Field id={id("port")} label={t("proxies.form.port")} error={error("port")} className="proxy-port">
          <input {...text("port", { mono: true, checked: true })} inputMode="numeric" placeholder={t("proxies.form.port_placeholder")} />
        </Field>
      </div>
      <Field id={id("username")} label={t("proxies.form.username")} help={usernameHelp}>
        <input {...text("username", { mono: true, help: usernameHelp })} autoComplete="off" />
      </Field>
      {losesStoredPassword(record, values) ? (
        <p className="proxy-note warn-ink" role="note">{t("proxies.form.socks4_password_removed")}</p>
      ) : !socks4 && (
        <Field id={id("password")} label={t("proxies.form.password")} help={passwordHelp}>
          <div className="proxy-secret">
            <input {...text("password", { mono: true, help: passwordHelp })} type={shown ? "text" : "password"}
              autoComplete="new-password" placeholder={stored ? STORED_PASSWORD_MARK : undefined} />
            <button type="button" className="btn btn-ghost" aria-label={t(shown ? "proxies.form.hide_password" : "proxies.form.show_password")}
              aria-pressed={shown} onClick={() => setShown(!shown)}>
              {t(shown ? "proxies.form.hide" : "proxies.form.show")}
            </button>
          </div>
        </Field>
      )}
      <button type="button" className="btn btn-ghost proxy-advanced-toggle" aria-expanded={advanced} aria-controls={id("advanced")}
        onClick={() => onAdvanced(!advanced)}>
        <span>{t("proxies.form.advanced")}</span>
        <span className="proxy-advanced-mark"><KitIcon name="chevron" size={14} /></span>
      </button>
      {advanced && (
        <div id={id("advanced")} className="proxy-advanced">
          <Field id={id("changeIpUrl")} label={t("proxies.form.change_ip")} help={changeIpHelp} error={error("changeIpUrl")}>
            <input {...text("changeIpUrl", { mono: true, help: changeIpHelp, checked: true })} inputMode="url"
              placeholder={t("proxies.form.change_ip_placeholder")} />
          </Field>
          <Field id={id("provider")} label={t("proxies.form.provider")}>
            <input {...text("provider")} placeholder={t("proxies.form.provider_placeholder")} />
          </Field>
          {showSession && (
            <Field id={id("sessionPattern")} label={t("proxies.form.session")} help={sessionHelp}>
              <input {...text("sessionPattern", { mono: true, help: sessionHelp })} placeholder={t("proxies.form.session_placeholder")} />
            </Field>
          )}
          {values.type === "socks5" && (
            <div className="proxy-field proxy-check">
              <label>
                <input type="checkbox" className="check" checked={values.udp} aria-describedby={`${id("udp")}-help`}
                  onChange={(event) => onUdp(event.target.checked)} />
                <span>{t("proxies.form.udp")}</span>
              </label>
              <p id={`${id("udp")}-help`} className="proxy-help muted">{udpHelp}</p>
            </div>
          )}
          <Field id={id("tags")} label={t("form.tags")} help={tagsHelp}>
            <input {...text("tags", { help: tagsHelp })} />
          </Field>
          <Field id={id("notes")} label={t("form.notes")}>
            <textarea id={id("notes")} className="proxy-input" rows={2} maxLength={FIELD_MAX.notes} value={values.notes}
              onChange={(event) => onText("notes", event.target.value)} />
          </Field>
        </div>
      )}
    </div>
  );
}
