import { useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { t } from "../i18n/translate";
import { isHost } from "./host_bridge";
import { useDaemonLink } from "./daemon_state";
import { useDisplayReport } from "./display_report";
import { watchDaemonStatus, watchSession } from "./host_records";

/** The first frame drawn after the application's first commit, as a performance
 *  mark: the page's start-up figure. */
export const FIRST_FRAME_MARK = "vorn:first-frame";

function markFirstFrame() {
  if (performance.getEntriesByName(FIRST_FRAME_MARK).length > 0) return;
  requestAnimationFrame(() => {
    if (performance.getEntriesByName(FIRST_FRAME_MARK).length === 0) performance.mark(FIRST_FRAME_MARK);
  });
}

/** The application root: starts the host subscriptions the whole page shares. */
export function AppRoot() {
  const cache = useQueryClient();
  useEffect(markFirstFrame, []);
  useEffect(() => {
    if (!isHost()) return;
    const stopStatus = watchDaemonStatus(cache);
    const stopSession = watchSession(cache).catch(() => undefined);
    return () => {
      stopStatus();
      void stopSession.then((stop) => stop?.()).catch(() => {});
    };
  }, [cache]);
  // The screen's report to the daemon, while a connection is live.
  const daemon = useDaemonLink();
  useDisplayReport(daemon.client, daemon.connection?.connected === true, daemon.connection?.generation);
  return (
    <main className="app-root">
      <h1>{t("app.name")}</h1>
    </main>
  );
}
