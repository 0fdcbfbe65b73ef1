import { useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { isHost } from "./host_bridge";
import { watchDaemonStatus, watchSession } from "./host_records";

/** The application root: starts the host subscriptions the whole page shares. */
export function AppRoot() {
  const cache = useQueryClient();
  useEffect(() => {
    if (!isHost()) return;
    const stopStatus = watchDaemonStatus(cache);
    const stopSession = watchSession(cache).catch(() => undefined);
    return () => {
      stopStatus();
      void stopSession.then((stop) => stop?.()).catch(() => {});
    };
  }, [cache]);
  return (
    <main className="app-root">
      <h1>Vorn</h1>
    </main>
  );
}
