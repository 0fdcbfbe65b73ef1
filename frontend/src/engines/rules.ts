// What the installed versions allow: removing one, reinstalling a damaged one, and
// starting a profile on its pinned version (or the default).

import { t } from "../i18n/translate";
import type { ProfileInventoryItem } from "../shell/daemon_paths";
import { isActive, type InstallProgress } from "./progress";
import type { InstalledBrowser } from "./versions";

const LIVE = new Set(["starting", "running", "stopping"]);

/** The starting, running and stopping profiles per lifecycle `browser_version`;
 *  none when some live profile does not say which version it runs. */
export function inUseCounts(items: readonly ProfileInventoryItem[] | undefined): ReadonlyMap<string, number> | undefined {
  if (!items) return undefined;
  const counts = new Map<string, number>();
  for (const item of items) {
    if (!LIVE.has(item.lifecycle?.state)) continue;
    const version = item.lifecycle.browser_version;
    if (typeof version !== "string" || version === "") return undefined;
    counts.set(version, (counts.get(version) ?? 0) + 1);
  }
  return counts;
}

/** Why `version` may not be removed now, if it may not. */
export function removalBlocker(
  version: string, installed: readonly InstalledBrowser[], inUse: ReadonlyMap<string, number> | undefined,
  progress: InstallProgress | undefined,
): string | undefined {
  if (!inUse) return t("inventory.unavailable");
  const count = inUse.get(version) ?? 0;
  if (count > 0) return t("engine.remove.in_use", { count });
  if (isActive(progress) && progress.version === version) return t("engine.remove.installing");
  if (installed.length <= 1) return t("engine.remove.only");
  return undefined;
}

export interface InstallReadiness {
  connected: boolean;
  accountReady: boolean;
  /** An install is being started or runs. */
  installBusy: boolean;
}

/** A damaged version's reinstall: "cli" when the daemon cannot reinstall it, else
 *  why not now, or undefined when it may go ahead. */
export function reinstallBlocker(
  item: InstalledBrowser, inUse: ReadonlyMap<string, number> | undefined, ready: InstallReadiness,
): "cli" | string | undefined {
  if (item.capabilities?.reinstall !== true) return "cli";
  if (!inUse) return t("inventory.unavailable");
  if ((inUse.get(item.version) ?? 0) > 0) return t("engine.integrity.in_use");
  if (!ready.connected || !ready.accountReady || ready.installBusy) return t("engine.integrity.not_now");
  return undefined;
}

/** Why a profile pinned to `pinned` (null: the default) may not start; nothing while
 *  the installed list is unknown. */
export function startGate(
  pinned: string | null, installed: readonly InstalledBrowser[] | undefined, progress: InstallProgress | undefined,
): string | undefined {
  if (!installed) return undefined;
  const active = isActive(progress);
  if (pinned !== null) {
    if (installed.some((item) => item.version === pinned)) return undefined;
    if (active && (progress.version === undefined || progress.version === pinned)) return t("engine.block.installing");
    return t("engine.block.pinned_missing", { version: pinned });
  }
  if (installed.length > 0) return undefined;
  return active ? t("engine.block.installing") : t("engine.block.none");
}

/** A profile's pinned version: its record's `browser_version`; null or absent is the default. */
export function pinnedVersion(item: ProfileInventoryItem | undefined): string | null {
  const version = item?.profile.browser_version;
  return typeof version === "string" && version !== "" ? version : null;
}

/** `ids` split into those that may start and those the gate blocks, with reasons. */
export function gateProfiles(
  ids: readonly string[], itemOf: (id: string) => ProfileInventoryItem | undefined,
  installed: readonly InstalledBrowser[] | undefined, progress: InstallProgress | undefined,
): { launchable: string[]; blocked: Map<string, { reason: string; sync: boolean }> } {
  const launchable: string[] = [];
  const blocked = new Map<string, { reason: string; sync: boolean }>();
  for (const id of ids) {
    const reason = startGate(pinnedVersion(itemOf(id)), installed, progress);
    if (reason === undefined) launchable.push(id);
    else blocked.set(id, { reason, sync: false });
  }
  return { launchable, blocked };
}
