import { afterEach, describe, expect, it, vi } from "vitest";
import {
  catalogVersion, currentLocale, formatAge, formatAgeCompact, formatSize, formatSizeShort, formatTimeLeft,
  formatTimestamp, languageName, loadLocale, numberFormat, localeSetting, localizedLink, onLocaleChange, recentKeyOf,
  recordRecentTexts, regionName, registerLocale, resolveLocale, switchLocale, t, compareByName,
} from "../../src/i18n";
import { QueryClient } from "@tanstack/react-query";
import { createLocaleApplier, watchLocaleSetting } from "../../src/i18n/setting";
import { settingsKey } from "../../src/shell/host_records";

// Fixture catalogs: a few keys each, English for the rest.
const fixtures: Record<string, Record<string, string>> = {
  ru: {
    "footer.summary.one": "{count} профиль (one)",
    "footer.summary.few": "{count} профиля (few)",
    "footer.summary.many": "{count} профилей (many)",
    "footer.summary.other": "{count} профиля (other)",
  },
  "pt-BR": {
    "footer.summary.one": "{count} perfil (one)",
    "footer.summary.other": "{count} perfis (other)",
  },
};
for (const [tag, catalog] of Object.entries(fixtures)) registerLocale(tag, async () => ({ default: catalog }));

async function use(tag: string) {
  expect(await loadLocale(tag)).toBe(true);
  switchLocale(tag);
}

afterEach(() => switchLocale("en"));

const ALL = ["en", "es-419", "pt-BR", "ru", "vi", "zh-CN"];

describe("choosing the locale", () => {
  it.each([
    ["ru", ["en-US"], "ru"],
    ["system", ["ru-RU", "en"], "ru"],
    ["fr", ["fr"], "en"],
    ["en_US", ["ru"], "ru"], // counts as "system"
    ["system", ["pt-PT", "ru"], "pt-BR"],
    ["system", ["zh-TW"], "zh-CN"],
    ["system", ["de-DE"], "en"],
    ["system", ["ES-419"], "es-419"],
    ["system", [], "en"],
  ])("setting %s with the webview in %j gives %s", (setting, preferred, expected) => {
    expect(resolveLocale(localeSetting(setting), preferred, ALL)).toBe(expected);
  });

  it.each([
    ["system", "system"], ["ru", "ru"], ["zh-CN", "zh-CN"], ["es-419", "es-419"], ["haw-US-abcdefgh", "haw-US-abcdefgh"], ["en-x-private", "system"],
    ["en_US", "system"], ["e", "system"], ["english", "system"], ["en-", "system"], ["en-abcdefghi", "system"],
    [42, "system"], [null, "system"], [undefined, "system"],
  ])("the setting %j reads as %s", (value, expected) => {
    expect(localeSetting(value)).toBe(expected);
  });
});

describe("looking up a text", () => {
  it("picks the plural form by the current locale's rules", async () => {
    expect(t("footer.summary", { count: 1, running: 0 })).toBe("1 profile, 0 running");
    expect(t("footer.summary", { count: 3, running: 3 })).toBe("3 profiles, 3 running");
    expect(t("footer.summary", { count: 0, running: 0 })).toBe("0 profiles, 0 running");
    await use("pt-BR");
    expect(t("footer.summary", { count: 0 })).toBe("0 perfis (other)");
    expect(t("footer.summary", { count: 1 })).toBe("1 perfil (one)");
    await use("ru");
    expect([5, 2, 21, 1.5].map((count) => t("footer.summary", { count }))).toEqual([
      "5 профилей (many)", "2 профиля (few)", "21 профиль (one)", "1.5 профиля (other)",
    ]);
    // Missing in the current catalog: the English text.
    expect(t("app.name")).toBe("Vorn");
  });

  it("keeps unknown keys and unnamed placeholders as written", () => {
    expect(t("no.such.key", { count: 2 })).toBe("no.such.key");
    expect(t("footer.range", { from: 1, to: 20 })).toBe("1–20 of {total}");
    expect(t("footer.range", { from: 1, to: 20, total: 40, extra: "x" })).toBe("1–20 of 40");
    // A count that is not a number picks no plural form.
    expect(t("footer.summary", { count: "3" })).toBe("footer.summary");
  });

  it("remembers the last 12 texts once switched on, newest first", () => {
    t("theme.dark");
    expect(recentKeyOf("Dark")).toBeUndefined();
    recordRecentTexts();
    t("theme.system");
    t("settings.appearance.language_system");
    expect(recentKeyOf("System")).toBe("settings.appearance.language_system");
    for (let i = 0; i < 11; i += 1) t("theme.light");
    expect(recentKeyOf("System")).toBe("settings.appearance.language_system");
    t("theme.light");
    expect(recentKeyOf("System")).toBeUndefined();
  });
});

