import { describe, expect, it } from "vitest";
import { t } from "../../src/i18n/translate";
import type { InstalledBrowser } from "../../src/engines/versions";
import {
  canvasEngine, canvasHelp, changeBody, creationBody, editPlan, fieldError, formErrors, normaliseLanguages, normaliseStartUrls,
  parseProfileTags, pixelRatio, type FieldContext,
} from "../../src/profiles/form_rules";
import { browserFor, editValues, hostPlatform, newProfileValues, type ProfileFormValues } from "../../src/profiles/form_values";
import { TIMEZONE_CHOICES, zoneCountry } from "../../src/profiles/zones";
import { rewordCreationError } from "../../src/profiles/creation_errors";

const ONE: FieldContext = { quantity: true, quantityText: "1" };
const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36";
const values = (patch: Partial<ProfileFormValues> = {}): ProfileFormValues => ({ ...newProfileValues(LINUX_UA), name: "A", ...patch });
const errorOf = (field: Parameters<typeof fieldError>[0], patch: Partial<ProfileFormValues>, context = ONE) => {
  const key = fieldError(field, values(patch), context);
  return key && t(key);
};

describe("the language override", () => {
  it.each([
    [" en-US , en;q=0.9 ", "en-US,en;q=0.9"],
    ["de-DE,,de", "de-DE,de"],
    ["zh-Hant-TW;q=1.000,en;q=0", "zh-Hant-TW;q=1.000,en;q=0"],
    ["english", undefined],
    ["en;q=1.5", undefined],
    ["en;q=0.1234", undefined],
    ["e", undefined],
    [Array.from({ length: 43 }, () => "en-US").join(","), undefined],
    [`${"en-US,".repeat(42)}ab-c`, `${"en-US,".repeat(42)}ab-c`],
  ])("%j is %j", (text, sent) => {
    expect(normaliseLanguages(text)).toBe(sent);
  });

  it("refuses a word with the field's message, and takes an empty field as automatic", () => {
    expect(errorOf("acceptLanguage", { acceptLanguage: "english" })).toBe("Use comma-separated language tags such as en-US,en.");
    expect(errorOf("acceptLanguage", { acceptLanguage: "  " })).toBeUndefined();
  });
});

describe("the start URLs", () => {
  it.each([
    ["https://example.com/a b\n\n  http://h.example/x  ", ["https://example.com/a%20b", "http://h.example/x"]],
    ["", []],
    ["example.com", undefined],
    ["ftp://h", undefined],
    ["https://ok.example\njavascript:alert(1)", undefined],
  ])("%j gives %j", (text, urls) => {
    expect(normaliseStartUrls(text)).toEqual(urls);
  });

  it("names an example address when refused", () => {
    expect(errorOf("startUrls", { startUrls: "example.com" })).toBe("Each line must be a full URL such as https://example.com/.");
  });
});

describe("the other field rules", () => {
  it.each([
    ["name", { name: "   " }, ONE, "Enter a name for this profile."],
    ["quantity", {}, { quantity: true, quantityText: "0" }, "Enter a whole number from 1 to 1000."],
    ["quantity", {}, { quantity: true, quantityText: "2.5" }, "Enter a whole number from 1 to 1000."],
    ["quantity", {}, { quantity: true, quantityText: "1001" }, "Enter a whole number from 1 to 1000."],
    ["quantity", {}, { quantity: false, quantityText: "0" }, undefined],
    ["timezone", { timezone: "Europe/Berlin" }, ONE, undefined],
    ["timezone", { timezone: "Etc/GMT+5" }, ONE, undefined],
    ["timezone", { timezone: "Berlin time" }, ONE, "Use an IANA zone name such as Europe/Berlin."],
    ["timezone", { timezone: `A${"b".repeat(64)}` }, ONE, "Use an IANA zone name such as Europe/Berlin."],
    ["name", { name: "Shop {n} {n}" }, { quantity: true, quantityText: "3" }, "Use {n} once at most, and keep the name under 120 characters."],
    ["name", { name: "x".repeat(117) }, { quantity: true, quantityText: "3" }, "Use {n} once at most, and keep the name under 120 characters."],
    ["name", { name: "Shop {n} {n}" }, ONE, undefined],
    ["tags", { tags: "x".repeat(41) }, { quantity: true, quantityText: "3" }, "Keep each tag under 40 characters."],
    ["tags", { tags: "x".repeat(41) }, ONE, undefined],
  ] as const)("%s with %j (%j) reads %j", (field, patch, context, message) => {
    expect(errorOf(field, patch, context)).toBe(message);
  });

  it("lists the failing fields in the form's order", () => {
    expect(Object.keys(formErrors(values({ name: "", tags: "", startUrls: "x", timezone: "1" }), ONE))).toEqual(["name", "startUrls", "timezone"]);
  });
});

