export { LocaleBoundary, useCatalogVersion } from "./boundary";
export * from "./format";
export { localizedLink } from "./links";
export {
  availableLocales, currentLocale, catalogVersion, direction, loadLocale, onLocaleChange, registerLocale,
  switchLocale,
} from "./locale";
export { localeSetting, resolveLocale, watchLocaleSetting } from "./setting";
export { recentKeyOf, recordRecentTexts, t } from "./translate";