describe("switching", () => {
  it("sets lang and dir only when they differ, and bumps the version once per change", async () => {
    const root = document.createElement("html");
    root.setAttribute("lang", "en");
    const calls: string[] = [];
    const stop = onLocaleChange(() => calls.push(currentLocale()));
    const start = catalogVersion();
    switchLocale("en", root);
    expect([root.getAttribute("lang"), root.hasAttribute("dir"), catalogVersion()]).toEqual(["en", false, start]);
    switchLocale("ar-EG", root);
    expect([root.getAttribute("lang"), root.getAttribute("dir"), catalogVersion()]).toEqual(["ar-EG", "rtl", start + 1]);
    switchLocale("en", root);
    expect([root.getAttribute("dir"), catalogVersion(), calls]).toEqual(["ltr", start + 2, ["ar-EG", "en"]]);
    stop();
  });

  it("builds each formatter once per locale, kind and options", async () => {
    const first = numberFormat({ maximumFractionDigits: 1 });
    expect(numberFormat({ maximumFractionDigits: 1 })).toBe(first);
    expect(numberFormat({ maximumFractionDigits: 2 })).not.toBe(first);
    await use("ru");
    expect(numberFormat({ maximumFractionDigits: 1 })).not.toBe(first);
    expect(numberFormat({ maximumFractionDigits: 1 }).resolvedOptions().locale).toBe("ru");
  });

  it("follows the settings record's locale as it arrives and changes", async () => {
    const cache = new QueryClient();
    const stop = watchLocaleSetting(cache);
    const record = { theme: "dark", locale: "ru" };
    cache.setQueryData(settingsKey, record);
    await vi.waitFor(() => expect(currentLocale()).toBe("ru"));
    const version = catalogVersion();
    cache.setQueryData(settingsKey, { ...record, theme: "light" });
    cache.setQueryData(settingsKey, { ...record, locale: "pt-BR" });
    await vi.waitFor(() => expect(currentLocale()).toBe("pt-BR"));
    expect(catalogVersion()).toBe(version + 1);
    cache.setQueryData(settingsKey, { ...record, locale: "system" });
    await vi.waitFor(() => expect(currentLocale()).toBe("en"));
    stop();
  });

  it("applies only the newest setting, and English when a module fails", async () => {
    let release!: () => void;
    registerLocale("vi", () => new Promise((resolve) => (release = () => resolve({ default: { "app.name": "Vi" } }))));
    registerLocale("zh-CN", () => Promise.reject(new Error("gone")));
    const applier = createLocaleApplier(() => ["en"]);
    const slow = applier.set("vi");
    await applier.set("ru");
    release();
    await slow;
    expect(currentLocale()).toBe("ru");
    await applier.set("zh-CN");
    expect(currentLocale()).toBe("en");
    applier.stop();
  });
});

