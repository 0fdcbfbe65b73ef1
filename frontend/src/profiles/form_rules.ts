// The profile form's rules over plain values: what each field accepts, and the
// bodies a creation and an edit send.

import { samePathSets } from "../engines/extension_paths";
import { defaultVersion, type InstalledBrowser } from "../engines/versions";
import { t } from "../i18n/translate";
import type { BrowserChoice, Platform, ProfileFormValues } from "./form_values";

export const NAME_MAX = 120;
export const QUANTITY_MAX = 1000;
export const TIMEZONE_MAX = 64;
export const LANGUAGE_MAX = 256;
export const TAG_MAX = 40;
export const NOTES_MAX = 4000;
export const PIXEL_RATIO_MAX = 16;

const codePoints = (text: string) => [...text].length;

export type FormField = "name" | "quantity" | "startUrls" | "timezone" | "acceptLanguage" | "tags";
/** The checked fields in the form's order: the first failing one takes the focus. */
export const FORM_FIELDS: readonly FormField[] = ["name", "quantity", "startUrls", "timezone", "acceptLanguage", "tags"];
/** The fields inside "Advanced settings". */
export const ADVANCED_FIELDS: ReadonlySet<FormField> = new Set(["startUrls", "timezone", "acceptLanguage", "tags"]);

/** The start addresses of a text: each non-blank line, trimmed, in its normalised
 *  form; undefined when a line is not an absolute http or https address. */
