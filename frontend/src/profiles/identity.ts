// A profile's fingerprint identity as the details show it: the persona's fields that
// count, the values with where each comes from, the coherence line, and the warning
// when the proxy's country and the timezone disagree.

import { parseVersion, type InstalledBrowser } from "../engines/versions";
import { t } from "../i18n/translate";
import { canvasEngine } from "./form_rules";

const text = (value: unknown): string | undefined => (typeof value === "string" && value.trim() !== "" ? value : undefined);
const number = (value: unknown): number | undefined => (typeof value === "number" && Number.isFinite(value) ? value : undefined);
const object = (value: unknown): Record<string, unknown> =>
  (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {});
const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => text(item) !== undefined) : []);

/** The persona's fields that count: non-empty texts and finite numbers only. */
export interface Persona {
  osFamily?: string;
  browserFamily?: string;
  browserMajor?: string | number;
  width?: number;
  height?: number;
  ratio?: number;
  cores?: number;
  memory?: number;
  vendor?: string;
  renderer?: string;
  fonts?: number;
  timezone?: string;
  languages: string[];
  primaryLanguage?: string;
}

export function readPersona(value: unknown): Persona {
  const persona = object(value);
  const compatibility = object(persona.compatibility);
  const display = object(persona.display);
  const hardware = object(persona.hardware);
  const webgl = object(object(persona.graphics).webgl);
  const locale = object(persona.locale);
  const fonts = texts(object(persona.fonts).families).length;
  return {
    osFamily: text(compatibility.os_family),
    browserFamily: text(compatibility.browser_family),
    browserMajor: text(compatibility.browser_major) ?? number(compatibility.browser_major),
    width: number(display.width),
    height: number(display.height),
    ratio: number(display.device_pixel_ratio),
    cores: number(hardware.hardware_concurrency),
    memory: number(hardware.device_memory_gb),
    vendor: text(webgl.unmasked_vendor),
    renderer: text(webgl.unmasked_renderer),
    fonts: fonts > 0 ? fonts : undefined,
    timezone: text(locale.timezone),
    languages: texts(locale.languages),
    primaryLanguage: text(locale.primary_language),
  };
}

const OVERRIDE_TEXTS = ["platform", "platformVersion", "brand", "brandVersion", "timezone", "acceptLanguage", "gpuVendor", "gpuRenderer"] as const;
const OVERRIDE_NUMBERS = ["screenWidth", "screenHeight", "devicePixelRatio", "hardwareConcurrency", "deviceMemory"] as const;
export type IdentityOverrides = Partial<Record<(typeof OVERRIDE_TEXTS)[number], string> & Record<(typeof OVERRIDE_NUMBERS)[number], number>>;

export interface IdentityContext {
  mode: string | undefined;
  overrides: IdentityOverrides;
  network: { webrtc?: string; proxyId?: string; geo: { source?: string; timezone?: string; languages: string[] } };
  engineMajor: number | undefined;
  canvas: string | undefined;
}

/** "Real", or "Noise" unless the engine is known not to draw it. */
export function canvasText(choice: unknown, engine: { version: string | undefined; noise: boolean | undefined }): string | undefined {
  if (choice === "real") return t("identity.canvas.real");
  if (choice !== "noise") return undefined;
  if (engine.noise === false) return t("identity.canvas.noise_off", { version: engine.version ?? "" });
  return t(engine.noise === undefined ? "identity.canvas.noise_unknown" : "identity.canvas.noise");
}

/** The context the values are judged in, from the profile detail and the installed
 *  versions. */
