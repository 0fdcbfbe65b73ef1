// The page's notifications: the provider every screen toasts through, its region in
// the window's corner and the live regions that read each toast out.

import {
  createContext, useCallback, useContext, useEffect, useMemo, useRef, useSyncExternalStore,
  type KeyboardEvent, type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { useCatalogVersion } from "../i18n/boundary";
import { t } from "../i18n/translate";
import { errorRing, routeOf } from "../shell/error_ring";
import { KitIcon } from "./icons";
import { prefersReducedMotion } from "./motion";
import { ToastQueue, type Toast, type ToastAction, type ToastKind } from "./toast_queue";
import "./kit.css";

export type { Toast, ToastAction, ToastKind } from "./toast_queue";

export interface ToastOptions {
  action?: ToastAction;
}

export type ToastFunction = (message: string, kind?: ToastKind, options?: ToastOptions) => number;

/** What an error toast tells the error reports before it is shown. */
export interface ErrorToastReport {
  message: string;
  route: string | undefined;
  code: string | undefined;
}

let errorToastReport: ((report: ErrorToastReport) => void) | undefined;

/** Names the function every error toast passes through first. */
export function setErrorToastReport(report: ((report: ErrorToastReport) => void) | undefined): void {
  errorToastReport = report;
}

/** An undo action for a toast. */
export const undoAction = (onClick: () => void): ToastAction => ({ label: t("kit.toast.undo"), onClick });

export const toastAnnouncement = (toast: Pick<Toast, "message" | "action">): string =>
  toast.action ? `${toast.message} ${t("kit.toast.action_available", { label: toast.action.label })}` : toast.message;

interface ToastCenterValue {
  toast: ToastFunction;
  dismiss: (id: number) => void;
  /** The focus operation of "Go to notifications": false when nothing is shown. */
  focusNotifications: () => boolean;
  hasToasts: boolean;
}

const ToastContext = createContext<ToastCenterValue | undefined>(undefined);

export function useToastCenter(): ToastCenterValue {
  const value = useContext(ToastContext);
  if (!value) throw new Error("useToastCenter needs a ToastCenter above it");
  return value;
}

export const useToast = (): ToastFunction => useToastCenter().toast;

// The region sits in the top layer (a manual popover), drawn above open modal
// dialogs. A modal dialog makes everything outside it inert, so while one is open the
// region lives inside the topmost one, where its buttons stay reachable; the top
// layer places it against the window all the same. Otherwise it is drawn in place.
const openModals: HTMLDialogElement[] = [];
const modalListeners = new Set<() => void>();

/** The dialog base reports each modal dialog it opens and closes. */
export function noteModal(dialog: HTMLDialogElement, open: boolean): void {
  const at = openModals.indexOf(dialog);
  if (at >= 0) openModals.splice(at, 1);
  if (open) openModals.push(dialog);
  for (const listener of modalListeners) listener();
}

const topModal = () => openModals[openModals.length - 1] ?? null;

function useTopModal(): HTMLDialogElement | null {
  return useSyncExternalStore(
    (listener) => {
      modalListeners.add(listener);
      return () => modalListeners.delete(listener);
    },
    topModal,
  );
}

function showInTopLayer(el: HTMLElement | null) {
  const popover = el as (HTMLElement & { showPopover?: () => void }) | null;
  if (popover?.showPopover && popover.isConnected && !popover.matches(":popover-open")) popover.showPopover();
}

// React 18 passes the attribute through but its types do not name it yet.
const MANUAL_POPOVER = { popover: "manual" } as Record<string, string>;

const firstButton = (el: Element | null | undefined) => el?.querySelector<HTMLElement>("button") ?? null;

const isNowhere = (el: Element | null) => el === null || el === document.body;

export function ToastCenter({ children }: { children: ReactNode }) {
  const queue = useMemo(
    () => new ToastQueue({ reducedMotion: prefersReducedMotion, announcement: toastAnnouncement }),
    [],
  );
  useEffect(() => () => queue.stop(), [queue]);
  const snapshot = useSyncExternalStore(queue.subscribe, queue.getSnapshot);
  const regionRef = useRef<HTMLElement | null>(null);
  const beforeRegion = useRef<HTMLElement | null>(null);
  const commandOrigin = useRef<HTMLElement | null>(null);

  const toast = useCallback<ToastFunction>(
    (message, kind = "info", options = {}) => {
      if (kind === "error") {
        errorToastReport?.({ message, route: routeOf(location.hash), code: errorRing.recentCode() });
      }
      return queue.show(message, kind, options.action);
    },
    [queue],
  );
  const dismiss = useCallback((id: number) => queue.dismiss(id), [queue]);
  const focusNotifications = useCallback(() => {
    const items = regionRef.current?.querySelectorAll(".toast:not(.toast-out)");
    const target = firstButton(items?.[items.length - 1]);
    if (!target) return false;
    const active = document.activeElement as HTMLElement | null;
    if (active && !regionRef.current?.contains(active)) commandOrigin.current = active;
    target.focus();
    return true;
  }, []);

  const shown = snapshot.toasts.filter((item) => !item.leaving).length;
  useEffect(() => {
    if (shown > 0 || !commandOrigin.current) return;
    const origin = commandOrigin.current;
    commandOrigin.current = null;
    if (isNowhere(document.activeElement) && origin.isConnected) origin.focus();
  }, [shown]);

  const value = useMemo(
    () => ({ toast, dismiss, focusNotifications, hasToasts: shown > 0 }),
    [toast, dismiss, focusNotifications, shown],
  );
  const modal = useTopModal();
  const region = <ToastRegion queue={queue} toasts={snapshot.toasts} regionRef={regionRef} beforeRegion={beforeRegion} />;
  return (
    <ToastContext.Provider value={value}>
      {children}
      {modal ? createPortal(region, modal) : region}
      <Announcer polite={snapshot.polite} assertive={snapshot.assertive} />
    </ToastContext.Provider>
  );
}

interface RegionProps {
  queue: ToastQueue;
  toasts: readonly Toast[];
  regionRef: React.MutableRefObject<HTMLElement | null>;
  beforeRegion: React.MutableRefObject<HTMLElement | null>;
}

function ToastRegion({ queue, toasts, regionRef, beforeRegion }: RegionProps) {
  useCatalogVersion();
  const attach = useCallback(
    (el: HTMLElement | null) => {
      regionRef.current = el;
      showInTopLayer(el);
      // A region moved into or out of a dialog gets no leave events: start unpaused.
      if (!el) {
        queue.setHovered(false);
        queue.setFocused(false);
      }
    },
    [regionRef, queue],
  );
  const onKeyDown = (event: KeyboardEvent<HTMLElement>, id: number) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    const items = [...(regionRef.current?.querySelectorAll<HTMLElement>(".toast:not(.toast-out)") ?? [])];
    const at = items.findIndex((el) => el.dataset.toastId === String(id));
    const next = firstButton(items[at - 1]) ?? firstButton(items[at + 1]) ?? beforeRegion.current;
    queue.dismiss(id);
    next?.focus();
  };
  return (
    <section
      ref={attach}
      className="toast-region"
      aria-label={t("toast.region")}
      {...MANUAL_POPOVER}
      onPointerEnter={() => queue.setHovered(true)}
      onPointerLeave={() => queue.setHovered(false)}
      onFocus={(event) => {
        const from = event.relatedTarget as HTMLElement | null;
        if (!event.currentTarget.contains(from)) beforeRegion.current = from;
        queue.setFocused(true);
      }}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) queue.setFocused(false);
      }}
    >
      {toasts.map((item) => (
        <div
          key={item.id}
          data-toast-id={item.id}
          className={`toast toast-${item.kind}${item.leaving ? " toast-out" : ""}`}
          onKeyDown={(event) => onKeyDown(event, item.id)}
        >
          <span className="toast-icon"><KitIcon name={item.kind} /></span>
          <p className="toast-message">{item.message}</p>
          {item.action && (
            <button
              type="button"
              className="btn btn-link toast-action"
              onClick={() => {
                item.action?.onClick();
                queue.dismiss(item.id);
              }}
            >
              {item.action.label}
            </button>
          )}
          <button
            type="button"
            className="btn btn-ghost btn-icon toast-dismiss"
            aria-label={t("toast.dismiss_label", { message: item.message })}
            onClick={() => queue.dismiss(item.id)}
          >
            <KitIcon name="close" />
          </button>
        </div>
      ))}
    </section>
  );
}

function Announcer({ polite, assertive }: Pick<ReturnType<ToastQueue["getSnapshot"]>, "polite" | "assertive">) {
  return (
    <>
      <div className="sr-only" role="status" aria-live="polite" data-announcer="polite">
        {polite.map((a) => <p key={a.id}>{a.text}</p>)}
      </div>
      <div className="sr-only" role="alert" aria-live="assertive" data-announcer="assertive">
        {assertive.map((a) => <p key={a.id}>{a.text}</p>)}
      </div>
    </>
  );
}
