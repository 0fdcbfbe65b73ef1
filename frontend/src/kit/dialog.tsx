// The modal dialog every dialog is built on: shown in the top layer, with the focus
// rules (remembered opener, initial focus, focus returned on close), Escape and the
// backdrop calling the close handler, and widths snapped to the kit's four sizes.

import { useEffect, useId, useLayoutEffect, useRef, type CSSProperties, type ReactNode } from "react";
import { t } from "../i18n/translate";
import { KitIcon } from "./icons";
import { noteModal } from "./toast_center";

export const DIALOG_WIDTHS = [440, 560, 720, 960] as const;
const DRAWER_WIDTH = 560;

/** The nearest of the kit's widths; a tie goes to the larger. */
export function snapDialogWidth(requested: number): number {
  let best: number = DIALOG_WIDTHS[0];
  for (const width of DIALOG_WIDTHS) {
    if (Math.abs(width - requested) <= Math.abs(best - requested)) best = width;
  }
  return best;
}

const OPENER_MS = 1000;
let lastOpener: { el: HTMLElement; at: number } | undefined;

/** Marks the element that is about to open a dialog and will lose focus first (a menu
 *  item): a dialog opened within the next second returns focus to it. */
export function noteDialogOpener(el: HTMLElement): void {
  lastOpener = { el, at: Date.now() };
}

function openerOf(dialog: HTMLDialogElement): HTMLElement | null {
  const active = document.activeElement as HTMLElement | null;
  if (active && active !== document.body && !dialog.contains(active)) return active;
  if (lastOpener && Date.now() - lastOpener.at <= OPENER_MS) return lastOpener.el;
  return null;
}

const FIELDS = "input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled])";

function initialFocus(dialog: HTMLDialogElement): HTMLElement {
  return (
    dialog.querySelector<HTMLElement>("[data-autofocus]") ??
    dialog.querySelector<HTMLElement>(`.dialog-body :is(${FIELDS})`) ??
    dialog.querySelector<HTMLElement>(".dialog-footer button:not([disabled])") ??
    dialog.querySelector<HTMLElement>(".dialog-body")!
  );
}

/** Opens the closed dialogs around `dialog`, outermost first. */
function openEnclosing(dialog: HTMLDialogElement) {
  const outer: HTMLDialogElement[] = [];
  for (let el = dialog.parentElement?.closest("dialog"); el; el = el.parentElement?.closest("dialog")) {
    outer.unshift(el);
  }
  for (const el of outer) if (!el.open) el.showModal();
}

export interface DialogProps {
  open: boolean;
  /** Escape, the backdrop and the close button call it. */
  onClose: () => void;
  title: ReactNode;
  children: ReactNode;
  footer?: ReactNode;
  /** The requested width in pixels, snapped to the kit's sizes (default 560). */
  width?: number;
  role?: "dialog" | "alertdialog";
  /** A drawer fills the window's height at the inline end. */
  drawer?: boolean;
  /** Where focus goes on closing, in place of the remembered element. */
  returnFocusTo?: HTMLElement | null;
  className?: string;
  /** Content above the body (a warning). */
  notice?: ReactNode;
}

export function Dialog(props: DialogProps) {
  const { open, onClose, title, children, footer, width = 560, role = "dialog", drawer, className, notice } = props;
  const ref = useRef<HTMLDialogElement>(null);
  const remembered = useRef<HTMLElement | null>(null);
  const returnTo = useRef(props.returnFocusTo);
  returnTo.current = props.returnFocusTo;
  const close = useRef(onClose);
  close.current = onClose;
  const titleId = useId();

  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog || !open) return;
    remembered.current = openerOf(dialog);
    openEnclosing(dialog);
    if (!dialog.open) dialog.showModal();
    noteModal(dialog, true);
    initialFocus(dialog).focus();
    return () => {
      if (dialog.open) dialog.close();
      noteModal(dialog, false);
      const active = document.activeElement;
      const target = returnTo.current ?? remembered.current;
      const lost = active === null || active === document.body || dialog.contains(active);
      if (lost && target?.isConnected) target.focus();
    };
  }, [open]);

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const onCancel = (event: Event) => {
      event.preventDefault();
      close.current();
    };
    dialog.addEventListener("cancel", onCancel);
    return () => dialog.removeEventListener("cancel", onCancel);
  }, []);

  const snapped = snapDialogWidth(width);
  return (
    <dialog
      ref={ref}
      role={role === "alertdialog" ? "alertdialog" : undefined}
      aria-modal="true"
      aria-labelledby={titleId}
      className={`dialog${drawer ? " drawer" : ""} ${className ?? ""}`.trim()}
      style={{ "--dialog-w": `${drawer ? DRAWER_WIDTH : snapped}px` } as CSSProperties}
      data-width={snapped}
      // A press on the dialog element itself is a press on its backdrop: its content
      // fills the whole box.
      onClick={(event) => {
        if (event.target === event.currentTarget) close.current();
      }}
      // Escape is handled here: refusing the browser's own close request on its
      // "cancel" event is not always allowed.
      onKeyDown={(event) => {
        if (event.key !== "Escape") return;
        event.preventDefault();
        event.stopPropagation();
        close.current();
      }}
    >
      {open && (
        <>
          <header className="dialog-header">
            <h2 id={titleId} className="dialog-title">{title}</h2>
            <button type="button" className="btn btn-ghost btn-icon dialog-close" aria-label={t("dialog.close")} onClick={() => close.current()}>
              <KitIcon name="close" />
            </button>
          </header>
          {notice}
          <div className="dialog-body" tabIndex={-1}>{children}</div>
          {footer && <footer className="dialog-footer">{footer}</footer>}
        </>
      )}
    </dialog>
  );
}
