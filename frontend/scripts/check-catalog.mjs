#!/usr/bin/env node
// Checks the English message catalog against the key list and the text rules.
// Usage: node frontend/scripts/check-catalog.mjs [keys.txt] [en.ts]
// The exported functions are shared with the catalog tests.
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const EXPECTED = Object.freeze({
  keys: 2296,
  families: 64,
  prefixKeys: 14,
  nonPluralOther: 4,
  countedKeys: 48,
});

const KEY = /^[a-z0-9_]+(\.[a-z0-9_]+)+$/;
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
const PLURAL_CATEGORIES = ["zero", "one", "two", "few", "many", "other"];
const MULTILINE_KEYS = new Set(["proxies.paste.placeholder"]);

export function parseKeyList(text) {
  return text.split("\n").filter((line) => line !== "");
}

// Reads the entries of a catalog module: the first object literal assigned with "= {",
// string keys and string values only, in either quote style, laid out in any way.
export function parseCatalogSource(source) {
  const entries = [];
  const start = source.search(/=\s*\{/);
  if (start === -1) return { entries, problems: ["no catalog object found"] };
  let i = source.indexOf("{", start) + 1;
  const skip = () => {
    for (;;) {
      while (i < source.length && /\s/.test(source[i])) i += 1;
      if (!source.startsWith("//", i)) return;
      const end = source.indexOf("\n", i);
      i = end === -1 ? source.length : end;
    }
  };
  const string = () => {
    const quote = source[i];
    if (quote !== '"' && quote !== "'") return null;
    let j = i + 1;
    let raw = "";
    while (j < source.length && source[j] !== quote) {
      if (source[j] === "\n") return null;
      if (source[j] === "\\") {
        raw += source[j + 1] === "'" ? "'" : source.slice(j, j + 2);
        j += 2;
      } else {
        raw += source[j] === '"' ? '\\"' : source[j];
        j += 1;
      }
    }
    if (j >= source.length) return null;
    i = j + 1;
    try {
      return JSON.parse(`"${raw}"`);
    } catch {
      return null;
    }
  };
  const fail = (what) => {
    const line = source.slice(0, i).split("\n").length;
    return { entries, problems: [`catalog source line ${line}: expected ${what}`] };
  };
  for (;;) {
    skip();
    if (source[i] === "}") return { entries, problems: [] };
    const key = string();
    if (key === null) return fail("a quoted key or the closing brace");
    skip();
    if (source[i] !== ":") return fail('":"');
    i += 1;
    skip();
    const text = string();
    if (text === null) return fail("a quoted text");
    entries.push([key, text]);
    skip();
    if (source[i] === ",") i += 1;
    else if (source[i] !== "}") return fail('"," or the closing brace');
  }
}

export function placeholders(text) {
  return [...new Set([...text.matchAll(PLACEHOLDER)].map((m) => m[1]))].sort();
}

// Rules every text of every catalog follows.
export function textProblems(key, text) {
  const problems = [];
  if (typeof text !== "string" || text.trim() === "") return [`${key}: empty text`];
  if (text !== text.trim()) problems.push(`${key}: leading or trailing white space`);
  if (/[{}]/.test(text.replace(PLACEHOLDER, ""))) problems.push(`${key}: brace outside a placeholder`);
  if (/[\r\n]/.test(text) && !MULTILINE_KEYS.has(key)) problems.push(`${key}: line break`);
  return problems;
}

export function countedBases(keys) {
  const set = new Set(keys);
  return keys
    .filter((k) => k.endsWith(".one") && set.has(`${k.slice(0, -4)}.other`))
    .map((k) => k.slice(0, -4));
}

export function keyListFacts(keys) {
  const set = new Set(keys);
  const seen = new Set();
  const duplicates = keys.filter((k) => (seen.has(k) ? true : (seen.add(k), false)));
  return {
    count: keys.length,
    duplicates,
    badGrammar: keys.filter((k) => !KEY.test(k)),
    families: new Set(keys.map((k) => k.split(".")[0])).size,
    prefixKeys: keys.filter((k) => keys.some((o) => o.startsWith(`${k}.`))),
    nonPluralOther: keys.filter((k) => k.endsWith(".other") && !set.has(`${k.slice(0, -6)}.one`)),
    countedKeys: countedBases(keys),
    loneOne: keys.filter((k) => k.endsWith(".one") && !set.has(`${k.slice(0, -4)}.other`)),
  };
}

export function checkKeyList(keys, expected = EXPECTED) {
  const f = keyListFacts(keys);
  const problems = [];
  const count = (name, actual, want) => {
    if (actual !== want) problems.push(`${name}: ${actual}, expected ${want}`);
  };
  count("keys", f.count, expected.keys);
  count("families", f.families, expected.families);
  count("prefix keys", f.prefixKeys.length, expected.prefixKeys);
  count('".other" keys that are not plural forms', f.nonPluralOther.length, expected.nonPluralOther);
  count("counted keys", f.countedKeys.length, expected.countedKeys);
  for (const k of f.duplicates) problems.push(`duplicate key ${k}`);
  for (const k of f.badGrammar) problems.push(`key outside the grammar: ${k}`);
  for (const k of f.loneOne) problems.push(`${k} has no ".other" form`);
  return { facts: f, problems };
}

// The English catalog holds exactly the key list, in its order, and follows the text rules.
export function checkEnglish(keys, entries) {
  const problems = [];
  const catalogKeys = entries.map(([k]) => k);
  const listed = new Set(keys);
  const present = new Set(catalogKeys);
  for (const k of keys) if (!present.has(k)) problems.push(`missing from the catalog: ${k}`);
  for (const k of catalogKeys) if (!listed.has(k)) problems.push(`not in the key list: ${k}`);
  for (const k of keyListFacts(catalogKeys).duplicates) problems.push(`key twice in the catalog: ${k}`);
  if (problems.length === 0) {
    const at = catalogKeys.findIndex((k, i) => k !== keys[i]);
    if (at !== -1) problems.push(`catalog order differs from the key list at entry ${at + 1} (${catalogKeys[at]})`);
  }
  for (const [k, text] of entries) problems.push(...textProblems(k, text));
  return problems;
}

// Another locale holds every English key, beyond them only extra plural forms of
// English counted keys, and the same placeholders as English (a plural form: as ".other").
export function checkLocale(english, locale) {
  const problems = [];
  const bases = new Set(countedBases(Object.keys(english)));
  for (const k of Object.keys(english)) if (!Object.hasOwn(locale, k)) problems.push(`missing: ${k}`);
  for (const [k, text] of Object.entries(locale)) {
    let reference = Object.hasOwn(english, k) ? english[k] : undefined;
    if (reference === undefined) {
      const dot = k.lastIndexOf(".");
      const base = k.slice(0, dot);
      if (!bases.has(base) || !PLURAL_CATEGORIES.includes(k.slice(dot + 1))) {
        problems.push(`not an English key or plural form: ${k}`);
        continue;
      }
      reference = english[`${base}.other`];
    } else if (k.endsWith(".one") && bases.has(k.slice(0, -4))) {
      reference = english[`${k.slice(0, -4)}.other`];
    }
    const textIssues = textProblems(k, text);
    problems.push(...textIssues);
    if (textIssues.length === 0 && placeholders(text).join() !== placeholders(reference).join()) {
      problems.push(`${k}: placeholders {${placeholders(text).join("}, {")}} differ from English`);
    }
  }
  return problems;
}

function main(argv) {
  const here = dirname(fileURLToPath(import.meta.url));
  const keysPath = resolve(argv[0] ?? resolve(here, "../src/i18n/catalog/keys.txt"));
  const enPath = resolve(argv[1] ?? resolve(here, "../src/i18n/catalog/en.ts"));
  const keys = parseKeyList(readFileSync(keysPath, "utf8"));
  const { facts, problems: listProblems } = checkKeyList(keys);
  const { entries, problems: parseProblems } = parseCatalogSource(readFileSync(enPath, "utf8"));
  const problems = [...listProblems, ...parseProblems, ...checkEnglish(keys, entries)];
  const withPlaceholders = entries.filter(([, t]) => placeholders(t).length > 0).length;
  console.log(
    `keys ${facts.count}, families ${facts.families}, prefix keys ${facts.prefixKeys.length}, ` +
      `non-plural ".other" ${facts.nonPluralOther.length}, counted keys ${facts.countedKeys.length}; ` +
      `catalog entries ${entries.length}, with placeholders ${withPlaceholders}`,
  );
  for (const p of problems) console.error(`FAIL ${p}`);
  console.log(problems.length === 0 ? "catalog OK" : `${problems.length} problem(s)`);
  return problems.length === 0 ? 0 : 1;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