export function identityContext(detail: unknown, installed: readonly InstalledBrowser[] | undefined): IdentityContext {
  const record = object(detail);
  const identity = object(record.identity);
  const rawOverrides = object(record.overrides);
  const network = object(record.network);
  const geo = object(network.geo);
  const overrides: IdentityOverrides = {};
  for (const key of OVERRIDE_TEXTS) if (text(rawOverrides[key]) !== undefined) overrides[key] = (rawOverrides[key] as string).trim();
  for (const key of OVERRIDE_NUMBERS) if (number(rawOverrides[key]) !== undefined) overrides[key] = rawOverrides[key] as number;
  const engine = canvasEngine(object(record.browser).version, installed);
  return {
    mode: text(identity.mode),
    overrides,
    network: {
      webrtc: text(network.webrtc),
      proxyId: text(network.proxy_id),
      geo: { source: text(geo.source), timezone: text(geo.timezone)?.trim(), languages: texts(geo.languages).map((l) => l.trim()) },
    },
    engineMajor: engine.version === undefined ? undefined : parseVersion(engine.version)?.numbers[0],
    canvas: canvasText(identity.canvas, engine),
  };
}

export type IdentityOrigin = "persona" | "override" | "manual" | "proxy" | "host" | "none";
export type IdentityKey = "platform" | "browser" | "languages" | "timezone" | "screen" | "hardware" | "gpu" | "fonts" | "webrtc" | "canvas";

export interface IdentityRow {
  key: IdentityKey;
  label: string;
  value: string;
  mono: boolean;
  origin: IdentityOrigin;
  title?: string;
}

export const GPU_MAX = 48;
const PLAIN: ReadonlySet<IdentityKey> = new Set(["platform", "browser", "canvas"]);
const PLATFORMS: Readonly<Record<string, string>> = { windows: "Windows", linux: "Linux", macos: "macOS", android: "Android" };
const WEBRTC: Readonly<Record<string, string>> = { "proxy-only": "proxy_only", disabled: "disabled", host: "host" };

/** A value and where it came from; no value is "absent" unless a source names it. */
interface Found {
  value?: string;
  origin: IdentityOrigin;
  title?: string;
}

const given = (value: string | undefined, overridden: boolean): Found =>
  (value === undefined ? { origin: "none" } : { value, origin: overridden ? "override" : "persona" });
const joined = (parts: readonly (string | number | undefined)[], by: string) => {
  const present = parts.filter((part) => part !== undefined);
  return present.length === 0 ? undefined : present.join(by);
};

/** A ratio with one decimal when whole, else rounded to two. */
export function ratioText(ratio: number): string {
  const rounded = Math.round(ratio * 100) / 100;
  return Number.isInteger(rounded) ? rounded.toFixed(1) : String(rounded);
}

/** A text cut to `max` characters: the first `max` - 1, trailing blanks removed, and "…". */
export function cutText(value: string, max: number): string {
  const chars = [...value];
  return chars.length <= max ? value : `${chars.slice(0, max - 1).join("").trimEnd()}…`;
}

function located(kind: "languages" | "timezone", context: IdentityContext, persona: Persona): Found {
  const { overrides, network, mode } = context;
  const { geo } = network;
  const override = kind === "languages"
    ? joined((overrides.acceptLanguage?.split(",") ?? []).map((part) => part.trim()).filter((part) => part !== ""), ", ")
    : overrides.timezone;
  if (override !== undefined) return { value: override, origin: "override" };
  const manual = kind === "languages" ? joined(geo.languages, ", ") : geo.timezone;
  if (geo.source === "manual" && manual !== undefined) return { value: manual, origin: "manual" };
  if (geo.source === "proxy" && network.proxyId !== undefined) return { origin: "proxy" };
  if (mode === "native") return { origin: "host" };
  const own = kind === "languages" ? joined(persona.languages, ", ") ?? persona.primaryLanguage : persona.timezone;
  return given(own, false);
}

