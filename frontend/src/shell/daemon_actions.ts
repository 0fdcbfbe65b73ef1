// The ways out the daemon's strip offers besides a restart: reinstalling from the
// download page and copying diagnostics for support.

import { useCallback, useState } from "react";
import { t } from "../i18n/translate";
import type { ToastFunction } from "../kit/toast_center";
import { openAddress } from "../kit/web_links";
import { pageDiagnostics, type DaemonView } from "./daemon_view";
import { invoke } from "./host_bridge";
import { pageConfig } from "./page_config";

/** The host's diagnostics report; the page's own when the host gives none. */
export async function daemonDiagnostics(view: DaemonView): Promise<string> {
  try {
    const reply = await invoke<{ report?: unknown } | null>("runtime_diagnostics");
    if (typeof reply?.report === "string") return reply.report;
  } catch {
    // Not offered by this host, or it failed: the page's report stands in.
  }
  return pageDiagnostics(view, new Date());
}

export async function copyDiagnostics(toast: ToastFunction, view: DaemonView): Promise<boolean> {
  const text = await daemonDiagnostics(view);
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    toast(t("settings.copy_failed"), "error");
    return false;
  }
  toast(t("settings.about.diagnostics_copied"), "ok");
  return true;
}

/** Opens the download page in the user's browser. */
export async function reinstall(toast: ToastFunction): Promise<boolean> {
  const failure = await openAddress(pageConfig.downloadPage);
  if (failure) toast(t(failure === "host_only" ? "settings.host_only" : "web.open_failed"), "error");
  return failure === undefined;
}

/** "Copy diagnostics" with its busy flag. */
export function useCopyDiagnostics(toast: ToastFunction, view: DaemonView) {
  const [copying, setCopying] = useState(false);
  const copy = useCallback(async () => {
    setCopying(true);
    try {
      await copyDiagnostics(toast, view);
    } finally {
      setCopying(false);
    }
  }, [toast, view]);
  return { copy, copying };
}
