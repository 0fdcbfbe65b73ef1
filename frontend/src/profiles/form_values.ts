// What the profile form edits: its values, the defaults of a new profile, the values
// an existing profile's detail gives, and the fixed choices the selects offer.

import { platformOf } from "../shell/startup";

export type Platform = "windows" | "linux" | "macos";
export type BrowserChoice = "chrome" | "edge";
export type Canvas = "real" | "noise";

export interface ProfileFormValues {
  name: string;
  /** Null for "No folder". */
  localFolderId: string | null;
  /** Empty for no proxy. */
  proxyId: string;
  platform: Platform;
  browser: BrowserChoice | undefined;
  canvas: Canvas;
  headless: boolean;
  /** One address per line. */
  startUrls: string;
  extensions: string[];
  /** Comma-separated. */
  tags: string;
  notes: string;
  /** Empty for automatic. */
  timezone: string;
  /** Empty for automatic. */
  acceptLanguage: string;
}

export const PLATFORMS: readonly Platform[] = ["windows", "linux", "macos"];

/** The browsers each platform offers, in the order shown. */
export const BROWSERS: Readonly<Record<Platform, readonly BrowserChoice[]>> = {
  windows: ["chrome", "edge"],
  macos: ["chrome"],
  linux: ["chrome"],
};

/** The select entry that switches a field to free text. */
export const CUSTOM_CHOICE = "__custom__";

/** The languages offered: the accept-language value and its label in its own language. */
export const LANGUAGE_CHOICES: ReadonlyArray<{ value: string; label: string }> = [
  { value: "en-US,en", label: "English (US)" },
  { value: "en-GB,en", label: "English (UK)" },
  { value: "de-DE,de,en", label: "Deutsch" },
  { value: "fr-FR,fr,en", label: "Français" },
  { value: "es-ES,es,en", label: "Español (España)" },
  { value: "es-MX,es,en", label: "Español (México)" },
  { value: "pt-BR,pt,en", label: "Português (Brasil)" },
  { value: "it-IT,it,en", label: "Italiano" },
  { value: "nl-NL,nl,en", label: "Nederlands" },
  { value: "pl-PL,pl,en", label: "Polski" },
  { value: "tr-TR,tr,en", label: "Türkçe" },
  { value: "ru-RU,ru,en", label: "Русский" },
  { value: "uk-UA,uk,en", label: "Українська" },
  { value: "vi-VN,vi,en", label: "Tiếng Việt" },
  { value: "ja-JP,ja,en", label: "日本語" },
  { value: "ko-KR,ko,en", label: "한국어" },
  { value: "zh-CN,zh,en", label: "中文 (简体)" },
];

/** The platform of this computer, as the browser's user agent tells it. */
export function hostPlatform(userAgent = navigator.userAgent): Platform {
  const platform = platformOf(userAgent);
  return platform === "mac" ? "macos" : platform === "linux" ? "linux" : "windows";
}

export function newProfileValues(userAgent?: string): ProfileFormValues {
  return {
    name: "", localFolderId: null, proxyId: "", platform: hostPlatform(userAgent), browser: undefined, canvas: "real",
    headless: false, startUrls: "", extensions: [], tags: "", notes: "", timezone: "", acceptLanguage: "",
  };
}

type Detail = Record<string, unknown>;
const objectAt = (value: unknown): Detail => (typeof value === "object" && value !== null && !Array.isArray(value) ? value as Detail : {});
const textAt = (value: unknown): string => (typeof value === "string" ? value : "");
const textsAt = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);

/** The browser a stored brand names: its short or full name in any letter case. */
export function browserOfBrand(brand: unknown): BrowserChoice | undefined {
  const name = textAt(brand).toLowerCase();
  if (name === "chrome" || name === "google chrome") return "chrome";
  if (name === "edge" || name === "microsoft edge") return "edge";
  return undefined;
}

/** The form's values for a profile, from its detail (GET /v1/profiles/{id}). */
export function editValues(detail: Detail): ProfileFormValues {
  const overrides = objectAt(detail.overrides);
  const launch = objectAt(detail.launch);
  const platform = overrides.platform === "linux" || overrides.platform === "macos" ? overrides.platform : "windows";
  const folder = detail.local_folder_id;
  return {
    name: textAt(detail.name),
    localFolderId: typeof folder === "string" && folder !== "" ? folder : null,
    proxyId: textAt(objectAt(detail.network).proxy_id),
    platform,
    browser: browserOfBrand(overrides.brand),
    canvas: objectAt(detail.identity).canvas === "noise" ? "noise" : "real",
    headless: launch.headless === true,
    startUrls: textsAt(launch.start_urls).join("\n"),
    extensions: textsAt(launch.extensions),
    tags: textsAt(detail.tags).join(", "),
    notes: textAt(detail.notes),
    timezone: textAt(overrides.timezone),
    acceptLanguage: textAt(overrides.acceptLanguage),
  };
}

/** The browser kept when the platform changes: one the new platform lacks is unset. */
export const browserFor = (platform: Platform, browser: BrowserChoice | undefined): BrowserChoice | undefined =>
  browser !== undefined && BROWSERS[platform].includes(browser) ? browser : undefined;