function found(key: IdentityKey, context: IdentityContext, persona: Persona): Found {
  const o = context.overrides;
  switch (key) {
    case "platform": {
      const family = o.platform ?? persona.osFamily;
      const name = family === undefined ? undefined : PLATFORMS[family.toLowerCase()] ?? family;
      const value = name === undefined ? undefined : joined([name, o.platformVersion], " ");
      return given(value, o.platform !== undefined || o.platformVersion !== undefined);
    }
    case "browser": {
      const family = persona.browserFamily;
      const own = family === undefined ? undefined : /^(chromium|chrome)$/i.test(family) ? t("identity.browser.chrome") : family;
      const brand = o.brand ?? own ?? (context.engineMajor !== undefined ? t("identity.browser.chrome") : undefined);
      const version = o.brandVersion ?? context.engineMajor ?? persona.browserMajor;
      return given(joined([brand, version], " "), o.brand !== undefined || o.brandVersion !== undefined);
    }
    case "languages":
    case "timezone":
      return located(key, context, persona);
    case "screen": {
      const width = o.screenWidth ?? persona.width;
      const height = o.screenHeight ?? persona.height;
      const ratio = o.devicePixelRatio ?? persona.ratio;
      const value = width === undefined || height === undefined ? undefined
        : `${width}×${height}${ratio === undefined ? "" : ` @${ratioText(ratio)}`}`;
      return given(value, o.screenWidth !== undefined || o.screenHeight !== undefined || o.devicePixelRatio !== undefined);
    }
    case "hardware": {
      const cores = o.hardwareConcurrency ?? persona.cores;
      const memory = o.deviceMemory ?? persona.memory;
      const value = joined([
        cores === undefined ? undefined : t("identity.hardware.cores", { n: cores }),
        memory === undefined ? undefined : t("identity.hardware.memory", { n: memory }),
      ], " · ");
      return given(value, o.hardwareConcurrency !== undefined || o.deviceMemory !== undefined);
    }
    case "gpu": {
      const full = joined([o.gpuVendor ?? persona.vendor, o.gpuRenderer ?? persona.renderer], " · ");
      const result = given(full === undefined ? undefined : cutText(full, GPU_MAX), o.gpuVendor !== undefined || o.gpuRenderer !== undefined);
      return full !== undefined && result.value !== full ? { ...result, title: full } : result;
    }
    case "fonts":
      return given(persona.fonts === undefined ? undefined : t("identity.fonts.families", { n: persona.fonts }), false);
    case "webrtc": {
      const name = context.network.webrtc === undefined ? undefined : WEBRTC[context.network.webrtc];
      return given(name === undefined ? undefined : t(`identity.webrtc.${name}`), false);
    }
    case "canvas":
      return given(context.canvas, false);
  }
}

const KEYS: readonly IdentityKey[] = ["platform", "browser", "languages", "timezone", "screen", "hardware", "gpu", "fonts", "webrtc", "canvas"];

/** The rows shown, in order: an absent value reads "Host machine" in the native mode
 *  and hides its row otherwise. */
export function identityRows(context: IdentityContext, persona: Persona): IdentityRow[] {
  return KEYS.flatMap((key): IdentityRow[] => {
    const { value, origin, title } = found(key, context, persona);
    const label = t(`identity.row.${key}`);
    if (value !== undefined) return [{ key, label, value, mono: !PLAIN.has(key), origin, ...(title === undefined ? {} : { title }) }];
    if (origin === "proxy") return [{ key, label, value: t("identity.value.from_proxy"), mono: false, origin }];
    if (origin === "host" || context.mode === "native") return [{ key, label, value: t("identity.value.host"), mono: false, origin: "host" }];
    return [];
  });
}

/** The timezone of rule 4, when it has a value. */
export function timezoneValue(context: IdentityContext, persona: Persona): string | undefined {
  return located("timezone", context, persona).value;
}

