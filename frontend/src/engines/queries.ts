// The daemon's browser routes as the page reads and changes them: the installed
// versions, the store's release, the update setting, the install job and removal.

import type { QueryClient } from "@tanstack/react-query";
import { unwrap } from "../shell/api_error";
import { requireClient, withOptionalFlags, type DaemonClient } from "../shell/daemon_client";
import { browsersKey } from "../shell/inventory";
import type { InstallJob } from "./progress";
import type { AvailableRelease, InstalledBrowser } from "./versions";

export const INSTALLED_FRESH_MS = 30_000;
export const AVAILABLE_FRESH_MS = 600_000;
export const UPDATES_FRESH_MS = 60_000;

export const installedKey = (integrity: boolean) => [...browsersKey, "installed", integrity ? "integrity" : "capabilities"] as const;
export const availableKey = [...browsersKey, "available", "stable"] as const;
export const updatesKey = [...browsersKey, "updates"] as const;

type Flag = "capabilities" | "integrity";

async function readInstalled(client: DaemonClient, flags: readonly Flag[]): Promise<InstalledBrowser[]> {
  const items = await withOptionalFlags(flags, async (active) => {
    const query = Object.fromEntries(active.map((flag) => [flag, "true" as const]));
    return unwrap(await client.GET("/v1/browsers", { params: { query } }))?.items;
  });
  return (Array.isArray(items) ? items : []).filter((item) => typeof item?.version === "string") as InstalledBrowser[];
}

/** The installed versions with their capabilities, and with the integrity proof for the section. */
export const installedQuery = (client: DaemonClient | undefined, integrity = false) => ({
  queryKey: installedKey(integrity),
  queryFn: () => readInstalled(requireClient(client), integrity ? ["integrity", "capabilities"] : ["capabilities"]),
  enabled: client !== undefined,
  staleTime: INSTALLED_FRESH_MS,
});

export const availableQuery = (client: DaemonClient | undefined) => ({
  queryKey: availableKey,
  queryFn: async (): Promise<AvailableRelease | null> => {
    const reply = unwrap(await requireClient(client).GET("/v1/browsers/available", { params: { query: { channel: "stable" } } }));
    return typeof reply?.version === "string" ? (reply as AvailableRelease) : null;
  },
  enabled: client !== undefined,
  staleTime: AVAILABLE_FRESH_MS,
  retry: 1,
});

export const updatesQuery = (client: DaemonClient | undefined) => ({
  queryKey: updatesKey,
  queryFn: async () => unwrap(await requireClient(client).GET("/v1/browsers/updates"))?.enabled === true,
  enabled: client !== undefined,
  staleTime: UPDATES_FRESH_MS,
});

export async function setAutoUpdates(cache: QueryClient, client: DaemonClient | undefined, enabled: boolean): Promise<void> {
  const reply = unwrap(await requireClient(client).PUT("/v1/browsers/updates", { body: { enabled } }));
  cache.setQueryData(updatesKey, typeof reply?.enabled === "boolean" ? reply.enabled : enabled);
}

export async function requestInstall(client: DaemonClient | undefined, version: string, replace: boolean): Promise<string | undefined> {
  const body = { channel: "stable" as const, version, ...(replace ? { replace: true as const } : {}) };
  const reply = unwrap(await requireClient(client).POST("/v1/browsers/install", { body }));
  return typeof reply?.job_id === "string" && reply.job_id !== "" ? reply.job_id : undefined;
}

export async function readJob(client: DaemonClient | undefined, id: string): Promise<InstallJob | undefined> {
  return unwrap(await requireClient(client).GET("/v1/browsers/jobs/{id}", { params: { path: { id } } })) as InstallJob | undefined;
}

/** The installed versions and the store's release are read again. */
export const rereadBrowsers = (cache: QueryClient) => {
  void cache.invalidateQueries({ queryKey: [...browsersKey, "installed"] });
  void cache.invalidateQueries({ queryKey: availableKey });
};

export async function removeVersion(cache: QueryClient, client: DaemonClient | undefined, version: string): Promise<void> {
  unwrap(await requireClient(client).DELETE("/v1/browsers/{version}", { params: { path: { version } } }));
  rereadBrowsers(cache);
}
