// The status area at the foot of the sidebar: one row at a time, the daemon's first
// and then the rows other areas hand in, in their order.

import type { ReactNode } from "react";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { Spinner } from "../kit/icons";
import { Tooltip } from "../kit/tooltip";
import type { DaemonState } from "./daemon_state";
import "./daemon_status.css";

export type SystemAreaDaemon = Pick<DaemonState, "state" | "slow" | "restart" | "restarting">;

export interface SystemRowProps {
  tone: "busy" | "error";
  text: string;
  tooltip: string;
  action?: ReactNode;
  /** Drawn under the text (a progress bar). */
  below?: ReactNode;
}

/** One row of the area: its tone, its text with a tooltip, and an optional action. */
export function SystemRow({ tone, text, tooltip, action, below }: SystemRowProps) {
  return (
    <div className={`system-row system-row-${tone}`}>
      <Tooltip text={tooltip} description>
        <span className="system-row-text" tabIndex={0}>
          {tone === "busy" ? <Spinner size={12} /> : <span className="dot dot-err" aria-hidden="true" />}
          <span>{text}</span>
        </span>
      </Tooltip>
      {action}
      {below}
    </div>
  );
}

export function DaemonRow({ daemon }: { daemon: SystemAreaDaemon }) {
  const { state } = daemon.state;
  if (state === "connected") return null;
  if (state === "connecting") {
    const text = daemon.slow ? t("boot.slow") : t("system.daemon.reconnecting");
    return <SystemRow tone="busy" text={text} tooltip={t("daemon.title.connecting")} />;
  }
  return (
    <SystemRow
      tone="error"
      text={t("system.daemon.offline")}
      tooltip={t("daemon.strip.offline_detail")}
      action={
        <Button variant="link" busy={daemon.restarting} busyLabel={t("daemon.action.restarting")} onClick={daemon.restart}>
          {t("system.daemon.restart")}
        </Button>
      }
    />
  );
}

/** `rows` are the later rows, each null while it does not apply. */
export function SystemArea({ daemon, rows = [] }: { daemon: SystemAreaDaemon; rows?: ReactNode[] }) {
  const first = daemon.state.state !== "connected" ? <DaemonRow daemon={daemon} /> : rows.find((row) => row != null && row !== false);
  return <div className="system-area">{first ?? null}</div>;
}