describe("formatting", () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  const ago = (ms: number) => now - ms;
  const MIN = 60_000;
  const HOUR = 60 * MIN;
  const DAY = 24 * HOUR;

  it.each([
    [ago(59_000), "now"],
    [ago(MIN), "1m ago"],
    [ago(59 * MIN + 59_000), "59m ago"],
    [ago(23 * HOUR + 59 * MIN), "23h ago"],
    [ago(DAY), "1d ago"],
    [ago(2 * DAY - MIN), "1d ago"],
    [ago(2 * DAY), "2d ago"],
    [ago(30 * DAY), "30d ago"],
    [ago(31 * DAY), "May 15"],
    [Date.UTC(2025, 11, 1, 12), "Dec 1, 2025"],
    [new Date(ago(HOUR)).toISOString(), "1h ago"],
    [null, "never"],
    ["not a time", "never"],
  ])("the age of %j is %s", (moment, expected) => {
    expect(formatAge(moment, now)).toBe(expected);
  });

  it("gives the compact age, the time left and time stamps", () => {
    expect(formatAgeCompact(undefined, now)).toBe("—");
    expect(formatAgeCompact(ago(31 * DAY), now)).toBe("May 15, 2026");
    expect([DAY + HOUR, HOUR + 1, 30_000, -MIN, 2 * DAY - 1].map((left) => formatTimeLeft(now + left, now))).toEqual([
      "in 1d", "in 2h", "in 1m", "in 1m", "in 1d",
    ]);
    expect(formatTimeLeft("", now)).toBe("—");
    expect(formatTimestamp("2026-06-15T12:00:00Z")).toMatch(/^Jun 15, 2026, \d{1,2}:\d{2}\s?[AP]M$/);
    expect(formatTimestamp(null)).toBe("");
  });

  it("writes the locale's relative style, short where narrow carries a minus", async () => {
    await use("ru");
    expect(formatAge(ago(5 * MIN), now)).toBe("5 мин. назад");
  });

  it.each([
    [0, "0 B", "0 B"],
    [1023, "1,023 B", "1,023 B"],
    [1024, "1.0 KB", "1 KB"],
    [1536, "1.5 KB", "2 KB"],
    [10240, "10 KB", "10 KB"],
    [5 * 1024 ** 2, "5.0 MB", "5.0 MB"],
    [3 * 1024 ** 4, "3.0 TB", "3,145,728 MB"],
    [2048 * 1024 ** 4, "2,048 TB", "2,147,483,648 MB"],
    [-1, "—", ""],
    [Number.NaN, "—", ""],
    [undefined, "—", ""],
  ])("size %s is %s, short %s", (bytes, long, short) => {
    expect(formatSize(bytes)).toBe(long);
    expect(formatSizeShort(bytes)).toBe(short);
  });

  it("names regions and languages and sorts by name", () => {
    expect([regionName("de"), regionName("EU"), regionName("xk1"), regionName("")]).toEqual([
      "Germany", "European Union", "xk1", "",
    ]);
    expect([languageName("ru"), languageName("pt-BR"), languageName("en"), languageName("qqq"), languageName("1")]).toEqual([
      "Русский", "Português (Brasil)", "English", "qqq", "1",
    ]);
    const items = [{ name: "beta", id: "2" }, { name: "Älpha", id: "9" }, { name: "alpha", id: "1" }];
    expect(items.sort(compareByName).map((i) => i.id)).toEqual(["1", "9", "2"]);
  });
});

describe("localised links", () => {
  it.each([
    ["https://vorn.example", "pt-BR", "https://vorn.example/pt-BR"],
    ["https://vorn.example/", "es-419", "https://vorn.example/es-419"],
    ["https://docs.vorn.example/", "pt-BR", "https://docs.vorn.example/pt-br/"],
    ["https://docs.vorn.example/proxies#auth", "es-419", "https://docs.vorn.example/es/proxies#auth"],
    ["https://vorn.example/account/billing?x=1", "pt-BR", "https://vorn.example/pt-BR/account/billing?x=1"],
    ["https://vorn.example/download", "zh-CN", "https://vorn.example/zh-CN/download"],
    ["https://vorn.example/legal/privacy-policy", "ru", "https://vorn.example/ru/legal/privacy-policy"],
    ["https://vorn.example/legal/Privacy", "ru", "https://vorn.example/legal/Privacy"],
    ["https://vorn.example/accounts", "ru", "https://vorn.example/accounts"],
    ["https://vorn.example/pricing", "pt-BR", "https://vorn.example/pricing"],
    ["https://docs.vorn.example/proxies/setup", "pt-BR", "https://docs.vorn.example/proxies/setup"],
    ["http://vorn.example/", "pt-BR", "http://vorn.example/"],
    ["https://other.example/", "pt-BR", "https://other.example/"],
    ["not a link", "pt-BR", "not a link"],
    ["https://vorn.example/", "en", "https://vorn.example/"],
    ["https://docs.vorn.example/", "en", "https://docs.vorn.example/"],
    ["https://vorn.example/account", "en", "https://vorn.example/account"],
  ])("%s in %s is %s", (link, tag, expected) => {
    expect(localizedLink(link, tag)).toBe(expected);
  });

  it("follows the current locale", async () => {
    await use("ru");
    expect(localizedLink("https://vorn.example/changelog")).toBe("https://vorn.example/ru/changelog");
  });
});