const ZONE_ROWS: readonly (readonly [string, string])[] = [
  ["US US US US US US US", "America/New_York America/Chicago America/Denver America/Phoenix America/Los_Angeles America/Anchorage Pacific/Honolulu"],
  ["CA CA", "America/Toronto America/Vancouver"],
  ["MX CO PE CL BR AR", "America/Mexico_City America/Bogota America/Lima America/Santiago America/Sao_Paulo America/Argentina/Buenos_Aires"],
  ["GB IE PT ES FR BE NL DE CH AT IT",
    "Europe/London Europe/Dublin Europe/Lisbon Europe/Madrid Europe/Paris Europe/Brussels Europe/Amsterdam Europe/Berlin Europe/Zurich Europe/Vienna Europe/Rome"],
  ["DK NO SE FI PL CZ HU RO GR TR RU",
    "Europe/Copenhagen Europe/Oslo Europe/Stockholm Europe/Helsinki Europe/Warsaw Europe/Prague Europe/Budapest Europe/Bucharest Europe/Athens Europe/Istanbul Europe/Moscow"],
  ["UA UA", "Europe/Kyiv Europe/Kiev"],
  ["IL SA AE IR PK", "Asia/Jerusalem Asia/Riyadh Asia/Dubai Asia/Tehran Asia/Karachi"],
  ["IN IN", "Asia/Kolkata Asia/Calcutta"],
  ["BD TH VN ID MY SG PH HK CN TW KR JP",
    "Asia/Dhaka Asia/Bangkok Asia/Ho_Chi_Minh Asia/Jakarta Asia/Kuala_Lumpur Asia/Singapore Asia/Manila Asia/Hong_Kong Asia/Shanghai Asia/Taipei Asia/Seoul Asia/Tokyo"],
  ["EG NG KE ZA", "Africa/Cairo Africa/Lagos Africa/Nairobi Africa/Johannesburg"],
  ["AU AU AU", "Australia/Perth Australia/Melbourne Australia/Sydney"],
  ["NZ", "Pacific/Auckland"],
];

/** The country of each zone the mismatch warning knows. */
export const ZONE_COUNTRIES: ReadonlyMap<string, string> = new Map(ZONE_ROWS.flatMap(([countries, zones]) => {
  const codes = countries.split(" ");
  return zones.split(" ").map((zone, i) => [zone, codes[i]!] as const);
}));

/** The warning when the proxy's last check places it in another country than the
 *  timezone's; none without a country or a timezone, or when the check found the zone. */
export function mismatchWarning(check: { country?: unknown; timezone?: unknown } | null | undefined, timezone: string | undefined): string | undefined {
  const country = text(check?.country)?.trim().toUpperCase();
  if (country === undefined || timezone === undefined || check?.timezone === timezone) return undefined;
  const zoneCountry = ZONE_COUNTRIES.get(timezone.trim());
  if (zoneCountry === undefined || zoneCountry === country) return undefined;
  return t("identity.mismatch", { country, timezone });
}

export interface IdentityWarning {
  code: string;
  message: string;
}

export const WARNING_CODES: ReadonlySet<string> = new Set([
  "override_contradicts_persona", "screen_geometry_impossible", "geo_ignored_with_proxy_source", "geo_languages_missing",
  "geo_timezone_missing", "geo_location_incomplete", "override_shadows_geo", "headless_persona", "headless_native",
  "extension_missing", "webrtc_host_with_proxy", "captured_without_profile_ref",
]);

/** The daemon's warnings that carry something to show. */
export function readWarnings(value: unknown): IdentityWarning[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value.map((item) => ({ code: text(object(item).code) ?? "", message: text(object(item).message) ?? "" }));
}

export const warningText = ({ code, message }: IdentityWarning) => (WARNING_CODES.has(code) ? t(`identity.warn.${code}`) : message);

export type Coherence = { tone: "err" | "off" | "ok" | "warn"; text: string; busy: boolean; count: number };

/** The coherence line: an error, still checking, consistent, or the warnings' count. */
export function coherence(failed: boolean, loading: boolean, warnings: readonly IdentityWarning[] | undefined): Coherence {
  if (failed) return { tone: "err", text: t("identity.coherence.error"), busy: false, count: 0 };
  if (loading || warnings === undefined) return { tone: "off", text: t("identity.coherence.loading"), busy: true, count: 0 };
  if (warnings.length === 0) return { tone: "ok", text: t("identity.coherence.ok"), busy: false, count: 0 };
  return { tone: "warn", text: t("identity.coherence.warnings", { count: warnings.length }), busy: false, count: warnings.length };
}