export function normaliseStartUrls(text: string): string[] | undefined {
  const urls: string[] = [];
  for (const line of text.split(/\r?\n/)) {
    const trimmed = line.trim();
    if (trimmed === "") continue;
    let url: URL;
    try {
      url = new URL(trimmed);
    } catch {
      return undefined;
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") return undefined;
    urls.push(url.href);
  }
  return urls;
}

const LANGUAGE_PART = /^[A-Za-z]{2,3}(?:-[A-Za-z0-9]{1,8})*(?:;q=(?:0(?:\.\d{1,3})?|1(?:\.0{1,3})?))?$/;

/** A language override rejoined without blanks and empty parts; undefined when a
 *  part is no language tag or the result is too long. */
export function normaliseLanguages(text: string): string | undefined {
  const parts = text.split(",").map((part) => part.trim()).filter((part) => part !== "");
  if (!parts.every((part) => LANGUAGE_PART.test(part))) return undefined;
  const joined = parts.join(",");
  return joined.length <= LANGUAGE_MAX ? joined : undefined;
}

const ZONE = /^[A-Za-z][A-Za-z0-9_+-]*(?:\/[A-Za-z0-9_+-]+)*$/;
export const validTimezone = (zone: string) => zone.length <= TIMEZONE_MAX && ZONE.test(zone);

/** The tags of a comma-separated text: trimmed, longer ones than 40 characters
 *  dropped, repeats removed, in their first order. */
export function parseProfileTags(text: string): string[] {
  const parts = text.split(",").map((part) => part.trim()).filter((part) => part !== "" && codePoints(part) <= TAG_MAX);
  return [...new Set(parts)];
}

/** The tags as creating in number sends them: none is dropped, so a long one can be
 *  refused instead. */
export const splitTags = (text: string): string[] => [...new Set(text.split(",").map((part) => part.trim()).filter((part) => part !== ""))];

export const validQuantity = (text: string) => /^\d+$/.test(text.trim()) && Number(text) >= 1 && Number(text) <= QUANTITY_MAX;

/** The name pattern of a creation in number: " {n}" appended when the name has none. */
export const namePattern = (name: string) => (name.trim().includes("{n}") ? name.trim() : `${name.trim()} {n}`);

/** A pattern holds "{n}" once at most and stays within the name's length. */
export const validNamePattern = (pattern: string) => pattern.split("{n}").length <= 2 && codePoints(pattern) <= NAME_MAX;

export interface FieldContext {
  /** Whether the quantity is asked (creations only). */
  quantity: boolean;
  quantityText: string;
}

/** The catalog key of a field's error, or undefined when the field is fine. */
export function fieldError(field: FormField, values: ProfileFormValues, context: FieldContext): string | undefined {
  switch (field) {
    case "name":
      if (values.name.trim() === "") return "form.name_required";
      return several(context) && !validNamePattern(namePattern(values.name)) ? "form.name_several_invalid" : undefined;
    case "quantity":
      return context.quantity && !validQuantity(context.quantityText) ? "count_create.count_invalid" : undefined;
    case "startUrls":
      return normaliseStartUrls(values.startUrls) ? undefined : "form.start_urls_invalid";
    case "timezone":
      return values.timezone.trim() === "" || validTimezone(values.timezone.trim()) ? undefined : "form.timezone_invalid";
    case "acceptLanguage":
      return values.acceptLanguage.trim() === "" || normaliseLanguages(values.acceptLanguage) !== undefined ? undefined : "form.language_invalid";
    case "tags":
      return several(context) && splitTags(values.tags).some((tag) => codePoints(tag) > TAG_MAX) ? "count_create.tags_invalid" : undefined;
  }
}

/** Whether the form creates several profiles. */
export const several = (context: FieldContext) => context.quantity && validQuantity(context.quantityText) && Number(context.quantityText) > 1;

export type FormErrors = Partial<Record<FormField, string>>;

export function formErrors(values: ProfileFormValues, context: FieldContext): FormErrors {
  const errors: FormErrors = {};
  for (const field of FORM_FIELDS) {
    const key = fieldError(field, values, context);
    if (key) errors[field] = key;
  }
  return errors;
}

export type Brand = "Chrome" | "Edge";
export const brandOf = (browser: BrowserChoice | undefined): Brand | null =>
  browser === "chrome" ? "Chrome" : browser === "edge" ? "Edge" : null;

/** The window's pixel ratio as a profile keeps it: above 0 and at most 16, two decimals. */
export function pixelRatio(ratio: unknown): number | undefined {
  if (typeof ratio !== "number" || !Number.isFinite(ratio) || ratio <= 0 || ratio > PIXEL_RATIO_MAX) return undefined;
  return Math.round(ratio * 100) / 100;
}

export interface CreationOverrides {
  platform: Platform;
  brand?: Brand;
  devicePixelRatio?: number;
  timezone?: string;
  acceptLanguage?: string;
}

export interface CreationLaunch {
  headless: boolean;
  start_urls: string[];
  extensions?: string[];
}

export interface ProfileCreationBody {
  name: string;
  local_folder_id: string | null;
  tags: string[];
  notes: string;
  network: { proxy_id: string | null };
  overrides: CreationOverrides;
  launch: CreationLaunch;
  identity?: { canvas: "noise" };
}

/** The overrides a new profile gets; the pixel ratio only for a profile with a window. */
export function creationOverrides(values: ProfileFormValues, windowRatio: unknown): CreationOverrides {
  const overrides: CreationOverrides = { platform: values.platform };
  const brand = brandOf(values.browser);
  if (brand) overrides.brand = brand;
  const ratio = values.headless ? undefined : pixelRatio(windowRatio);
  if (ratio !== undefined) overrides.devicePixelRatio = ratio;
  const timezone = values.timezone.trim();
  if (timezone !== "") overrides.timezone = timezone;
  const languages = values.acceptLanguage.trim() === "" ? undefined : normaliseLanguages(values.acceptLanguage);
  if (languages) overrides.acceptLanguage = languages;
  return overrides;
}

export function creationLaunch(values: ProfileFormValues): CreationLaunch {
  const launch: CreationLaunch = { headless: values.headless, start_urls: normaliseStartUrls(values.startUrls) ?? [] };
  if (values.extensions.length > 0) launch.extensions = [...values.extensions];
  return launch;
}

/** The body of POST /v1/profiles. */
export function creationBody(values: ProfileFormValues, windowRatio: unknown): ProfileCreationBody {
  const body: ProfileCreationBody = {
    name: values.name.trim(),
    local_folder_id: values.localFolderId,
    tags: parseProfileTags(values.tags),
    notes: values.notes.trim(),
    network: { proxy_id: values.proxyId || null },
    overrides: creationOverrides(values, windowRatio),
    launch: creationLaunch(values),
  };
  if (values.canvas === "noise") body.identity = { canvas: "noise" };
  return body;
}

export interface ProfileChangeBody {
  name?: string;
  local_folder_id?: string | null;
  network?: { proxy_id: string | null };
  overrides?: { platform?: Platform; brand?: Brand | null; timezone?: string | null; acceptLanguage?: string | null };
  identity?: { canvas: "real" | "noise" };
  tags?: string[];
  notes?: string;
  launch?: { headless?: boolean; start_urls?: string[]; extensions?: string[] };
}

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((item, i) => item === b[i]);
const languagesOf = (text: string) => (text.trim() === "" ? "" : normaliseLanguages(text) ?? text.trim());

/** Whether the platform or the browser differs; an unset browser counts as Chrome. */
export const identityChanged = (initial: ProfileFormValues, values: ProfileFormValues) =>
  values.platform !== initial.platform || (values.browser ?? "chrome") !== (initial.browser ?? "chrome");

/** The body of PATCH /v1/profiles/{id}: only what differs from the initial values.
 *  Platform and brand go in only in the direct mode (a profile kept in sync). */
export function changeBody(initial: ProfileFormValues, values: ProfileFormValues, direct: boolean): ProfileChangeBody {
  const body: ProfileChangeBody = {};
  const name = values.name.trim();
  if (name !== initial.name) body.name = name;
  if (values.localFolderId !== initial.localFolderId) body.local_folder_id = values.localFolderId;
  if (values.proxyId !== initial.proxyId) body.network = { proxy_id: values.proxyId || null };

  const overrides: NonNullable<ProfileChangeBody["overrides"]> = {};
  if (direct && identityChanged(initial, values)) {
    overrides.platform = values.platform;
    overrides.brand = brandOf(values.browser);
  }
  const timezone = values.timezone.trim();
  if (timezone !== initial.timezone.trim()) overrides.timezone = timezone === "" ? null : timezone;
  const languages = languagesOf(values.acceptLanguage);
  if (languages !== languagesOf(initial.acceptLanguage)) overrides.acceptLanguage = languages === "" ? null : languages;
  if (Object.keys(overrides).length > 0) body.overrides = overrides;

  if (values.canvas !== initial.canvas) body.identity = { canvas: values.canvas };
  const tags = parseProfileTags(values.tags);
  if (!sameList(tags, parseProfileTags(initial.tags))) body.tags = tags;
  const notes = values.notes.trim();
  if (notes !== initial.notes.trim()) body.notes = notes;

  const launch: NonNullable<ProfileChangeBody["launch"]> = {};
  if (values.headless !== initial.headless) launch.headless = values.headless;
  const urls = normaliseStartUrls(values.startUrls) ?? [];
  if (!sameList(urls, normaliseStartUrls(initial.startUrls) ?? [])) launch.start_urls = urls;
  if (!samePathSets(values.extensions, initial.extensions)) launch.extensions = [...values.extensions];
  if (Object.keys(launch).length > 0) body.launch = launch;
  return body;
}

export type IdentityChoice = "new" | "keep";

/** The requests an edit sends: the identity reclaim first when a new identity is
 *  chosen, then the change body when anything is left in it. */
export interface EditPlan {
  reclaim?: { platform: Platform; brand: Brand | null };
  patch?: ProfileChangeBody;
}

export function editPlan(initial: ProfileFormValues, values: ProfileFormValues, synced: boolean, choice: IdentityChoice): EditPlan {
  const patch = changeBody(initial, values, synced);
  const plan: EditPlan = {};
  if (!synced && choice === "new" && identityChanged(initial, values)) {
    plan.reclaim = { platform: values.platform, brand: brandOf(values.browser) };
  }
  if (Object.keys(patch).length > 0) plan.patch = patch;
  return plan;
}


/** The engine a profile's canvas choice meets, and whether it draws canvas noise
 *  (undefined when unknown). */
export interface CanvasEngine {
  version: string | undefined;
  noise: boolean | undefined;
}

/** The profile's own engine, else the default installed one. */
export function canvasEngine(profileVersion: unknown, installed: readonly InstalledBrowser[] | undefined): CanvasEngine {
  const version = typeof profileVersion === "string" && profileVersion !== "" ? profileVersion : defaultVersion(installed ?? [])?.version;
  const entry = installed?.find((item) => item.version === version);
  const noise = entry?.capabilities?.canvas_noise;
  return { version, noise: typeof noise === "boolean" ? noise : undefined };
}

/** Whether "Noise" can be chosen, and the help under the canvas field when not. */
export function canvasHelp(engine: CanvasEngine, choice: "real" | "noise", saved: "real" | "noise" | undefined):
  { noiseDisabled: boolean; help?: string } {
  if (engine.noise !== false) return { noiseDisabled: false };
  const version = engine.version ?? "";
  const key = choice === "noise" ? "form.canvas_not_in_effect" : saved === "noise" ? "form.canvas_reselect" : "form.canvas_needs_engine";
  return { noiseDisabled: true, help: t(key, { version }) };
}
