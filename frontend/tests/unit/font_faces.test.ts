import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { fontFaceRules, type FontFace } from "../../scripts/font-faces.ts";

const manifest = JSON.parse(
  readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../src/styles/fonts/fonts.json"), "utf8"),
) as FontFace[];

describe("font-face rules", () => {
  const rules = fontFaceRules(manifest).split("@font-face").slice(1);

  it("declare the files in the manifest's order: Geist, Noto Sans SC (punctuation, 0 to 11), Geist Mono", () => {
    const files = rules.map((rule) => /url\("\.\/([\w-]+)\.woff2"\)/.exec(rule)?.[1]);
    expect(files).toEqual([
      "geist", "geist-cyrillic", "geist-vietnamese", "noto-sans-sc-punct",
      ...Array.from({ length: 12 }, (_, i) => `noto-sans-sc-${i}`),
      "geist-mono", "geist-mono-cyrillic", "geist-mono-vietnamese",
    ]);
  });

  it("give every file weights 100 to 900 and blocking display; only the base files lack a range", () => {
    for (const rule of rules) {
      expect(rule).toContain("font-weight: 100 900;");
      expect(rule).toContain("font-display: block;");
    }
    const unranged = rules.filter((rule) => !rule.includes("unicode-range")).map((r) => /url\("\.\/([\w-]+)/.exec(r)?.[1]);
    expect(unranged).toEqual(["geist", "geist-mono"]);
    expect(rules[4]).toContain("unicode-range: U+4E00-51F0;");
  });
});
