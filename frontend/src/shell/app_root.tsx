import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { t } from "../i18n/translate";
import { useToastCenter } from "../kit/toast_center";
import { useCommand } from "./command_registry";
import { isHost } from "./host_bridge";
import { useDaemonLink } from "./daemon_state";
import { useDisplayReport } from "./display_report";
import { sessionQuery, watchDaemonStatus, watchSession, type SessionStatus } from "./host_records";
import { ProductShell, ReducedLayout } from "./layout";
import { navigate, useRoute } from "./routes";
import { SHORTCUTS } from "./shortcuts";
import { followWindowTheme } from "./window_chrome";

/** The first frame drawn after the application's first commit, as a performance
 *  mark: the page's start-up figure. */
export const FIRST_FRAME_MARK = "vorn:first-frame";

function markFirstFrame() {
  if (performance.getEntriesByName(FIRST_FRAME_MARK).length > 0) return;
  requestAnimationFrame(() => {
    if (performance.getEntriesByName(FIRST_FRAME_MARK).length === 0) performance.mark(FIRST_FRAME_MARK);
  });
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
  useEffect(followWindowTheme, []);
  // The screen's report to the daemon, while a connection is live.
  const daemon = useDaemonLink();
  useDisplayReport(daemon.client, daemon.connection?.connected === true, daemon.connection?.generation);

  const account = useQuery(sessionQuery);
  const route = useRoute();
  const gate = signInRequired(account.data);
  useRootCommands(gate);

  if (account.isPending) return <ReducedLayout>{null}</ReducedLayout>;
  return <ProductShell key={identityOf(account.data)} route={route} />;
}
