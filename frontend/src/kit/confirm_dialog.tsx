// The confirm dialog: a question, what it affects and one action, with the busy,
// blocked and failed states every destructive action shares.

import type { ReactNode } from "react";
import { t } from "../i18n/translate";
import { Button, type ButtonVariant } from "./button";
import { Dialog } from "./dialog";
import { KitIcon } from "./icons";

export const CONFIRM_WIDTH = 440;
export const CONFIRM_ITEMS_SHOWN = 8;

export interface ConfirmDialogProps {
  open: boolean;
  title: ReactNode;
  body?: ReactNode;
  actionLabel: string;
  busy?: boolean;
  /** Why the action cannot run now: the action is disabled and the reason shown. */
  blockedReason?: string;
  busyLabel?: string;
  variant?: ButtonVariant;
  error?: ReactNode;
  /** The names of the items the action affects. */
  items?: readonly string[];
  onCancel: () => void;
  /** Stops the running action: Cancel runs it while busy. */
  onStop?: () => void;
  onConfirm: () => void;
  returnFocusTo?: HTMLElement | null;
}

export function ItemList({ items }: { items: readonly string[] }) {
  if (items.length < 2) return null;
  const rest = items.length - CONFIRM_ITEMS_SHOWN;
  return (
    <div className="confirm-items">
      <ul aria-label={t("confirm.items_label", { count: items.length })}>
        {items.slice(0, CONFIRM_ITEMS_SHOWN).map((name, i) => <li key={i} className="truncate">{name}</li>)}
      </ul>
      {rest > 0 && <p className="muted">{t("confirm.items_more", { count: rest })}</p>}
    </div>
  );
}

export function ConfirmDialog(props: ConfirmDialogProps) {
  const { open, title, body, actionLabel, busy = false, blockedReason, error, items = [], onCancel, onStop, onConfirm } = props;
  const close = () => {
    if (!busy) onCancel();
  };
  const footer = (
    <>
      <Button
        data-autofocus
        variant="secondary"
        disabled={busy && !onStop}
        onClick={busy ? onStop : onCancel}
      >
        {t("dialog.cancel")}
      </Button>
      <Button
        variant={props.variant ?? "danger"}
        busy={busy}
        busyLabel={props.busyLabel ?? t("dialog.working")}
        disabledReason={blockedReason}
        onClick={onConfirm}
      >
        {actionLabel}
      </Button>
    </>
  );
  return (
    <Dialog
      open={open}
      onClose={close}
      title={title}
      role="alertdialog"
      width={CONFIRM_WIDTH}
      returnFocusTo={props.returnFocusTo}
      footer={footer}
      notice={blockedReason ? (
        <div className="banner banner-warn confirm-blocked"><span className="banner-icon"><KitIcon name="warn" /></span>{blockedReason}</div>
      ) : undefined}
    >
      {body && <div className="confirm-body">{body}</div>}
      <ItemList items={items} />
      {error && <p className="confirm-error err-ink" role="alert">{error}</p>}
    </Dialog>
  );
}
