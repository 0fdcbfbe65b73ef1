// The current engine as the section's first row shows it, and the status and
// integrity texts of the installed versions.

import { t } from "../i18n/translate";
import { isActive, type InstallProgress } from "./progress";
import { compareVersions, hostTarget, newestFirst, type AvailableRelease, type InstalledBrowser } from "./versions";

export type EngineStatus = "installed" | "not_installed" | "update_available" | "installing" | "failed";

export type EngineAction =
  | { kind: "install"; version: string | undefined }
  | { kind: "update"; version: string }
  | { kind: "retry"; version: string | undefined; replace: boolean };

export interface EngineSummary {
  version: string | undefined;
  chromium: string | undefined;
  target: string | undefined;
  sizeBytes: number | undefined;
  installedAt: string | undefined;
  /** The available version when it is newer than every installed one. */
  updateTarget: string | undefined;
  status: EngineStatus;
  action: EngineAction | undefined;
  error?: string;
  errorDetail?: string;
}

export function engineSummary(
  installed: readonly InstalledBrowser[], available: AvailableRelease | undefined, progress: InstallProgress | undefined,
  target = hostTarget(),
): EngineSummary {
  const newest = newestFirst(installed)[0];
  const shown = newest ?? available;
  const updateTarget = available && !installed.some((item) => item.version === available.version)
    && (!newest || compareVersions(available.version, newest.version) > 0) ? available.version : undefined;
  const base = {
    version: shown?.version, chromium: shown?.chromium, target: newest?.target ?? target,
    sizeBytes: shown?.size_bytes, installedAt: newest?.installed_at, updateTarget,
  };
  if (isActive(progress)) return { ...base, version: progress.version, status: "installing", action: undefined };
  if (progress?.phase === "error") {
    const error = progress.error ?? t("api.browser.install_failed");
    return {
      ...base, status: "failed", action: { kind: "retry", version: progress.version, replace: progress.replace === true },
      error, ...(progress.errorDetail !== undefined && progress.errorDetail !== error ? { errorDetail: progress.errorDetail } : {}),
    };
  }
  if (newest) {
    return updateTarget
      ? { ...base, status: "update_available", action: { kind: "update", version: updateTarget } }
      : { ...base, status: "installed", action: undefined };
  }
  return { ...base, status: "not_installed", action: { kind: "install", version: available?.version } };
}

export const STATUS_TONE: Readonly<Record<EngineStatus, "ok" | "off" | "busy" | "err">> = {
  installed: "ok", not_installed: "off", update_available: "off", installing: "busy", failed: "err",
};

export const statusText = (status: EngineStatus): string => t(`engine.status.${status}`);

/** What the integrity proof says of a version; nothing for an unknown status. */
export function integrityText(item: Pick<InstalledBrowser, "integrity">): string | undefined {
  switch (item.integrity?.status) {
    case "ok": return t("engine.integrity.ok");
    case "failed": return item.integrity.path ? t("engine.integrity.failed", { path: item.integrity.path }) : t("engine.integrity.failed_plain");
    case "unchecked": return t("engine.integrity.unchecked");
    default: return undefined;
  }
}

export const isDamaged = (item: Pick<InstalledBrowser, "integrity">): boolean => item.integrity?.status === "failed";
