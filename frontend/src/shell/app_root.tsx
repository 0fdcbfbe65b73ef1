import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { t } from "../i18n/translate";
import { DaemonStrip } from "./daemon_strip";
import { DaemonContext, useDaemonState, type DaemonState } from "./daemon_state";
import { useDisplayReport } from "./display_report";
import { sessionQuery, watchSession } from "./host_records";
import { isHost } from "./host_bridge";
import { StartupScreen } from "./startup_screen";
import { SystemArea } from "./system_area";

/** The first frame drawn after the application's first commit, as a performance
 *  mark: the page's start-up figure. */
export const FIRST_FRAME_MARK = "vorn:first-frame";

function markFirstFrame() {
  if (performance.getEntriesByName(FIRST_FRAME_MARK).length > 0) return;
  requestAnimationFrame(() => {
    if (performance.getEntriesByName(FIRST_FRAME_MARK).length === 0) performance.mark(FIRST_FRAME_MARK);
  });
}

/** What the start-up screen waits for, if it shows: the account state until it has
 *  loaded, the daemon until its first connection in this page's life. */
export function startupWait(accountLoaded: boolean, daemon: Pick<DaemonState, "state" | "everConnected">): "account" | "daemon" | undefined {
  if (daemon.state.state === "connecting" && !daemon.everConnected) return "daemon";
  return accountLoaded ? undefined : "account";
}

/** The application root: starts the work the whole page shares and shows the
 *  start-up screen, else the daemon's strip and status row. */
export function AppRoot() {
  const cache = useQueryClient();
  useEffect(markFirstFrame, []);
  useEffect(() => {
    if (!isHost()) return;
    const stopSession = watchSession(cache).catch(() => undefined);
    return () => void stopSession.then((stop) => stop?.()).catch(() => {});
  }, [cache]);
  const account = useQuery(sessionQuery);
  const daemon = useDaemonState();
  // The screen's report to the daemon, while a connection is live.
  useDisplayReport(daemon.client, daemon.connection?.connected === true, daemon.connection?.generation);
  const waiting = startupWait(!account.isPending, daemon);
  return (
    <DaemonContext.Provider value={daemon}>
      {waiting ? (
        <StartupScreen awaiting={waiting} slow={daemon.slow} />
      ) : (
        <main className="app-root interim-root">
          <DaemonStrip daemon={daemon} />
          <h1>{t("app.name")}</h1>
          <SystemArea daemon={daemon} />
        </main>
      )}
    </DaemonContext.Provider>
  );
}
