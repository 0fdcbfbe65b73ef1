import { describe, expect, it } from "vitest";
import { t } from "../../src/i18n/translate";
import {
  createBody, defaultName, fieldErrorKey, formValuesOf, NEW_PROXY, parseTags, patchBody, type ProxyFormValues,
} from "../../src/proxies/form";
import type { ProxyRecord } from "../../src/shell/daemon_paths";

const SAVED: ProxyRecord = {
  id: "px1", name: "Berlin", type: "socks5", host: "de.example.com", port: 1080, username: "ana", password_ref: "ref-1",
  change_ip_url: "https://provider.example.com/rotate?key=1", session_pattern: null, provider: "acme", udp: true,
  tags: ["eu", "fast"], notes: "main", last_check: null,
};
const values = (patch: Partial<ProxyFormValues> = {}): ProxyFormValues => ({ ...NEW_PROXY, host: "h", port: "80", ...patch });
const edited = (patch: Partial<ProxyFormValues>, record: ProxyRecord = SAVED) => patchBody(record, { ...formValuesOf(record), ...patch });

describe("the tags rule", () => {
  it.each([
    ["a, b,a, ,c", ["a", "b", "c"]],
    ["", []],
    [" , ,", []],
    [`${"x".repeat(50)}, ${"x".repeat(45)}`, ["x".repeat(40)]],
    ["B, b", ["B", "b"]],
  ])("%j gives %j", (text, tags) => {
    expect(parseTags(text)).toEqual(tags);
  });
});

describe("the create body", () => {
  it("holds name, type, host and port, and the rest only when set", () => {
    expect(createBody(values({ host: " proxy.example.com ", port: "8080" })))
      .toEqual({ name: "proxy.example.com:8080", type: "http", host: "proxy.example.com", port: 8080 });
    expect(createBody(values({ host: "2001:db8::1", port: "1080" })).name).toBe("[2001:db8::1]:1080");
    expect(createBody(values({ host: "h".repeat(200) })).name).toHaveLength(120);
    expect(createBody(values({
      name: " Shop ", type: "socks5", username: " ana ", password: " s3cret ", changeIpUrl: " https://p.example.com/x ",
      sessionPattern: " user-{session} ", provider: " acme ", udp: true, tags: "a, b,a", notes: " n ",
    }))).toEqual({
      name: "Shop", type: "socks5", host: "h", port: 80, username: "ana", password: " s3cret ",
      change_ip_url: "https://p.example.com/x", session_pattern: "user-{session}", provider: "acme", udp: true,
      tags: ["a", "b"], notes: "n",
    });
  });

  it("never sends a password for SOCKS4, nor UDP for a type other than SOCKS5", () => {
    expect(createBody(values({ type: "socks4", username: "id", password: "pw" }))).toEqual(
      { name: "h:80", type: "socks4", host: "h", port: 80, username: "id" });
    expect(createBody(values({ type: "http", udp: true }))).not.toHaveProperty("udp");
    expect(createBody(values({ type: "socks5", udp: false }))).not.toHaveProperty("udp");
  });
});

describe("the patch body", () => {
  it.each<[string, Partial<ProxyFormValues>, ProxyRecord, object]>([
    ["nothing changed", {}, SAVED, {}],
    ["the name only", { name: " Munich " }, SAVED, { name: "Munich" }],
    ["an emptied name is kept", { name: " " }, SAVED, {}],
    ["socks5 with a stored password and UDP on, to socks4", { type: "socks4", password: "", udp: false }, SAVED,
      { type: "socks4", password: null, udp: false }],
    ["to socks4 without a stored password or UDP", { type: "socks4", udp: false }, { ...SAVED, password_ref: null, udp: false },
      { type: "socks4" }],
    ["to http drops the relay", { type: "http" }, SAVED, { type: "http", udp: false }],
    ["a typed password; an empty one keeps the stored", { password: "new" }, SAVED, { password: "new" }],
    ["host, port and username", { host: " other.example.com ", port: "3128", username: "" }, SAVED,
      { host: "other.example.com", port: 3128, username: "" }],
    ["emptied change-IP URL and provider, a new pattern", { changeIpUrl: "", provider: " ", sessionPattern: "s-{session}" }, SAVED,
      { change_ip_url: "", provider: "", session_pattern: "s-{session}" }],
    ["UDP off", { udp: false }, SAVED, { udp: false }],
    ["tags text changed", { tags: "eu,fast, new" }, SAVED, { tags: ["eu", "fast", "new"] }],
    ["notes", { notes: " other " }, SAVED, { notes: "other" }],
  ])("%s", (_what, patch, record, body) => {
    expect(edited(patch, record)).toEqual(body);
  });

  it("starts the form from the saved record, the password empty", () => {
    expect(formValuesOf(SAVED)).toEqual({
      name: "Berlin", type: "socks5", host: "de.example.com", port: "1080", username: "ana", password: "",
      changeIpUrl: "https://provider.example.com/rotate?key=1", sessionPattern: "", provider: "acme", udp: true,
      tags: "eu, fast", notes: "main",
    });
  });
});

describe("the fields form's checks", () => {
  it.each<[Partial<ProxyFormValues>, Record<string, string | undefined>]>([
    [{ host: " ", port: "" }, { host: "Enter the proxy host.", port: "Port must be 1–65535." }],
    [{ host: "a/b", port: "0" }, { host: "Remove spaces, slashes, @, ?, # and brackets from the host.", port: "Port must be 1–65535." }],
    [{ host: "a b", port: "65536" }, { host: "Remove spaces, slashes, @, ?, # and brackets from the host.", port: "Port must be 1–65535." }],
    [{ host: "[::1]", port: "123456" }, { host: "Remove spaces, slashes, @, ?, # and brackets from the host.", port: "Port must be 1–65535." }],
    [{ host: " h ", port: " 65535 " }, { host: undefined, port: undefined }],
    [{ changeIpUrl: "provider.example.com/x" }, { changeIpUrl: "Enter a full web address starting with http:// or https://." }],
    [{ changeIpUrl: "https://" }, { changeIpUrl: "Enter a full web address starting with http:// or https://." }],
    [{ changeIpUrl: "https://a b" }, { changeIpUrl: "Enter a full web address starting with http:// or https://." }],
    [{ changeIpUrl: "HTTP://p.example.com/x?k=1" }, { changeIpUrl: undefined }],
    [{ changeIpUrl: "" }, { changeIpUrl: undefined }],
  ])("%j", (patch, expected) => {
    const form = values(patch);
    for (const [field, text] of Object.entries(expected)) {
      const key = fieldErrorKey(field as "host" | "port" | "changeIpUrl", form);
      expect(key === undefined ? undefined : t(key)).toBe(text);
    }
  });

  it("names the default from host and port once both make one", () => {
    expect(defaultName(values({ host: " h ", port: "08080" }))).toBe("h:8080");
    expect(defaultName(values({ host: "h", port: "80x" }))).toBeUndefined();
    expect(defaultName(values({ host: "", port: "80" }))).toBeUndefined();
  });
});
