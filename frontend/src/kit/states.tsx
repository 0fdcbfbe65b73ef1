// What a screen shows in place of its content: the empty state, the load-error panel
// and the loading skeleton of a list.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { t } from "../i18n/translate";
import { daemonDiagnostics } from "../shell/daemon_actions";
import { useDaemon } from "../shell/daemon_state";
import type { DaemonViewState } from "../shell/daemon_view";
import { loadErrorTexts, type LoadWhat } from "../shell/error_texts";
import { Button } from "./button";
import { AlertScene } from "./scenes";

export interface EmptyStateProps {
  kind?: "none" | "filtered";
  icon?: ReactNode;
  title: ReactNode;
  body?: ReactNode;
  onClearFilters?: () => void;
  /** Laid over a list: the larger illustration, 40 px below the list's top. */
  overList?: boolean;
  role?: "status" | "alert";
  children?: ReactNode;
}

export function EmptyState({ kind = "none", icon, title, body, onClearFilters, overList, role = "status", children }: EmptyStateProps) {
  return (
    <div role={role} className={`empty-state fade-in${overList ? " empty-state-over-list" : ""}`}>
      {icon && <div className="empty-state-art" aria-hidden="true">{icon}</div>}
      <p className="empty-state-title fw-medium">{title}</p>
      {body && <p className="empty-state-body muted">{body}</p>}
      {kind === "filtered" && onClearFilters && (
        <Button variant="secondary" onClick={onClearFilters}>{t("kit.empty.clear_filters")}</Button>
      )}
      {children}
    </div>
  );
}

export const DIAGNOSTICS_COPIED_MS = 2000;

// A failed daemon leaves the screen without a client, so its queries never run: with
// nothing loaded it reads as the daemon not running.
const daemonDown = (phase: DaemonViewState | undefined) => phase === "not_running" || phase === "error";

export interface LoadErrorPanelProps {
  /** What failed to load, as the title names it ("profiles"). */
  what?: LoadWhat;
  /** The title when there is no `what`. */
  title?: string;
  /** A text for the body in place of the error's. */
  reason?: string;
  error?: unknown;
  onRetry?: () => void;
  /** The daemon is not running or has failed; by default, as the daemon's state says. */
  offline?: boolean;
  /** The diagnostics text that "Copy diagnostics" copies; by default the daemon's. */
  diagnostics?: () => string | Promise<string>;
}

export function LoadErrorPanel({ what, title, reason, error, onRetry, offline, diagnostics }: LoadErrorPanelProps) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const daemon = useDaemon();
  diagnostics ??= daemon && (() => daemonDiagnostics(daemon.state));
  if (offline ?? daemonDown(daemon?.state.state)) return <EmptyState title={t("state.offline.title")} body={t("state.offline.body")} />;
  const copyDiagnostics = async () => {
    try {
      await navigator.clipboard.writeText(await (diagnostics?.() ?? ""));
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), DIAGNOSTICS_COPIED_MS);
  };
  const texts = loadErrorTexts(what, reason ? reason : error, title);
  return (
    <EmptyState role="alert" icon={<AlertScene />} title={texts.title} body={texts.body}>
      {onRetry && (
        <div className="empty-state-actions">
          <Button variant="primary" onClick={onRetry}>{t("error.retry")}</Button>
          <Button variant="link" onClick={copyDiagnostics}>
            {copied ? t("settings.about.diagnostics_copied") : t("daemon.action.copy_diagnostics")}
          </Button>
        </div>
      )}
    </EmptyState>
  );
}

export function ListSkeleton({ rows = 6 }: { rows?: number }) {
  return (
    <div className="list-skeleton" aria-busy="true">
      {Array.from({ length: rows }, (_, i) => <div key={i} className="skeleton" />)}
    </div>
  );
}

export type DaemonPhase = DaemonViewState;

export interface ListStateProps extends Omit<LoadErrorPanelProps, "offline"> {
  hasData: boolean;
  loading: boolean;
  /** By default, as the daemon's state says. */
  daemon?: DaemonPhase;
  skeletonRows?: number;
  children: ReactNode;
}

/** Which of a list's states shows. */
export function listState({ hasData, loading, error, daemon }: Pick<ListStateProps, "hasData" | "loading" | "error"> & { daemon: DaemonPhase }):
  "list" | "skeleton" | "offline" | "error" {
  if (hasData) return "list";
  if (loading || daemon === "connecting") return "skeleton";
  if (daemonDown(daemon)) return "offline";
  return error !== undefined && error !== null ? "error" : "list";
}

/** A list's content, or its skeleton, offline state or load error. */
export function ListState(props: ListStateProps) {
  const daemon = useDaemon()?.state.state ?? "connected";
  switch (listState({ ...props, daemon: props.daemon ?? daemon })) {
    case "skeleton": return <ListSkeleton rows={props.skeletonRows} />;
    case "offline": return <LoadErrorPanel offline />;
    case "error": return <LoadErrorPanel {...props} />;
    default: return <>{props.children}</>;
  }
}
