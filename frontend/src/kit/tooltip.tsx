// Tooltips: shown 500 ms after the pointer enters, at once while another tooltip has
// just closed, on keyboard focus only when focus is visible.

import {
  cloneElement, useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type ReactElement,
} from "react";
import { createPortal } from "react-dom";
import { commandShortcut } from "./commands";
import { positionLayer } from "./placement";

export const TOOLTIP_DELAY_MS = 500;
export const TOOLTIP_WARM_MS = 300;

let lastClosedAt = Number.NEGATIVE_INFINITY;

/** How long a tooltip waits before it shows. */
export const tooltipDelay = (now: number = Date.now()): number =>
  now - lastClosedAt < TOOLTIP_WARM_MS ? 0 : TOOLTIP_DELAY_MS;

export interface TooltipProps {
  text: string | undefined;
  /** Also links the text to its element as a hidden description. */
  description?: boolean;
  /** A command id whose shortcut shows beside the text. */
  commandId?: string;
  children: ReactElement;
}

type Handlers = Record<string, ((event: never) => void) | undefined>;

export function Tooltip({ text, description, commandId, children }: TooltipProps) {
  const [shown, setShown] = useState(false);
  const anchor = useRef<HTMLElement | null>(null);
  const tip = useRef<HTMLDivElement | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const focused = useRef(false);
  const id = useId();
  const shortcut = commandShortcut(commandId);

  const shownNow = useRef(false);
  shownNow.current = shown;
  const hide = useCallback(() => {
    clearTimeout(timer.current);
    // Noted at once: the next tooltip's pointer event may come before a render.
    if (shownNow.current) lastClosedAt = Date.now();
    shownNow.current = false;
    setShown(false);
  }, []);
  const showSoon = () => {
    clearTimeout(timer.current);
    const delay = tooltipDelay();
    if (delay === 0) setShown(true);
    else timer.current = setTimeout(() => setShown(true), delay);
  };
  useEffect(() => () => clearTimeout(timer.current), []);
  useEffect(() => {
    if (!shown) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") hide();
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [shown, hide]);
  useLayoutEffect(() => {
    if (!shown || !anchor.current || !tip.current) return;
    const place = positionLayer(tip.current, anchor.current, { side: "above", align: "center" });
    tip.current.classList.add(place.side === "above" ? "tip-in-up" : "tip-in-down");
  }, [shown]);

  if (!text) return children;
  const own = children.props as Handlers;
  const chain = (name: string, fn: (event: never) => void) => (event: never) => {
    own[name]?.(event);
    fn(event);
  };
  const trigger = cloneElement(children, {
    ref: (el: HTMLElement | null) => {
      anchor.current = el;
      const ownRef = (children as { ref?: React.Ref<HTMLElement> }).ref;
      if (typeof ownRef === "function") ownRef(el);
      else if (ownRef) (ownRef as React.MutableRefObject<HTMLElement | null>).current = el;
    },
    "aria-describedby": description ? id : (children.props as { "aria-describedby"?: string })["aria-describedby"],
    onPointerEnter: chain("onPointerEnter", showSoon),
    onPointerLeave: chain("onPointerLeave", () => {
      if (!focused.current) hide();
    }),
    onPointerDown: chain("onPointerDown", hide),
    onFocus: chain("onFocus", (event: React.FocusEvent<HTMLElement>) => {
      focused.current = true;
      if (event.currentTarget.matches(":focus-visible")) setShown(true);
    }),
    onBlur: chain("onBlur", () => {
      focused.current = false;
      hide();
    }),
  } as Record<string, unknown>);
  return (
    <>
      {trigger}
      {description && <span id={id} className="sr-only">{text}</span>}
      {shown &&
        createPortal(
          <div ref={tip} className="tooltip" role="tooltip" aria-hidden={description ? true : undefined}>
            <span>{text}</span>
            {shortcut && <kbd className="tooltip-shortcut">{shortcut}</kbd>}
          </div>,
          // Inside a modal dialog the tooltip must share its top layer.
          anchor.current?.closest("dialog") ?? document.body,
        )}
    </>
  );
}
