import { describe, expect, it } from "vitest";
import {
  coherence, identityContext, identityRows, mismatchWarning, readPersona, readWarnings, timezoneValue, warningText,
  type IdentityContext,
} from "../../src/profiles/identity";

const context = (over: Partial<IdentityContext> = {}): IdentityContext => ({
  mode: "synthetic", overrides: {}, network: { geo: { languages: [] } }, engineMajor: undefined, canvas: undefined, ...over,
});
const persona = (value: unknown) => readPersona(value);
const rows = (ctx: IdentityContext, value: unknown = {}) => identityRows(ctx, persona(value));
const valueOf = (ctx: IdentityContext, value: unknown, key: string) => rows(ctx, value).find((row) => row.key === key);
const display = (d: Record<string, unknown>) => ({ display: d });

describe("the identity's values", () => {
  it.each([
    ["a whole ratio", { width: 1920, height: 1080, device_pixel_ratio: 1 }, "1920×1080 @1.0"],
    ["a ratio of two decimals", { width: 1920, height: 1080, device_pixel_ratio: 1.25 }, "1920×1080 @1.25"],
    ["a ratio rounded to two decimals", { width: 1920, height: 1080, device_pixel_ratio: 1.3333 }, "1920×1080 @1.33"],
    ["a ratio that rounds to a whole number", { width: 800, height: 600, device_pixel_ratio: 2.001 }, "800×600 @2.0"],
    ["no ratio", { width: 1920, height: 1080 }, "1920×1080"],
  ])("writes the screen with %s", (_what, d, text) => {
    expect(valueOf(context(), display(d), "screen")).toMatchObject({ value: text, mono: true, origin: "persona" });
  });

  it("treats persona fields of the wrong type as absent", () => {
    const shown = rows(context(), {
      display: { width: "1920", height: 1080, device_pixel_ratio: 1 },
      hardware: { hardware_concurrency: Number.NaN, device_memory_gb: "8" },
      compatibility: { os_family: "", browser_family: 7 },
      fonts: { families: ["", 3] },
      locale: { timezone: ["Europe/Paris"], languages: "en-US" },
    });
    expect(shown).toEqual([]);
  });

  it("shows a native identity's missing values as the host machine and drops no row", () => {
    const shown = rows(context({ mode: "native" }));
    const host = shown.filter((row) => row.value === "Host machine" && row.origin === "host").map((row) => row.key);
    expect(host).toEqual(expect.arrayContaining(["platform", "browser", "screen", "hardware", "gpu", "fonts"]));
    expect(shown.map((row) => row.key)).toEqual(["platform", "browser", "languages", "timezone", "screen", "hardware", "gpu", "fonts", "webrtc", "canvas"]);
    expect(shown.every((row) => !row.mono)).toBe(true);
  });

  it("reads languages and timezone from the proxy at launch when the location follows it", () => {
    const ctx = context({ network: { proxyId: "p1", geo: { source: "proxy", timezone: "Europe/Paris", languages: ["fr-FR"] } } });
    const value = { locale: { timezone: "America/Chicago", languages: ["en-US"] } };
    for (const key of ["languages", "timezone"]) {
      expect(valueOf(ctx, value, key)).toMatchObject({ value: "From proxy at launch", origin: "proxy", mono: false });
    }
    expect(timezoneValue(ctx, persona(value))).toBeUndefined();
    expect(mismatchWarning({ country: "DE" }, timezoneValue(ctx, persona(value)))).toBeUndefined();
  });

  const usual = { timezone: "America/Chicago", languages: ["en-US", "en"] };
  it.each<[string, Partial<IdentityContext>, string, string, string, Record<string, unknown>]>([
    ["the override", { overrides: { acceptLanguage: " de-DE , en ,", timezone: "Europe/Berlin" } }, "de-DE, en", "Europe/Berlin", "override", usual],
    ["a manual location", { network: { geo: { source: "manual", timezone: "Asia/Tokyo", languages: ["ja-JP", "en"] } } }, "ja-JP, en", "Asia/Tokyo", "manual", usual],
    ["the persona", {}, "en-US, en", "America/Chicago", "persona", usual],
    ["the persona's primary language", {}, "en-GB", "America/Chicago", "persona", { timezone: "America/Chicago", primary_language: "en-GB" }],
  ])("takes languages and timezone from %s", (_what, over, languages, timezone, origin, locale) => {
    const ctx = context(over);
    const value = { locale };
    expect(valueOf(ctx, value, "languages")).toMatchObject({ value: languages, origin, mono: true });
    expect(valueOf(ctx, value, "timezone")).toMatchObject({ value: timezone, origin, mono: true });
  });

  it("names platform and browser, marking overrides", () => {
    expect(valueOf(context({ overrides: { platform: "macos", platformVersion: "14.2" } }), {}, "platform"))
      .toMatchObject({ value: "macOS 14.2", origin: "override", mono: false });
    expect(valueOf(context(), { compatibility: { os_family: "ChromeOS" } }, "platform")).toMatchObject({ value: "ChromeOS", origin: "persona" });
    const browser = (ctx: IdentityContext, value: unknown = {}) => valueOf(ctx, value, "browser");
    expect(browser(context({ engineMajor: 122 }), { compatibility: { browser_family: "Chrome", browser_major: 120 } }))
      .toMatchObject({ value: "Vorn Browser 122", origin: "persona", mono: false });
    expect(browser(context(), { compatibility: { browser_family: "Firefox", browser_major: "121" } })).toMatchObject({ value: "Firefox 121" });
    expect(browser(context({ engineMajor: 122 }))).toMatchObject({ value: "Vorn Browser 122" });
    expect(browser(context({ engineMajor: 122, overrides: { brand: "Edge" } }))).toMatchObject({ value: "Edge 122", origin: "override" });
    expect(browser(context())).toBeUndefined();
  });

  it("joins hardware and GPU, and cuts a long GPU text to 48 with the whole as its title", () => {
    expect(valueOf(context(), { hardware: { hardware_concurrency: 8, device_memory_gb: 16 } }, "hardware")).toMatchObject({ value: "8 cores · 16 GB" });
    expect(valueOf(context({ overrides: { deviceMemory: 4 } }), { hardware: {} }, "hardware")).toMatchObject({ value: "4 GB", origin: "override" });
    const vendor = "Google Inc. (NVIDIA)";
    const renderer = "ANGLE (NVIDIA, GeForce RTX 3060 Direct3D11)";
    const whole = `${vendor} · ${renderer}`;
    expect([...whole]).toHaveLength(66);
    const gpu = valueOf(context(), { graphics: { webgl: { unmasked_vendor: vendor, unmasked_renderer: renderer } } }, "gpu")!;
    expect(gpu.value).toBe(`${whole.slice(0, 47)}…`);
    expect(gpu.title).toBe(whole);
    const sixty = "x".repeat(46) + "  " + "y".repeat(12);
    const cut = valueOf(context({ overrides: { gpuVendor: sixty } }), {}, "gpu")!;
    expect(cut).toMatchObject({ value: `${"x".repeat(46)}…`, title: sixty, origin: "override" });
    expect(valueOf(context(), { graphics: { webgl: { unmasked_vendor: "Intel" } } }, "gpu")).not.toHaveProperty("title");
  });

  it("counts font families and names the WebRTC policy and the canvas", () => {
    expect(valueOf(context(), { fonts: { families: ["Arial", "", "Verdana", 5] } }, "fonts")).toMatchObject({ value: "2 families", mono: true });
    for (const [policy, text] of [["proxy-only", "Proxy only"], ["disabled", "Disabled"], ["host", "Host (real IP visible)"]]) {
      expect(valueOf(context({ network: { webrtc: policy, geo: { languages: [] } } }), {}, "webrtc")).toMatchObject({ value: text });
    }
    expect(valueOf(context({ network: { webrtc: "other", geo: { languages: [] } } }), {}, "webrtc")).toBeUndefined();
    expect(valueOf(context({ canvas: "Real" }), {}, "canvas")).toMatchObject({ value: "Real", mono: false });
  });
});

