// The install work the application root keeps for the page's lifetime: the tracker
// the event dispatch feeds, the job poll, the reads after a reconnection, the
// automatic first install, the installed and failed toasts, the first-run banner
// and the sidebar's install row.

import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useSyncExternalStore } from "react";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import type { ToastFunction } from "../kit/toast_center";
import type { DaemonClient } from "../shell/daemon_client";
import type { DaemonState } from "../shell/daemon_state";
import { fixActionFor } from "../shell/error_toast";
import { registerInstallTracker, type InstallTracker } from "../shell/event_dispatch";
import type { SessionStatus } from "../shell/host_records";
import { accountReady } from "../shell/inventory_root";
import { navigate } from "../shell/routes";
import { SystemRow } from "../shell/system_area";
import "./engines.css";
import {
  installProgress, isActive, mergeEvent, mergeJob, progressPercent, requested, startFailed, type InstallEvent,
  type InstallProgress, type InstallStore,
} from "./progress";
import { availableKey, availableQuery, installedKey, installedQuery, readJob, requestInstall, rereadBrowsers } from "./queries";

export const JOB_POLL_MS = 2000;

export const useInstallProgress = (store: InstallStore = installProgress): InstallProgress | undefined =>
  useSyncExternalStore(store.subscribe, store.get);

/** Why an install cannot start yet: the store's release is not known. */
export const installWait = (availableKnown: boolean): string | undefined => (availableKnown ? undefined : t("engine.loading"));

/** Starts an install (install, update, retry or reinstall) of `version`; false when
 *  it could not begin because the store's release is not known yet. */
export async function startInstall(
  client: DaemonClient | undefined, version: string | undefined, { availableKnown, replace = false }: { availableKnown: boolean; replace?: boolean },
  store: InstallStore = installProgress,
): Promise<boolean> {
  if (installWait(availableKnown) !== undefined || version === undefined) return false;
  const run = requested(version, Date.now(), replace);
  store.set(run);
  try {
    const jobId = await requestInstall(client, version, replace);
    const now = store.get();
    if (jobId !== undefined && isActive(now) && now.jobId === undefined) store.set({ ...now, jobId });
  } catch (error) {
    const now = store.get();
    if (isActive(now)) store.set(startFailed(now, error, Date.now()));
  }
  return true;
}

/** What the engine screens share: the installed versions (with capabilities), the
 *  store's release, the install, and whether an install may start. */
export function useEngines(daemon: Pick<DaemonState, "client" | "state"> | undefined, session: SessionStatus | null | undefined) {
  const client = daemon?.client;
  const installed = useQuery(installedQuery(client));
  const available = useQuery(availableQuery(client));
  const progress = useInstallProgress();
  const connected = daemon?.state.state === "connected";
  const ready = accountReady(session);
  const availableKnown = available.data != null;
  const start = (version: string | undefined, replace = false) => startInstall(client, version, { availableKnown, replace });
  return { client, installed, available, progress, connected, ready, availableKnown, start };
}

// Once per page session; the application root itself is rebuilt on a change of language.
let autoInstallTried = false;
/** For tests: a fresh page session. */
export const forgetAutoInstall = () => void (autoInstallTried = false);

/** What the event dispatch hands install events to: each is merged into the store;
 *  a replayed one changes it without announcing. */
export const installTracker = (store: InstallStore): InstallTracker => ({
  tracking: () => isActive(store.get()),
  update: (event, { replayed }) => store.set(mergeEvent(store.get(), event as unknown as InstallEvent, Date.now()), !replayed),
});

function useTracker(store: InstallStore) {
  useEffect(() => {
    registerInstallTracker(installTracker(store));
    return () => registerInstallTracker(undefined);
  }, [store]);
}

/** The job is asked every 2 s while an install with a job runs and the daemon is
 *  connected; a failed poll is not retried, the next one comes all the same. */
function useJobPoll(cache: QueryClient, client: DaemonClient | undefined, progress: InstallProgress | undefined, connected: boolean, store: InstallStore) {
  const jobId = isActive(progress) ? progress.jobId : undefined;
  useEffect(() => {
    if (jobId === undefined || !connected || !client) return;
    let asking = false;
    const timer = setInterval(async () => {
      if (asking) return;
      asking = true;
      const job = await readJob(client, jobId).catch(() => undefined);
      asking = false;
      const value = store.get();
      if (!job || !isActive(value) || value.jobId !== jobId) return;
      if (job.status !== "done" && job.status !== "error") return;
      store.set(mergeJob(value, job, Date.now()));
      rereadBrowsers(cache);
    }, JOB_POLL_MS);
    return () => clearInterval(timer);
  }, [cache, client, jobId, connected, store]);
}

/** When the connection comes back: the installed list again, and the store's release
 *  if it was never read. */
