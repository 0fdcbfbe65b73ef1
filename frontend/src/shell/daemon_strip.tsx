// The strip above the content while the daemon is not running or has failed: what
// happened and the right way out.

import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { KitIcon } from "../kit/icons";
import { useToast } from "../kit/toast_center";
import { reinstall, useCopyDiagnostics } from "./daemon_actions";
import type { DaemonState } from "./daemon_state";
import { stripContent, type DaemonAction } from "./daemon_view";
import "./daemon_status.css";

export type DaemonStripProps = Pick<DaemonState, "state" | "reportCode" | "restart" | "restarting" | "restartError">;

export function DaemonStrip({ daemon }: { daemon: DaemonStripProps }) {
  const toast = useToast();
  const diagnostics = useCopyDiagnostics(toast, daemon.state);
  const content = stripContent(daemon.state, daemon.reportCode);
  if (!content) return null;

  const action = (kind: DaemonAction, first: boolean) => {
    const variant = first ? "primary" : "link";
    switch (kind) {
      case "restart":
        return (
          <Button key={kind} variant={variant} busy={daemon.restarting} busyLabel={t("daemon.action.restarting")} onClick={daemon.restart}>
            {t("system.daemon.restart")}
          </Button>
        );
      case "reinstall":
        return (
          <Button key={kind} variant={variant} external onClick={() => void reinstall(toast)}>
            {t("daemon.action.reinstall")}
          </Button>
        );
      case "diagnostics":
        return (
          <Button key={kind} variant={variant} busy={diagnostics.copying} onClick={() => void diagnostics.copy()}>
            {t("daemon.action.copy_diagnostics")}
          </Button>
        );
    }
  };

  return (
    <div className="banner banner-error daemon-strip" role="alert">
      <span className="banner-icon"><KitIcon name="error" /></span>
      <div className="daemon-strip-text">
        <p className="daemon-strip-title fw-medium">{t(content.titleKey)}</p>
        <p className="daemon-strip-body muted">{t(content.bodyKey, content.bodyValues)}</p>
        {daemon.restartError && <p className="daemon-strip-error">{daemon.restartError}</p>}
      </div>
      <div className="daemon-strip-actions">{content.actions.map((kind, i) => action(kind, i === 0))}</div>
    </div>
  );
}