describe("the identity context from the detail", () => {
  const installed = [
    { version: "120.0.6099.71-vorn.2", capabilities: { canvas_noise: false } },
    { version: "122.0.6261.94-vorn.1", default: true, capabilities: { canvas_noise: true } },
  ];

  it.each([
    ["a pinned version without noise", { version: "120.0.6099.71-vorn.2" }, "noise", 120, "Noise, not in effect on 120.0.6099.71-vorn.2"],
    ["the default version with noise", undefined, "noise", 122, "Noise"],
    ["a real canvas", undefined, "real", 122, "Real"],
    ["no canvas choice", undefined, undefined, 122, undefined],
  ])("takes the engine and canvas from %s", (_what, browser, canvas, major, text) => {
    const ctx = identityContext({ browser, identity: { canvas, mode: "captured" } }, installed);
    expect(ctx).toMatchObject({ engineMajor: major, canvas: text, mode: "captured" });
  });

  it("keeps only set overrides and reads the network", () => {
    const ctx = identityContext({
      overrides: { platform: "linux", brand: "", screenWidth: "1920", screenHeight: 1080, devicePixelRatio: Number.POSITIVE_INFINITY },
      network: { webrtc: "disabled", proxy_id: "p1", geo: { source: "manual", timezone: " Europe/Rome ", languages: ["it-IT", 4] } },
    }, []);
    expect(ctx.overrides).toEqual({ platform: "linux", screenHeight: 1080 });
    expect(ctx.network).toEqual({ webrtc: "disabled", proxyId: "p1", geo: { source: "manual", timezone: "Europe/Rome", languages: ["it-IT"] } });
    expect(ctx.engineMajor).toBeUndefined();
  });
});

