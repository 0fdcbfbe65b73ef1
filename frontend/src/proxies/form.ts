// The fields form of a proxy: its values, their checks, and the bodies that create a
// proxy or change only what differs from the saved one.

import type { ProxyCreateBody, ProxyPatchBody, ProxyRecord } from "../shell/daemon_paths";
import { isValidHost, NAME_MAX, proxyName, type ProxyType } from "./parse";

export interface ProxyFormValues {
  name: string;
  type: ProxyType;
  host: string;
  port: string;
  username: string;
  password: string;
  changeIpUrl: string;
  sessionPattern: string;
  provider: string;
  udp: boolean;
  /** Comma-separated. */
  tags: string;
  notes: string;
}

export const FIELD_MAX = {
  name: NAME_MAX,
  host: 253,
  port: 5,
  username: 512,
  password: 4096,
  changeIpUrl: 2048,
  provider: 80,
  sessionPattern: 512,
  notes: 4000,
} as const;
export const TAG_MAX = 40;

export const NEW_PROXY: Readonly<ProxyFormValues> = Object.freeze({
  name: "", type: "http", host: "", port: "", username: "", password: "", changeIpUrl: "", sessionPattern: "",
  provider: "", udp: false, tags: "", notes: "",
});

/** The form's starting values for a saved proxy; the stored password is never shown. */
export function formValuesOf(record: ProxyRecord): ProxyFormValues {
  return {
    name: record.name ?? "",
    type: record.type,
    host: record.host ?? "",
    port: String(record.port),
    username: record.username ?? "",
    password: "",
    changeIpUrl: record.change_ip_url ?? "",
    sessionPattern: record.session_pattern ?? "",
    provider: record.provider ?? "",
    udp: record.udp === true,
    tags: (record.tags ?? []).join(", "),
    notes: record.notes ?? "",
  };
}

/** Whether the advanced section starts open for a saved proxy. */
export const advancedInUse = (v: ProxyFormValues) =>
  v.changeIpUrl !== "" || v.sessionPattern !== "" || v.provider !== "" || v.notes !== "" || v.udp;

/** The tags of a comma-separated text: trimmed, cut to 40 characters, without empty
 *  parts and repeats, in their first order. */
export function parseTags(text: string): string[] {
  const tags: string[] = [];
  for (const part of text.split(",")) {
    const tag = Array.from(part.trim()).slice(0, TAG_MAX).join("");
    if (tag !== "" && !tags.includes(tag)) tags.push(tag);
  }
  return tags;
}

export type CheckedField = "host" | "port" | "changeIpUrl";
export const CHECKED_FIELDS: readonly CheckedField[] = ["host", "port", "changeIpUrl"];
export type FormErrors = Partial<Record<CheckedField, string>>;

const PORT_TEXT = /^\d{1,5}$/;
const WEB_ADDRESS = /^https?:\/\/\S+$/i;

const validPort = (text: string) => PORT_TEXT.test(text) && Number(text) >= 1 && Number(text) <= 65535;

/** The catalog key of a field's error, or none. */
export function fieldErrorKey(field: CheckedField, values: ProxyFormValues): string | undefined {
  switch (field) {
    case "host": {
      const host = values.host.trim();
      if (host === "") return "proxies.form.host_required";
      return isValidHost(host) ? undefined : "proxies.form.host_invalid";
    }
    case "port":
      return validPort(values.port.trim()) ? undefined : "proxies.form.port_invalid";
    case "changeIpUrl": {
      const url = values.changeIpUrl.trim();
      return url === "" || WEB_ADDRESS.test(url) ? undefined : "proxies.form.change_ip_invalid";
    }
  }
}

/** The name a proxy is saved under when its name is left empty, once host and port
 *  make one. */
export function defaultName(values: ProxyFormValues): string | undefined {
  const host = values.host.trim();
  const port = values.port.trim();
  return host !== "" && PORT_TEXT.test(port) ? proxyName(host, Number(port)) : undefined;
}

const optional = <K extends string, V>(key: K, value: V, keep: boolean) => (keep ? { [key]: value } : {}) as Partial<Record<K, V>>;

export function createBody(values: ProxyFormValues): ProxyCreateBody {
  const host = values.host.trim();
  const port = Number(values.port.trim());
  const trimmed = (text: string) => text.trim();
  const tags = parseTags(values.tags);
  return {
    name: trimmed(values.name) || proxyName(host, port),
    type: values.type,
    host,
    port,
    ...optional("username", trimmed(values.username), trimmed(values.username) !== ""),
    ...optional("password", values.password, values.password !== "" && values.type !== "socks4"),
    ...optional("change_ip_url", trimmed(values.changeIpUrl), trimmed(values.changeIpUrl) !== ""),
    ...optional("session_pattern", trimmed(values.sessionPattern), trimmed(values.sessionPattern) !== ""),
    ...optional("provider", trimmed(values.provider), trimmed(values.provider) !== ""),
    ...(values.type === "socks5" && values.udp ? { udp: true as const } : {}),
    ...optional("tags", tags, tags.length > 0),
    ...optional("notes", trimmed(values.notes), trimmed(values.notes) !== ""),
  };
}

/** The relay switch a save leaves: the box for SOCKS5, off for SOCKS4, and off for a
 *  proxy that turns into HTTP or HTTPS, whose form has no box. */
function udpOf(record: ProxyRecord, values: ProxyFormValues): boolean {
  if (values.type === "socks5") return values.udp;
  if (values.type === "socks4" || values.type !== record.type) return false;
  return record.udp === true;
}

/** Only what differs from the saved proxy; empty when nothing does. */
export function patchBody(record: ProxyRecord, values: ProxyFormValues): ProxyPatchBody {
  const start = formValuesOf(record);
  const body: ProxyPatchBody = {};
  const changed = (field: keyof ProxyFormValues) => (values[field] as string).trim() !== (start[field] as string).trim();
  const name = values.name.trim();
  if (name !== "" && changed("name")) body.name = name;
  if (values.type !== start.type) body.type = values.type;
  if (changed("host")) body.host = values.host.trim();
  if (Number(values.port.trim()) !== record.port) body.port = Number(values.port.trim());
  if (changed("username")) body.username = values.username.trim();
  if (values.type === "socks4") {
    if (record.password_ref != null) body.password = null;
  } else if (values.password !== "") {
    body.password = values.password;
  }
  if (changed("changeIpUrl")) body.change_ip_url = values.changeIpUrl.trim();
  if (changed("sessionPattern")) body.session_pattern = values.sessionPattern.trim();
  if (changed("provider")) body.provider = values.provider.trim();
  if (udpOf(record, values) !== (record.udp === true)) body.udp = udpOf(record, values);
  if (values.tags !== start.tags) body.tags = parseTags(values.tags);
  if (changed("notes")) body.notes = values.notes.trim();
  return body;
}

/** Whether a saved proxy with a stored password loses it on this form's save. */
export const losesStoredPassword = (record: ProxyRecord | undefined, values: ProxyFormValues) =>
  record !== undefined && values.type === "socks4" && record.type !== "socks4" && record.password_ref != null;
