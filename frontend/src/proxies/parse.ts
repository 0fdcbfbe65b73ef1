// The proxy line parser: one proxy per line, as a URL with a scheme,
// "user:pass@host:port", "host:port" or a provider's "host:port:user:pass". The
// paste preview and the profile import read lines with it; the daemon parses the
// sent lines again.

import { t, type Params } from "../i18n/translate";

export type ProxyType = "http" | "https" | "socks5" | "socks4";
export const PROXY_TYPES: readonly ProxyType[] = ["http", "https", "socks5", "socks4"];
/** The protocols' own names, the same in every language. */
export const TYPE_LABELS: Readonly<Record<ProxyType, string>> = { http: "HTTP", https: "HTTPS", socks5: "SOCKS5", socks4: "SOCKS4" };

export interface ParsedProxy {
  type: ProxyType;
  /** An IPv6 address is held without its brackets. */
  host: string;
  port: number;
  username?: string;
  password?: string;
  name: string;
}

export const LINE_MAX = 2048;
export const NAME_MAX = 120;

export type ParseErrorKey =
  | "empty" | "too_long" | "whitespace" | "not_url" | "bad_scheme" | "has_path" | "missing_host" | "bad_host"
  | "missing_port" | "bad_port" | "port_range" | "ipv6_bracket" | "ipv6_bare" | "trailing" | "bad_encoding"
  | "socks4_password" | "expected_form";

/** A line that is not a proxy; its message is the catalog text `proxies.parse.<key>`.
 *  A plain value, not an Error: a long paste makes thousands, and none needs a stack. */
export class ProxyParseError {
  readonly name = "ProxyParseError";
  readonly key: ParseErrorKey;
  readonly params: Params;
  readonly message: string;

  constructor(key: ParseErrorKey, params: Params = {}) {
    this.key = key;
    this.params = params;
    this.message = t(`proxies.parse.${key}`, params);
  }
}

export type ProxyParseResult = { ok: true; proxy: ParsedProxy } | { ok: false; error: ProxyParseError };

const SCHEMES: Readonly<Record<string, { type: ProxyType; port: number }>> = {
  http: { type: "http", port: 80 },
  https: { type: "https", port: 443 },
  socks5: { type: "socks5", port: 1080 },
  socks5h: { type: "socks5", port: 1080 },
  socks4: { type: "socks4", port: 1080 },
  socks4a: { type: "socks4", port: 1080 },
};