describe("the mismatch warning", () => {
  const berlin = context({ overrides: { timezone: "Europe/Berlin" } });
  const zone = (ctx: IdentityContext) => timezoneValue(ctx, persona({}));
  it.each([
    ["a proxy in another country", berlin, { country: "FR" }, "Proxy is in FR but the timezone is Europe/Berlin. Override the timezone or use a FR proxy."],
    ["a lower-case country", berlin, { country: "fr" }, "Proxy is in FR but the timezone is Europe/Berlin. Override the timezone or use a FR proxy."],
    ["a proxy in the zone's country", berlin, { country: "DE" }, undefined],
    ["a second zone of a country", context({ overrides: { timezone: "Asia/Calcutta" } }), { country: "IN" }, undefined],
    ["the check's own timezone equal", berlin, { country: "FR", timezone: "Europe/Berlin" }, undefined],
    ["no country", berlin, { country: null }, undefined],
    ["no check", berlin, null, undefined],
    ["a zone not in the table", context({ overrides: { timezone: "Europe/Luxembourg" } }), { country: "FR" }, undefined],
    ["no timezone", context(), { country: "FR" }, undefined],
  ])("with %s", (_what, ctx, check, text) => {
    expect(mismatchWarning(check, zone(ctx))).toBe(text);
  });
});

describe("the coherence line", () => {
  it.each([
    ["a failed read", true, false, [], "err", "Couldn't check the identity"],
    ["a read under way", false, true, undefined, "off", "Checking the identity…"],
    ["no warnings list", false, false, undefined, "off", "Checking the identity…"],
    ["no warnings", false, false, [], "ok", "Looks consistent"],
    ["one warning", false, false, [{ code: "x", message: "m" }], "warn", "1 warning"],
    ["two warnings", false, false, [{ code: "x", message: "m" }, { code: "y", message: "n" }], "warn", "2 warnings"],
  ])("after %s", (_what, failed, loading, warnings, tone, text) => {
    expect(coherence(failed, loading, warnings)).toMatchObject({ tone, text });
  });

  it("shows the catalog's text for a known code and the daemon's message for any other", () => {
    const warnings = readWarnings([
      { code: "webrtc_host_with_proxy", message: "webrtc host" },
      { code: "brand_new_check", message: "The daemon says so." },
      { message: "No code at all." },
    ])!;
    expect(warnings.map(warningText)).toEqual([
      "WebRTC is set to Host while you use a proxy. It can expose your real IP address.", "The daemon says so.", "No code at all.",
    ]);
    expect(readWarnings({ code: "x" })).toBeUndefined();
  });
});
