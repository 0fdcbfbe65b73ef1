import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import {
  checkEnglish, checkKeyList, checkLocale, parseCatalogSource, parseKeyList,
} from "../../scripts/check-catalog.mjs";
import en from "../../src/i18n/catalog/en";

const read = (path: string) => readFileSync(new URL(path, import.meta.url), "utf8");
const keys = parseKeyList(read("../../src/i18n/catalog/keys.txt"));

// Every locale module the build ships.
const locales = import.meta.glob<{ default: Record<string, string> }>("../../src/i18n/locales/*.ts", { eager: true });

describe("the catalogs are complete", () => {
  it("English holds exactly the key list, in its order, by the text rules", () => {
    const { facts, problems } = checkKeyList(keys);
    expect(problems).toEqual([]);
    expect([facts.count, facts.families, facts.prefixKeys.length, facts.nonPluralOther.length]).toEqual([2296, 64, 14, 4]);
    const { entries, problems: parsing } = parseCatalogSource(read("../../src/i18n/catalog/en.ts"));
    expect(parsing).toEqual([]);
    expect(checkEnglish(keys, entries)).toEqual([]);
    // The module the page imports is the source the check read.
    expect(Object.entries(en)).toEqual(entries);
  });

  it.each(Object.entries(locales))("%s holds every English key with its placeholders", (_path, module) => {
    expect(checkLocale(en, module.default)).toEqual([]);
  });
});

describe("the completeness rules", () => {
  const english = {
    "app.name": "Vorn",
    "footer.summary.one": "{count} profile, {running} running",
    "footer.summary.other": "{count} profiles, {running} running",
    "footer.range": "{from}–{to} of {total}",
    "error.body.other": "Something else went wrong.",
  };
  const good = {
    "app.name": "Ворн",
    "footer.summary.one": "{count} профиль, {running} запущен",
    "footer.summary.few": "{count} профиля, {running} запущено",
    "footer.summary.many": "{count} профилей, {running} запущено",
    "footer.summary.other": "{count} профиля, {running} запущено",
    "footer.range": "{from}–{to} из {total}",
    "error.body.other": "Что-то пошло не так.",
  };

  it("accept a locale with the extra plural forms of counted keys", () => {
    expect(checkLocale(english, good)).toEqual([]);
  });

  it.each([
    ["a missing key", { "footer.range": undefined }, "missing: footer.range"],
    ["an extra key", { "app.title": "Ворн" }, "not an English key or plural form: app.title"],
    ["a plural form of a key that is not counted", { "error.body.few": "…" }, "not an English key or plural form: error.body.few"],
    ["a lost placeholder", { "footer.range": "{from}–{to}" }, "footer.range: placeholders {from}, {to} differ from English"],
    ["a plural form without the other form's placeholder", { "footer.summary.few": "{count} профиля" }, "footer.summary.few: placeholders {count} differ from English"],
    ["a stray brace", { "app.name": "Ворн}" }, "app.name: brace outside a placeholder"],
    ["a line break", { "app.name": "Во\nрн" }, "app.name: line break"],
    ["an empty text", { "app.name": " " }, "app.name: empty text"],
  ])("reject %s", (_what, change, problem) => {
    const broken: Record<string, string> = { ...good };
    for (const [k, v] of Object.entries(change)) {
      if (v === undefined) delete broken[k];
      else broken[k] = v;
    }
    expect(checkLocale(english, broken)).toEqual([problem]);
  });

  it("reject an English catalog out of step with the key list", () => {
    const list = ["app.name", "theme.dark", "theme.light"];
    expect(checkEnglish(list, [["app.name", "Vorn"], ["theme.light", "Light"], ["theme.dark", "Dark"]])).toEqual([
      "catalog order differs from the key list at entry 2 (theme.light)",
    ]);
    expect(checkEnglish(list, [["app.name", "Vorn"], ["theme.dark", "Dark"], ["theme.dim", "Dim"]])).toEqual([
      "missing from the catalog: theme.light", "not in the key list: theme.dim",
    ]);
    expect(checkKeyList([...keys, keys[0]]).problems).toContain(`duplicate key ${keys[0]}`);
  });
});
