// Types of the catalog checker's exports, for the catalog tests.
export declare const EXPECTED: Readonly<{
  keys: number;
  families: number;
  prefixKeys: number;
  nonPluralOther: number;
  countedKeys: number;
}>;
export declare function parseKeyList(text: string): string[];
export declare function parseCatalogSource(source: string): { entries: Array<[string, string]>; problems: string[] };
export declare function placeholders(text: string): string[];
export declare function textProblems(key: string, text: string): string[];
export declare function countedBases(keys: readonly string[]): string[];
export declare function keyListFacts(keys: readonly string[]): {
  count: number;
  duplicates: string[];
  badGrammar: string[];
  families: number;
  prefixKeys: string[];
  nonPluralOther: string[];
  countedKeys: string[];
  loneOne: string[];
};
export declare function checkKeyList(
  keys: readonly string[],
  expected?: typeof EXPECTED,
): { facts: ReturnType<typeof keyListFacts>; problems: string[] };
export declare function checkEnglish(keys: readonly string[], entries: ReadonlyArray<[string, string]>): string[];
export declare function checkLocale(
  english: Readonly<Record<string, string>>,
  locale: Readonly<Record<string, string>>,
): string[];
