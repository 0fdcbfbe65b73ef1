// Menus: a list of actions beside a trigger, placed to stay inside the window, driven
// by the keyboard with wrap-around and type-ahead.

import { useId, useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { runCommand } from "./commands";
import { noteDialogOpener } from "./dialog";
import { useCloseOnOutside } from "./outside";
import { positionLayer } from "./placement";
import { TypeAhead, isTypeAheadKey, typeAheadMatch } from "./type_ahead";

export const MENU_WIDTH = 240;

export interface MenuItem {
  /** Also the id of the registered command run when there is no handler. */
  id: string;
  label: string;
  onSelect?: () => void;
  disabled?: boolean;
  /** Why the entry does nothing now: disables it, shown as its title and description. */
  disabledReason?: string;
  danger?: boolean;
  icon?: ReactNode;
  separatorBefore?: boolean;
}

export interface MenuProps {
  open: boolean;
  anchor: HTMLElement | null;
  items: readonly MenuItem[];
  onClose: () => void;
  label?: string;
  width?: number;
  side?: "below" | "above";
  align?: "start" | "end";
  /** Opened from the keyboard: the first item takes focus, else the menu itself. */
  fromKeyboard?: boolean;
}

export function Menu({ open, anchor, items, onClose, label, width = MENU_WIDTH, side = "below", align = "start", fromKeyboard }: MenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const typeAhead = useRef(new TypeAhead());
  const menuId = useId();
  useCloseOnOutside(open, ref, anchor, onClose);

  useLayoutEffect(() => {
    const menu = ref.current;
    if (!open || !menu || !anchor) return;
    const place = positionLayer(menu, anchor, { side, align });
    menu.classList.add(place.side === "above" ? "layer-in-up" : "layer-in");
    const first = menu.querySelector<HTMLElement>("[role=menuitem]");
    // Inside a dialog, focus that scrolled it would close the menu at once.
    (fromKeyboard && first ? first : menu).focus({ preventScroll: true });
  }, [open, anchor, side, align, fromKeyboard]);

  if (!open) return null;
  const buttons = () => [...(ref.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
  const close = (refocus: boolean) => {
    onClose();
    if (refocus) anchor?.focus();
  };
  const choose = (item: MenuItem) => {
    if (item.disabled || item.disabledReason !== undefined) return;
    if (anchor) noteDialogOpener(anchor);
    close(true);
    if (item.onSelect) item.onSelect();
    else runCommand(item.id);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const all = buttons();
    const at = all.indexOf(document.activeElement as HTMLElement);
    const focus = (i: number) => all[(i + all.length) % all.length]?.focus();
    switch (event.key) {
      case "ArrowDown": focus(at + 1); break;
      case "ArrowUp": focus(at < 0 ? -1 : at - 1); break;
      case "Home": focus(0); break;
      case "End": focus(-1); break;
      case "Escape": close(true); break;
      case "Tab": close(false); return;
      default: {
        if (!isTypeAheadKey(event)) return;
        const match = typeAheadMatch(items.map((i) => i.label), at, typeAhead.current.type(event.key));
        if (match >= 0) focus(match);
      }
    }
    event.preventDefault();
    event.stopPropagation();
  };
  return createPortal(
    <div
      ref={ref}
      role="menu"
      aria-label={label}
      tabIndex={-1}
      className="layer menu"
      style={{ width }}
      onKeyDown={onKeyDown}
    >
      {items.map((item, index) => (
        <div key={item.id} role="none">
          {item.separatorBefore && <hr className="menu-separator" />}
          <button
            type="button"
            role="menuitem"
            tabIndex={-1}
            className={`menu-item${item.danger ? " menu-item-danger" : ""}`}
            aria-disabled={item.disabled || item.disabledReason !== undefined || undefined}
            aria-describedby={item.disabledReason !== undefined ? `${menuId}-${index}` : undefined}
            title={item.disabledReason}
            onClick={() => choose(item)}
          >
            {item.icon}
            <span className="truncate">{item.label}</span>
            {item.disabledReason !== undefined && <span id={`${menuId}-${index}`} hidden>{item.disabledReason}</span>}
          </button>
        </div>
      ))}
    </div>,
    anchor?.closest("dialog") ?? document.body,
  );
}