describe("the tags", () => {
  it.each([
    ["a, a", ["a"]],
    [` b ,${"x".repeat(41)}, ,c`, ["b", "c"]],
    ["x".repeat(40), ["x".repeat(40)]],
  ])("%j gives %j", (text, tags) => {
    expect(parseProfileTags(text)).toEqual(tags);
  });
});

describe("the pixel ratio", () => {
  it.each([[1.25, 1.25], [1.3333, 1.33], [16, 16], [16.5, undefined], [0, undefined], [Number.NaN, undefined], ["2", undefined]])(
    "%j is kept as %j", (ratio, kept) => {
      expect(pixelRatio(ratio)).toBe(kept);
    },
  );

  it("is sent for a profile with a window, never for a headless one", () => {
    expect(creationBody(values(), 1.25).overrides.devicePixelRatio).toBe(1.25);
    expect(creationBody(values({ headless: true }), 1.25).overrides).not.toHaveProperty("devicePixelRatio");
  });
});

describe("a new profile", () => {
  it.each([
    [LINUX_UA, "linux"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macos"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (FreeOS)", "windows"],
  ])("on %j starts as %s", (ua, platform) => {
    expect(hostPlatform(ua)).toBe(platform);
  });

  it("sends the trimmed values, the overrides that are set and nothing more", () => {
    expect(creationBody(values({ name: "  A  " }), 1.25)).toEqual({
      name: "A", local_folder_id: null, tags: [], notes: "", network: { proxy_id: null },
      overrides: { platform: "linux", devicePixelRatio: 1.25 }, launch: { headless: false, start_urls: [] },
    });
    expect(creationBody(values({
      proxyId: "p1", localFolderId: "f1", platform: "windows", browser: "edge", canvas: "noise", tags: "x, y", notes: " n ",
      timezone: " Europe/Berlin ", acceptLanguage: "de-DE, de", startUrls: "https://a.example", extensions: ["/ext/a"],
    }), undefined)).toEqual({
      name: "A", local_folder_id: "f1", tags: ["x", "y"], notes: "n", network: { proxy_id: "p1" },
      overrides: { platform: "windows", brand: "Edge", timezone: "Europe/Berlin", acceptLanguage: "de-DE,de" },
      launch: { headless: false, start_urls: ["https://a.example/"], extensions: ["/ext/a"] }, identity: { canvas: "noise" },
    });
  });
});

describe("the edit values", () => {
  it.each([
    [{ overrides: { brand: "Google Chrome" } }, { browser: "chrome" }],
    [{ overrides: { brand: "CHROME" } }, { browser: "chrome" }],
    [{ overrides: { brand: "Microsoft Edge" } }, { browser: "edge" }],
    [{ overrides: { brand: "x" } }, { browser: undefined }],
    [{ overrides: { platform: "macOS-like" } }, { platform: "windows" }],
    [{ overrides: { platform: "macos" } }, { platform: "macos" }],
    [{ identity: { canvas: "blur" } }, { canvas: "real" }],
    [{ network: { proxy_id: null } }, { proxyId: "" }],
    [{ launch: { start_urls: ["https://a.example/", "https://b.example/"], headless: true } }, { startUrls: "https://a.example/\nhttps://b.example/", headless: true }],
    [{ tags: ["a", "b"] }, { tags: "a, b" }],
  ])("%j gives %j", (detail, expected) => {
    expect(editValues({ name: "P", ...detail })).toMatchObject(expected);
  });

  it("unsets a browser the new platform does not offer", () => {
    expect(browserFor("linux", "edge")).toBeUndefined();
    expect(browserFor("windows", "edge")).toBe("edge");
  });
});

const SAVED = editValues({
  name: "Shop", local_folder_id: null, network: { proxy_id: "p1" }, overrides: { platform: "windows", brand: "Chrome", timezone: "Europe/Berlin" },
  identity: { canvas: "real" }, launch: { headless: false, start_urls: ["https://a.example/"], extensions: ["C:\\Ext\\One", "/ext/two/"] },
  tags: ["a"], notes: "note",
});

