// What runs once when the main script loads, in order, before the application is
// mounted.

import type { QueryClient } from "@tanstack/react-query";
import { forwardConsole } from "./console_forward";
import { createDataCache } from "./data_cache";
import { errorRing, routeOf } from "./error_ring";
import { watchLocaleSetting } from "../i18n/setting";
import { dataDirKey, dataDirQuery, type DataDirInfo } from "./host_records";
import { isHost } from "./host_bridge";
import { startTheme } from "./theme";
import type { LogContext } from "./log_format";
import { followWindowTheme } from "./window_chrome";

export function platformOf(userAgent: string): "windows" | "mac" | "linux" | "unknown" {
  const ua = userAgent.toLowerCase();
  if (ua.includes("windows")) return "windows";
  if (ua.includes("mac os x") || ua.includes("macintosh")) return "mac";
  if (ua.includes("linux") || ua.includes("x11")) return "linux";
  return "unknown";
}

/** Writes the scrollbar width to `--sbw`, again on every resize and theme change
 *  (themes may style scrollbars differently). */
export function trackScrollbarWidth(doc: Document = document): () => void {
  const root = doc.documentElement;
  const measure = () => {
    const box = doc.createElement("div");
    box.style.cssText =
      "position:absolute;top:-9999px;left:-9999px;width:100px;height:100px;overflow:auto;scrollbar-gutter:stable;visibility:hidden";
    doc.body.appendChild(box);
    const width = box.offsetWidth - box.clientWidth;
    box.remove();
    root.style.setProperty("--sbw", `${width}px`);
  };
  measure();
  const view = doc.defaultView;
  view?.addEventListener("resize", measure);
  const observer = new MutationObserver(measure);
  observer.observe(root, { attributes: true, attributeFilter: ["data-theme"] });
  return () => {
    view?.removeEventListener("resize", measure);
    observer.disconnect();
  };
}

/** The log formatter's context, fed by the cache's data-folder query. Inside the
 *  host the query is started here; outside there is nothing to wait for. */
export function logContextFrom(cache: QueryClient): LogContext {
  let dataDir: string | undefined;
  const take = () => {
    const data = cache.getQueryData<DataDirInfo>(dataDirKey);
    if (data?.path) dataDir = data.path;
  };
  cache.getQueryCache().subscribe((event) => {
    if (event.query.queryKey[0] === dataDirKey[0] && event.query.queryKey[1] === dataDirKey[1]) take();
  });
  const ready = isHost()
    ? cache.fetchQuery(dataDirQuery).then(take, () => {})
    : Promise.resolve();
  return { folders: () => ({ dataDir }), ready: () => ready };
}

export interface Started {
  cache: QueryClient;
  undoConsole: () => void;
}

export function startPage(): Started {
  const root = document.documentElement;
  root.setAttribute("data-platform", platformOf(navigator.userAgent));
  trackScrollbarWidth();
  const cache = createDataCache();
  followWindowTheme(startTheme(cache));
  const context = logContextFrom(cache);
  const undoConsole = isHost() ? forwardConsole(context) : () => {};
  errorRing.registerRoute(() => routeOf(location.hash));
  watchLocaleSetting(cache);
  return { cache, undoConsole };
}
