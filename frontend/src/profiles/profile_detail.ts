// What the details panel reads of one profile beside its row: the detail, the report of
// ignored launch options and the identity, each only with the cdp permission, and the
// removal of the ignored options; the profile's folder and its extensions.

import type { QueryClient } from "@tanstack/react-query";
import type { PathEntry } from "../engines/extension_paths";
import { extensionPathKey } from "../engines/extension_paths";
import { unwrap } from "../shell/api_error";
import { requireClient, type DaemonClient } from "../shell/daemon_client";
import { profileKey } from "../shell/inventory";
import { COOKIE_PERMISSION } from "./cookies";

export const DETAIL_FRESH_MS = 60_000;
export const LAUNCH_ARGS_FRESH_MS = 15_000;
export const IDENTITY_FRESH_MS = 60_000;

export interface DetailContext {
  cache: QueryClient;
  client: DaemonClient | undefined;
  scope: string;
}

const object = (value: unknown): Record<string, unknown> =>
  (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {});
const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);

/** The detail's fields the panel reads. */
export interface ProfileRuntime {
  pid?: number;
  debug_port?: number;
  ws_endpoint?: string;
  cdp_http?: string;
}

export const runtimeOf = (detail: unknown): ProfileRuntime | null => {
  const runtime = object(detail).runtime;
  return typeof runtime === "object" && runtime !== null ? (runtime as ProfileRuntime) : null;
};
export const extensionPathsOf = (detail: unknown): string[] => texts(object(object(detail).launch).extensions);

export interface LaunchArgs {
  ignored: string[];
  retained: string[];
}

export const mayRead = (permissions: Readonly<Record<string, boolean>>) => permissions[COOKIE_PERMISSION] === true;

export const profileDetailQuery = (context: DetailContext, id: string, allowed: boolean) => ({
  queryKey: profileKey(context.scope, id),
  queryFn: async (): Promise<Record<string, unknown>> =>
    object(unwrap(await requireClient(context.client).GET("/v1/profiles/{id}", { params: { path: { id } } }))),
  enabled: allowed && context.client !== undefined,
  staleTime: DETAIL_FRESH_MS,
});

export const launchArgsKey = (scope: string, id: string) => [...profileKey(scope, id), "launch-args"] as const;

export const launchArgsQuery = (context: DetailContext, id: string, allowed: boolean) => ({
  queryKey: launchArgsKey(context.scope, id),
  queryFn: async (): Promise<LaunchArgs> => {
    const reply = object(unwrap(await requireClient(context.client).GET("/v1/profiles/{id}/launch-args", { params: { path: { id } } })));
    return { ignored: texts(reply.ignored), retained: texts(reply.retained) };
  },
  enabled: allowed && context.client !== undefined,
  staleTime: LAUNCH_ARGS_FRESH_MS,
});

export interface IdentityReply {
  persona: unknown;
  warnings: unknown;
  persisted: boolean;
  mode: unknown;
}

export const identityKey = (scope: string, id: string) => [...profileKey(scope, id), "identity"] as const;

export const identityQuery = (context: DetailContext, id: string, allowed: boolean) => ({
  queryKey: identityKey(context.scope, id),
  queryFn: async (): Promise<IdentityReply> => {
    const reply = object(unwrap(await requireClient(context.client).GET("/v1/profiles/{id}/identity", { params: { path: { id } } })));
    return { persona: reply.persona, warnings: reply.warnings, persisted: reply.persisted === true, mode: reply.mode };
  },
  enabled: allowed && context.client !== undefined,
  staleTime: IDENTITY_FRESH_MS,
  retry: false,
});

/** Keeps only the launch arguments the daemon retained, then reads the report again. */
export async function removeIgnored(context: DetailContext, id: string, retained: readonly string[]): Promise<void> {
  unwrap(await requireClient(context.client).PATCH("/v1/profiles/{id}", {
    params: { path: { id } }, body: { launch: { extra_args: [...retained] } },
  }));
  await context.cache.invalidateQueries({ queryKey: launchArgsKey(context.scope, id) });
}

/** The profile's folder inside the data folder, joined with the data folder's own
 *  separator: "\" only when it has "\" and no "/". */
export function profileFolder(dataDir: string, id: string): string {
  const separator = dataDir.includes("\\") && !dataDir.includes("/") ? "\\" : "/";
  return [dataDir.replace(/[\\/]+$/, ""), "profiles", id].join(separator);
}

export interface ProfileExtension {
  path: string;
  name: string;
  icon?: string;
  inLibrary: boolean;
}

/** Each of the profile's extension paths with its library entry, else named by the
 *  path's last segment. */
export function profileExtensions(paths: readonly string[], library: readonly (PathEntry & { name: string; icon_data_url?: string })[]): ProfileExtension[] {
  const byKey = new Map(library.map((entry) => [extensionPathKey(entry.path), entry]));
  return paths.map((path) => {
    const entry = byKey.get(extensionPathKey(path));
    if (entry) return { path, name: entry.name, inLibrary: true, ...(entry.icon_data_url ? { icon: entry.icon_data_url } : {}) };
    return { path, name: extensionPathKey(path).split(/[\\/]/).pop() || path, inLibrary: false };
  });
}