const SCHEME = /^([A-Za-z][A-Za-z0-9+.-]*):\/\//;
const WHITE_SPACE = /\s/;
const HOST_FORBIDDEN = /[\s/\\@?#[\]]/;
const PORT_TEXT = /^\d{1,5}$/;
const BARE_IPV6 = /^[0-9A-Fa-f:.]+$/;
// A host (a bracketed address or a run without ":", "[", "/", "?", "#"), an optional
// port, then the start of a path, query or fragment.
const URL_PATH = /^(?:\[[^\]]*\]|[^:[/?#]+)(?::\d*)?[/?#]/;

const fail = (key: ParseErrorKey, params?: Params): never => {
  throw new ProxyParseError(key, params);
};

/** True when the host may stand in a proxy address. */
export const isValidHost = (host: string) => host !== "" && !HOST_FORBIDDEN.test(host);

/** The "host:port" name, the host in brackets when it holds a colon, cut to 120
 *  characters. */
export function proxyName(host: string, port: number | string): string {
  const text = host.includes(":") ? `[${host}]:${port}` : `${host}:${port}`;
  return text.length <= NAME_MAX ? text : Array.from(text).slice(0, NAME_MAX).join("");
}

function looksLikeBareIpv6(text: string): boolean {
  if (!BARE_IPV6.test(text)) return false;
  const fields = text.split(":");
  if (fields.length < 3) return false;
  return text.includes("::") || !PORT_TEXT.test(fields[1]);
}

interface HostPort {
  host: string;
  port: number;
  /** What follows the port, from its next ":"; empty when nothing does. */
  rest: string;
}

function portOf(text: string, defaultPort: number | undefined): number {
  if (text === "") return defaultPort ?? fail("missing_port");
  if (!PORT_TEXT.test(text)) fail("bad_port", { port: text });
  const port = Number(text);
  if (port < 1 || port > 65535) fail("port_range", { port });
  return port;
}

/** Splits the text after any credentials into host, port and the rest. */
function splitHostPort(text: string, defaultPort: number | undefined): HostPort {
  let host: string;
  let after: string;
  if (text.startsWith("[")) {
    const close = text.indexOf("]");
    if (close === -1) fail("ipv6_bracket");
    host = text.slice(1, close);
    if (!host.includes(":") || HOST_FORBIDDEN.test(host)) fail("bad_host", { host: `[${host}]` });
    after = text.slice(close + 1);
    if (after !== "" && !after.startsWith(":")) fail("trailing", { text: after });
  } else {
    if (looksLikeBareIpv6(text)) fail("ipv6_bare");
    const colon = text.indexOf(":");
    host = colon === -1 ? text : text.slice(0, colon);
    after = colon === -1 ? "" : text.slice(colon);
    if (host === "") fail("missing_host");
    if (HOST_FORBIDDEN.test(host)) fail("bad_host", { host });
  }
  if (after === "") return { host, port: portOf("", defaultPort), rest: "" };
  const next = after.indexOf(":", 1);
  const portText = next === -1 ? after.slice(1) : after.slice(1, next);
  return { host, port: portOf(portText, defaultPort), rest: next === -1 ? "" : after.slice(next) };
}

/** "user:pass" split at its first colon; the password may hold colons. */
function credentialsOf(text: string): { username: string; password: string } {
  const colon = text.indexOf(":");
  return colon === -1 ? { username: text, password: "" } : { username: text.slice(0, colon), password: text.slice(colon + 1) };
}

function decoded(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return fail("bad_encoding");
  }
}

interface Parts extends HostPort {
  type: ProxyType;
  username: string;
  password: string;
}

function parseUrl(line: string, written: string): Parts {
  const scheme = written.toLowerCase();
  const known = Object.hasOwn(SCHEMES, scheme) ? SCHEMES[scheme] : fail("bad_scheme", { scheme });
  let authority = line.slice(written.length + 3);
  if (authority.endsWith("/")) authority = authority.slice(0, -1);
  const at = authority.lastIndexOf("@");
  const userInfo = at === -1 ? undefined : authority.slice(0, at);
  const hostPart = at === -1 ? authority : authority.slice(at + 1);
  if (userInfo !== undefined ? /[/?#]/.test(hostPart) : URL_PATH.test(hostPart)) fail("has_path");
  const address = splitHostPort(hostPart, known.port);
  if (userInfo !== undefined) {
    if (address.rest !== "") fail("trailing", { text: address.rest });
    const { username, password } = credentialsOf(userInfo);
    return { ...address, type: known.type, username: decoded(username), password: decoded(password) };
  }
  const credentials = credentialsOf(address.rest.slice(1));
  if (address.rest !== "" && credentials.username === "" && credentials.password === "") {
    fail("trailing", { text: address.rest });
  }
  return { ...address, type: known.type, ...credentials };
}

function parsePlain(line: string): Parts {
  if (WHITE_SPACE.test(line)) fail("whitespace");
  const at = line.lastIndexOf("@");
  if (at !== -1) {
    const address = splitHostPort(line.slice(at + 1), undefined);
    if (address.rest !== "") fail("trailing", { text: address.rest });
    return { ...address, type: "http", ...credentialsOf(line.slice(0, at)) };
  }
  const address = splitHostPort(line, undefined);
  if (address.rest === "") return { ...address, type: "http", username: "", password: "" };
  const credentials = credentialsOf(address.rest.slice(1));
  if (credentials.username === "" && credentials.password === "") fail("expected_form");
  return { ...address, type: "http", ...credentials };
}

function parse(raw: string): ParsedProxy {
  const line = raw.trim();
  if (line === "") fail("empty");
  if (line.length > LINE_MAX) {
    const length = Array.from(line).length;
    if (length > LINE_MAX) fail("too_long", { length, max: LINE_MAX });
  }
  const scheme = SCHEME.exec(line);
  const parts = scheme ? parseUrl(line, scheme[1]) : parsePlain(line);
  if (parts.type === "socks4" && parts.password !== "") fail("socks4_password");
  return {
    type: parts.type,
    host: parts.host,
    port: parts.port,
    ...(parts.username !== "" ? { username: parts.username } : {}),
    ...(parts.password !== "" ? { password: parts.password } : {}),
    name: proxyName(parts.host, parts.port),
  };
}

/** Parses one line; any failure is a `ProxyParseError`. */
export function parseProxyLine(line: string): ProxyParseResult {
  try {
    return { ok: true, proxy: parse(line) };
  } catch (error) {
    return { ok: false, error: error instanceof ProxyParseError ? error : new ProxyParseError("expected_form") };
  }
}
