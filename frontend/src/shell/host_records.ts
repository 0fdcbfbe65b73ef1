// The records the page reads from the host's own commands, and their cache keys.

import type { QueryClient } from "@tanstack/react-query";
import { invoke, listen, type HostEvent, type StopListening } from "./host_bridge";

export const settingsKey = ["settings"] as const;
export const dataDirKey = ["settings", "data-dir"] as const;
export const sessionKey = ["shell", "session"] as const;

export type Theme = "dark" | "light" | "system";

export interface SettingsRecord {
  theme: Theme;
  locale: string;
  data_dir: string | null;
  check_updates: boolean;
  crash_reports: boolean;
  first_run_completed: boolean;
  onboarding_dismissed: boolean;
  update_security: unknown;
  update_channel: string;
}

export interface DataDirInfo {
  path: string;
  source: "env" | "setting" | "legacy" | "default";
  platform_default: string;
  logs_path: string;
}

export interface DaemonStatus {
  state: "starting" | "running" | "stopped" | "failed";
  version: string | null;
  base_url: string | null;
  pid: number | null;
  managed: boolean;
  message: string | null;
  code: string | null;
  detail: string | null;
  slow: boolean;
}

export interface DaemonConnection {
  base_url: string;
  connected: boolean;
  version?: string;
  /** Changes on every reconnection; unknown when the host does not send a number. */
  generation: number | undefined;
}

/** The session as the host reports it; only the fields the page reads are typed. */
export interface SessionStatus {
  state: string;
  email?: string | null;
  session_kind?: "password" | "browser" | null;
  device_id?: string | null;
  /** The device's public signing key. */
  sign_pub?: string | null;
  removed?: boolean;
  device_removed?: boolean;
  workspace?: { id: string; name: string } | null;
  handover_blocker?: string | null;
  daemon?: { session: "none" | "pending" | "handed_over" | "rejected"; daemon_device_id?: string | null } | null;
}

export const settingsQuery = {
  queryKey: settingsKey,
  queryFn: () => invoke<SettingsRecord>("settings_get"),
  staleTime: Number.POSITIVE_INFINITY,
};

export const dataDirQuery = {
  queryKey: dataDirKey,
  queryFn: () => invoke<DataDirInfo>("data_dir_info"),
  staleTime: 60_000,
};

/** A failed read is an unknown session (null), so a host without the command never
 *  holds back a screen that waits for the account state. */
export const sessionQuery = {
  queryKey: sessionKey,
  queryFn: () => invoke<SessionStatus>("session_state").catch(() => null),
  staleTime: Number.POSITIVE_INFINITY,
};

/** Keeps the account state current: every `session:changed` payload replaces it. */
export function watchSession(cache: QueryClient): Promise<StopListening> {
  return listen<SessionStatus>("session:changed", (event) => cache.setQueryData(sessionKey, event.payload));
}

export const daemonStatus = () => invoke<DaemonStatus>("daemon_status");
export const daemonRestart = () => invoke<void>("daemon_restart");

export async function daemonConnection(): Promise<DaemonConnection> {
  const reply = await invoke<Record<string, unknown>>("daemon_connection");
  return {
    base_url: String(reply.base_url),
    connected: reply.connected === true,
    ...(typeof reply.version === "string" ? { version: reply.version } : {}),
    generation: typeof reply.generation === "number" ? reply.generation : undefined,
  };
}

export type DaemonStatusCallback = (status: DaemonStatus) => void;

/** One host subscription to `daemon:status` shared by every callback: it starts
 *  with the first callback and stops with the last. */
export function createDaemonStatusListener(subscribe = listen) {
  const callbacks = new Set<DaemonStatusCallback>();
  let stop: Promise<StopListening | undefined> | undefined;

  const deliver = (event: HostEvent<DaemonStatus>) => {
    for (const callback of [...callbacks]) callback(event.payload);
  };

  return (callback: DaemonStatusCallback): (() => void) => {
    callbacks.add(callback);
    stop ??= subscribe<DaemonStatus>("daemon:status", deliver).catch(() => undefined);
    return () => {
      if (!callbacks.delete(callback) || callbacks.size > 0 || !stop) return;
      const stopping = stop;
      stop = undefined;
      void stopping.then((s) => s?.()).catch(() => {});
    };
  };
}

export const onDaemonStatus = createDaemonStatusListener();

/** The daemon status listener of the application root: every status change marks
 *  the daemon's queries stale. */
export function watchDaemonStatus(cache: QueryClient): () => void {
  return onDaemonStatus(() => void cache.invalidateQueries({ queryKey: ["daemon"] }));
}
