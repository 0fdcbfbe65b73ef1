import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { useInstallWork } from "../engines/install";
import { t } from "../i18n/translate";
import { useToastCenter } from "../kit/toast_center";
import { useCommand } from "./command_registry";
import { DaemonContext, useDaemonState, type DaemonState } from "./daemon_state";
import { DaemonStrip } from "./daemon_strip";
import { useDisplayReport } from "./display_report";
import { isHost } from "./host_bridge";
import { sessionQuery, watchSession, type SessionStatus } from "./host_records";
import { useInventoryRoot } from "./inventory_root";
import { ProductShell, ReducedLayout } from "./layout";
import { navigate, useRoute } from "./routes";
import { SHORTCUTS } from "./shortcuts";
import { StartupScreen } from "./startup_screen";
import { SystemArea } from "./system_area";

/** What the start-up screen waits for, if it shows: the account state until it has
 *  loaded, the daemon until its first connection in this page's life. */
export function startupWait(accountLoaded: boolean, daemon: Pick<DaemonState, "state" | "everConnected">): "account" | "daemon" | undefined {
  if (daemon.state.state === "connecting" && !daemon.everConnected) return "daemon";
  return accountLoaded ? undefined : "account";
}

/** Who is signed in: the shell is rebuilt from scratch when any of these changes. */
export function identityOf(account: SessionStatus | null | undefined): string {
  const record = (account ?? {}) as SessionStatus & { workspace?: { id?: unknown } | null; sign_pub?: unknown };
  return JSON.stringify([record.email ?? null, record.workspace?.id ?? null, record.device_id ?? null, record.sign_pub ?? null]);
}

// The account gate of the sign-in screen joins here; until then it never asks.
const signInRequired = (_account: SessionStatus | null | undefined): boolean => false;

const searchField = () => document.querySelector<HTMLInputElement>('#main input[type="search"]');

function useRootCommands(gate: boolean) {
  const { focusNotifications, hasToasts } = useToastCenter();
  useCommand({
    id: "app.settings",
    label: t("nav.settings"),
    shortcut: SHORTCUTS.settings,
    inInputs: true,
    when: () => !gate,
    run: () => navigate("settings"),
  });
  useCommand({
    id: "app.search",
    label: t("nav.search"),
    shortcut: SHORTCUTS.search,
    when: () => searchField() !== null,
    run: () => {
      const field = searchField();
      field?.focus();
      field?.select();
    },
  });
  useCommand({
    id: "app.notifications",
    label: t("kit.toast.focus"),
    shortcut: SHORTCUTS.notifications,
    inInputs: true,
    inModal: true,
    enabled: hasToasts,
    run: () => void focusNotifications(),
  });
}

/** The application root: the host subscriptions and work the whole page shares, and
 *  what fills the window, in order of precedence: the start-up screen, the sign-in
 *  gate, the product shell. */
export function AppRoot() {
  const cache = useQueryClient();
  useEffect(() => {
    if (!isHost()) return;
    const stopSession = watchSession(cache).catch(() => undefined);
    return () => void stopSession.then((stop) => stop?.()).catch(() => {});
  }, [cache]);
  const account = useQuery(sessionQuery);
  const daemon = useDaemonState();
  // The screen's report to the daemon, while a connection is live.
  useDisplayReport(daemon.client, daemon.connection?.connected === true, daemon.connection?.generation);
  // The lists' inventory, its revision poll and the daemon's events, for the page's lifetime.
  const { toast } = useToastCenter();
  useInventoryRoot(account.data, daemon, toast);
  // The browser install: its tracker, job poll and toasts, the first-run banner and the sidebar's row.
  const install = useInstallWork(daemon, account.data, toast);

  const route = useRoute();
  const gate = signInRequired(account.data);
  useRootCommands(gate);

  const waiting = startupWait(!account.isPending, daemon);
  return (
    <DaemonContext.Provider value={daemon}>
      {waiting ? (
        <ReducedLayout>
          <StartupScreen awaiting={waiting} slow={daemon.slow} />
        </ReducedLayout>
      ) : (
        <ProductShell
          key={identityOf(account.data)}
          route={route}
          strip={<DaemonStrip daemon={daemon} />}
          banner={install.banner}
          systemArea={<SystemArea daemon={daemon} rows={[install.row]} />}
        />
      )}
    </DaemonContext.Provider>
  );
}