export function useRereadOnReconnect(cache: QueryClient, generation: number | undefined, connected: boolean) {
  const seen = useRef<{ generation: number | undefined; lost: boolean }>({ generation: undefined, lost: false });
  useEffect(() => {
    const last = seen.current;
    if (!connected) {
      if (last.generation !== undefined) last.lost = true;
      return;
    }
    const back = last.lost || (last.generation !== undefined && generation !== last.generation);
    seen.current = { generation, lost: false };
    if (!back) return;
    void cache.invalidateQueries({ queryKey: installedKey(false) });
    void cache.invalidateQueries({ queryKey: installedKey(true) });
    if ((cache.getQueryState(availableKey)?.dataUpdatedAt ?? 0) === 0) void cache.invalidateQueries({ queryKey: availableKey });
  }, [cache, generation, connected]);
}

function useInstallToasts(toast: ToastFunction, store: InstallStore) {
  const say = useRef(toast);
  say.current = toast;
  useEffect(() => store.onTransition((before, after) => {
    if (!after || before?.phase === after.phase) return;
    if (after.phase === "done" && after.version) say.current(t("engine.toast.installed", { version: after.version }), "ok");
    if (after.phase === "error" && after.error) {
      const action = fixActionFor(after.errorCode, say.current);
      say.current(t("engine.error.failed"), "error", action ? { action } : {});
    }
  }), [store]);
}

export function ProgressBar({ percent, label }: { percent: number | "indeterminate" | undefined; label?: string }) {
  const known = typeof percent === "number";
  return (
    <div className="progress" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100}
      aria-valuenow={known ? percent : undefined} data-indeterminate={known ? undefined : ""}>
      {known ? <span className="progress-fill" style={{ ["--value" as string]: `${percent}%` }} /> : <span className="progress-band" />}
    </div>
  );
}

/** The sidebar's row while an install runs. */
export function InstallRow({ progress }: { progress: InstallProgress | undefined }) {
  if (!isActive(progress)) return null;
  const percent = progressPercent(progress);
  const downloading = progress.phase === "requested" || progress.phase === "download";
  const text = !downloading ? t("system.engine.installing")
    : typeof percent === "number" ? t("system.engine.downloading_pct", { percent }) : t("system.engine.downloading");
  const title = progress.version ? t("system.engine.title", { version: progress.version }) : t("system.engine.title_resolving");
  return (
    <SystemRow tone="busy" text={text} tooltip={title}
      below={<div className="engine-row-bar"><ProgressBar percent={progress.phase === "download" ? percent : "indeterminate"} label={title} /></div>} />
  );
}

type Engines = ReturnType<typeof useEngines>;

/** Why the page cannot start an install now: no daemon, no account, one already
 *  running, or the store's release not read yet. */
export function installBlocker({ connected, ready, progress, availableKnown }: Pick<Engines, "connected" | "ready" | "progress" | "availableKnown">): string | undefined {
  if (!connected) return t("daemon.strip.offline");
  if (!ready) return t("account.row.signed_out_help");
  if (isActive(progress)) return t("engine.status.installing");
  return installWait(availableKnown);
}

/** Above the content while nothing is installed and nothing installs. */
export function FirstRunBanner({ engines }: { engines: Engines }) {
  const { installed, available, progress, connected, ready } = engines;
  const shown = installed.data !== undefined && installed.data.length === 0 && !isActive(progress)
    && !(connected && available.isFetching);
  if (!shown) return null;
  return (
    <div className="banner banner-warn engine-banner" role="status">
      <span className="engine-banner-text">{t("engine.banner.text")}</span>
      <Button variant="primary" busy={!connected || !ready} disabledReason={installBlocker(engines)}
        onClick={() => {
          navigate("engine");
          void engines.start(available.data?.version);
        }}>
        {t("engine.banner.install")}
      </Button>
    </div>
  );
}

/** The root's install work; the banner and the row it hands to the shell. */
export function useInstallWork(daemon: DaemonState, session: SessionStatus | null | undefined, toast: ToastFunction, store: InstallStore = installProgress) {
  const cache = useQueryClient();
  const engines = useEngines(daemon, session);
  const { installed, available, progress, connected, ready } = engines;
  useTracker(store);
  useJobPoll(cache, daemon.client, progress, connected, store);
  useRereadOnReconnect(cache, daemon.generation, connected);
  useInstallToasts(toast, store);

  const nothingInstalled = installed.data !== undefined && installed.data.length === 0;
  const release = available.data?.version;
  useEffect(() => {
    if (autoInstallTried || !connected || !ready || !nothingInstalled || release === undefined || store.get() !== undefined) return;
    autoInstallTried = true;
    void startInstall(daemon.client, release, { availableKnown: true }, store);
  }, [connected, ready, nothingInstalled, release, daemon.client, store, progress]);

  return { banner: <FirstRunBanner engines={engines} />, row: isActive(progress) ? <InstallRow progress={progress} /> : null };
}
