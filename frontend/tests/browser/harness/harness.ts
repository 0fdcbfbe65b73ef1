// Hands the shell's modules to the browser tests, which drive them through
// page.evaluate.
import * as apiError from "../../../src/shell/api_error";
import * as daemon from "../../../src/shell/daemon_client";
import * as bridge from "../../../src/shell/host_bridge";
import { commandRegistry } from "../../../src/shell/command_registry";
import { subscribeDaemonEvents } from "../../../src/shell/daemon_events";
import { colourHex } from "../../../src/shell/window_chrome";
import type { DaemonEvent } from "../../../src/shell/daemon_events";
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { QueryClient } from "@tanstack/react-query";
import * as i18n from "../../../src/i18n";
import { startTheme } from "../../../src/shell/theme";
import { CountryLabel } from "../../../src/flags/flag";
import { galleryMarkup, placeSliders } from "./gallery";
import { ToastCenter } from "../../../src/kit/toast_center";
import { DaemonStrip, type DaemonStripProps } from "../../../src/shell/daemon_strip";
import type { DaemonView } from "../../../src/shell/daemon_view";
import "virtual:font-faces.css";
import "../../../src/styles/index.css";
import "./gallery.css";

declare global {
  interface Window {
    __vornHarness: unknown;
  }
}

const received: Record<string, unknown[]> = {};
const record = (name: string, value: unknown) => (received[name] ??= []).push(value);

// The test build's locales: a fixture module, and one whose module is missing.
i18n.registerLocale("ru", () => import("./ru"));
i18n.registerLocale("vi", () => import(/* @vite-ignore */ `${location.origin}/assets/vi-00000000.js`));

function Texts() {
  return createElement("p", { id: "texts" }, `${i18n.t("app.name")} ${i18n.t("theme.dark")}`);
}

window.__vornHarness = {
  bridge,
  daemon,
  apiError,
  i18n,
  commands: commandRegistry,
  colourHex,
  /** Keeps the locale in step with the host's settings, as start-up does, and shows
   *  two texts below a locale boundary. */
  startLocale() {
    i18n.watchLocaleSetting(new QueryClient());
    const box = document.body.appendChild(document.createElement("div"));
    createRoot(box).render(createElement(i18n.LocaleBoundary, null, createElement(Texts)));
  },
  /** Starts the page's theme state over a fresh cache, as start-up does. */
  startTheme: () => startTheme(new QueryClient()),
  /** Draws a country label per [code, text] into a fresh box with id `id`. */
  flags(id: string, labels: Array<[string, string]>) {
    const box = document.body.appendChild(document.createElement("div"));
    box.id = id;
    createRoot(box).render(
      labels.map(([code, text], i) =>
        createElement("p", { key: i }, createElement(CountryLabel, { code, text, name: i18n.regionName(code.trim().toUpperCase()), title: text })),
      ),
    );
  },
  /** The gallery: the component looks, token swatches and (unless left out) every
   *  flag with its label, in the given theme. */
  async gallery(theme: string, withFlags = true) {
    document.documentElement.setAttribute("data-theme", theme);
    const { FLAG_URLS } = await import("virtual:flag-urls");
    const box = document.body.appendChild(document.createElement("div"));
    box.id = "gallery";
    box.className = "gallery";
    const looks = document.createElement("div");
    looks.innerHTML = galleryMarkup;
    const swatches = ["--bg", "--panel", "--raised", "--raised-2", "--hairline", "--text", "--muted", "--leaf", "--ok", "--warn", "--err"];
    const flags = box.appendChild(document.createElement("div"));
    box.prepend(looks);
    placeSliders(looks);
    createRoot(flags).render([
      createElement("div", { key: "s", className: "swatches" },
        swatches.map((name) => createElement("span", { key: name, title: name, style: { background: `var(${name})` } }))),
      createElement("div", { key: "f", className: "flags" },
        (withFlags ? Object.keys(FLAG_URLS) : []).map((code) =>
          createElement(CountryLabel, { key: code, code, text: code.toUpperCase(), title: code }))),
    ]);
  },
  /** Every row of the daemon's strip, one above the other, in the given theme. */
  daemonStrips(theme: string, rows: Array<{ view: DaemonView; reportCode?: string; restarting?: boolean; restartError?: string }>) {
    document.documentElement.setAttribute("data-theme", theme);
    const box = document.body.appendChild(document.createElement("div"));
    box.id = "strips";
    const strips = rows.map((row, i) => {
      const daemon: DaemonStripProps = {
        state: row.view, reportCode: row.reportCode, restart: () => {}, restarting: row.restarting ?? false, restartError: row.restartError,
      };
      return createElement("div", { key: i, style: { marginBottom: "8px" } }, createElement(DaemonStrip, { daemon }));
    });
    createRoot(box).render(createElement(ToastCenter, null, strips));
  },
  received,
  record,
  /** Starts a daemon event consumer that records what it is given under `name`. */
  consume(name: string) {
    return subscribeDaemonEvents({
      onEvent: (event: DaemonEvent) => record(name, event),
      onDisconnect: () => record(name, "disconnect"),
      onResync: () => record(name, "resync"),
    });
  },
};
document.documentElement.setAttribute("data-ready", "true");
