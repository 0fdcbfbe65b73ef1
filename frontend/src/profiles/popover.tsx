// A small floating panel of this screen (the note editor, the filters, the columns):
// placed beside its trigger, closed by Escape, by a press outside or by a scroll.

import { useLayoutEffect, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useCloseOnOutside } from "../kit/outside";
import { positionLayer } from "../kit/placement";

export interface PopoverProps {
  anchor: HTMLElement;
  label: string;
  width: number;
  onClose: () => void;
  className?: string;
  align?: "start" | "end";
  children: ReactNode;
}

export function Popover({ anchor, label, width, onClose, className, align = "start", children }: PopoverProps) {
  const layer = useRef<HTMLDivElement>(null);
  useCloseOnOutside(true, layer, anchor, onClose);
  useLayoutEffect(() => {
    const el = layer.current;
    if (!el) return;
    positionLayer(el, anchor, { align });
    const first = el.querySelector<HTMLElement>("textarea, input, button");
    (first ?? el).focus();
  }, [anchor, align]);
  return createPortal(
    <div
      ref={layer}
      role="dialog"
      aria-label={label}
      tabIndex={-1}
      className={`layer layer-in profiles-popover ${className ?? ""}`.trim()}
      style={{ width }}
      onKeyDown={(event) => {
        if (event.key !== "Escape") return;
        event.stopPropagation();
        event.preventDefault();
        onClose();
        anchor.focus();
      }}
    >
      {children}
    </div>,
    document.body,
  );
}