describe("the change body", () => {
  it.each<[string, Partial<ProfileFormValues>, object]>([
    ["nothing changed", {}, {}],
    ["the same values in other spellings", {
      name: " Shop ", notes: "note ", tags: "a, a", startUrls: "https://a.example", extensions: ["/ext/two", "c:/ext/one\\"],
    }, {}],
    ["the name", { name: " Shop 2 " }, { name: "Shop 2" }],
    ["a proxy removed", { proxyId: "" }, { network: { proxy_id: null } }],
    ["a cleared timezone and a new language", { timezone: "", acceptLanguage: "fr-FR , fr" }, { overrides: { timezone: null, acceptLanguage: "fr-FR,fr" } }],
    ["the launch settings", { headless: true, extensions: ["/ext/two"] }, { launch: { headless: true, extensions: ["/ext/two"] } }],
    ["the canvas and tags", { canvas: "noise", tags: "b" }, { identity: { canvas: "noise" }, tags: ["b"] }],
    ["only the platform, outside the direct mode", { platform: "linux" }, {}],
  ])("holds only what changed: %s", (_, patch, body) => {
    expect(changeBody(SAVED, { ...SAVED, ...patch }, false)).toEqual(body);
  });

  it("carries platform and brand in the direct mode only", () => {
    expect(changeBody(SAVED, { ...SAVED, browser: "edge" }, true)).toEqual({ overrides: { platform: "windows", brand: "Edge" } });
    expect(changeBody(SAVED, { ...SAVED, browser: undefined }, true)).toEqual({});
  });
});

describe("the edit plan", () => {
  const edge = { ...SAVED, browser: "edge" as const };
  it.each<[string, ProfileFormValues, "new" | "keep", object]>([
    ["keep, only the browser changed: no request", edge, "keep", {}],
    ["new, only the browser changed: the reclaim alone", edge, "new", { reclaim: { platform: "windows", brand: "Edge" } }],
    ["new with a name change: reclaim, then the rest", { ...edge, name: "B" }, "new", { reclaim: { platform: "windows", brand: "Edge" }, patch: { name: "B" } }],
    ["new to Linux without a browser", { ...SAVED, platform: "linux", browser: undefined }, "new", { reclaim: { platform: "linux", brand: null } }],
    ["new with nothing of the identity changed", { ...SAVED, notes: "x" }, "new", { patch: { notes: "x" } }],
  ])("%s", (_, next, choice, plan) => {
    expect(editPlan(SAVED, next, false, choice)).toEqual(plan);
  });
});

describe("the canvas choice", () => {
  const installed: InstalledBrowser[] = [
    { version: "140.0.1-vorn.8", capabilities: { canvas_noise: false } },
    { version: "141.0.0-vorn.9", default: true, capabilities: { canvas_noise: true } },
    { version: "139.0.0-vorn.7" },
  ];
  it.each<[unknown, "real" | "noise", "real" | "noise" | undefined, boolean, string | undefined]>([
    ["140.0.1-vorn.8", "noise", "noise", true, "Noise is saved but not in effect on 140.0.1-vorn.8. It needs vorn.9 or later."],
    ["140.0.1-vorn.8", "real", "noise", true, "Noise can't be selected again until this profile's engine is vorn.9 or later (it uses 140.0.1-vorn.8)."],
    ["140.0.1-vorn.8", "real", "real", true, "Noise needs a newer engine (vorn.9 or later; this profile uses 140.0.1-vorn.8)."],
    [undefined, "real", undefined, false, undefined],
    ["139.0.0-vorn.7", "real", "real", false, undefined],
    ["138.0.0", "real", "real", false, undefined],
  ])("engine %j, chosen %s, saved %s", (version, choice, saved, disabled, help) => {
    expect(canvasHelp(canvasEngine(version, installed), choice, saved)).toEqual(help ? { noiseDisabled: disabled, help } : { noiseDisabled: disabled });
  });
});

describe("the zones", () => {
  it("offers 64 zones in text order, without the legacy aliases that still find their country", () => {
    expect(TIMEZONE_CHOICES).toHaveLength(64);
    expect([...TIMEZONE_CHOICES].sort()).toEqual(TIMEZONE_CHOICES);
    expect(TIMEZONE_CHOICES).not.toContain("Europe/Kiev");
    expect([zoneCountry(" Europe/Kiev "), zoneCountry("Asia/Calcutta"), zoneCountry("America/Argentina/Buenos_Aires"), zoneCountry("Mars/Base")])
      .toEqual(["UA", "IN", "AR", undefined]);
  });
});

describe("the rewording of a row's failure", () => {
  it.each([
    ["Profile 'a' is in the trash", "A profile with this name is in the trash. Restore or delete it first."],
    ["name ALREADY EXISTS", "A profile with that name already exists."],
    ["network.proxy_id: unknown proxy", "Proxy could not be created: network.proxy_id: unknown proxy"],
    ["Validation failed: tags", "Vorn couldn't create this profile: Validation failed: tags"],
    ["notes must have at most 4000 characters", "Vorn couldn't create this profile: notes must have at most 4000 characters"],
    ["name Must Match the pattern", "Vorn couldn't create this profile: name Must Match the pattern"],
    ["expected a string", "Vorn couldn't create this profile: expected a string"],
    ["platform must be windows", "Vorn couldn't create this profile: platform must be windows"],
    ["disk full", "disk full"],
  ])("%j reads %j", (message, text) => {
    expect(rewordCreationError(message)).toBe(text);
  });
});
