// Links to the product's web site and documentation in the reader's language. Every
// link the page opens in the user's browser goes through `localizedLink`.

import { pageConfig } from "../shell/page_config";
import { currentLocale } from "./locale";

const PREFIXES: Readonly<Record<string, { site: string; docs: string }>> = {
  "pt-BR": { site: "/pt-BR", docs: "/pt-br" },
  "es-419": { site: "/es-419", docs: "/es" },
  ru: { site: "/ru", docs: "/ru" },
  vi: { site: "/vi", docs: "/vi" },
  "zh-CN": { site: "/zh-CN", docs: "/zh-cn" },
};

const SITE_PAGES = new Set(["/download", "/changelog", "/contact"]);
const DOCS_PAGES = new Set(
  [
    "account", "cookies", "engine", "extensions", "getting-started", "import", "privacy-and-network", "profiles",
    "proxies", "sync", "team", "verify-downloads",
  ].map((page) => `/${page}`),
);

const isSitePage = (path: string) =>
  path === "/" ||
  path === "/account" ||
  path.startsWith("/account/") ||
  SITE_PAGES.has(path) ||
  /^\/legal\/[a-z0-9]+(-[a-z0-9]+)*$/.test(path);

const originOf = (address: string) => {
  try {
    return new URL(address).origin;
  } catch {
    return undefined;
  }
};

export function localizedLink(link: string, tag: string = currentLocale()): string {
  const prefix = PREFIXES[tag];
  if (!prefix) return link;
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return link;
  }
  if (url.protocol !== "https:") return link;
  const path = url.pathname;
  if (url.origin === originOf(pageConfig.homePage) && isSitePage(path)) {
    url.pathname = path === "/" ? prefix.site : prefix.site + path;
  } else if (url.origin === originOf(pageConfig.docsSite) && (path === "/" || DOCS_PAGES.has(path))) {
    url.pathname = path === "/" ? `${prefix.docs}/` : prefix.docs + path;
  } else {
    return link;
  }
  return url.href;
}
