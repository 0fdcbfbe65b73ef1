// The bar over a list with a selection: the count, Clear, the plain actions that fit
// the bar's width, the danger actions after a separator, and the rest under More.

import { useLayoutEffect, useRef, useState } from "react";
import { t } from "../i18n/translate";
import { Button } from "./button";
import { KitIcon } from "./icons";
import { Menu, type MenuItem } from "./menu";

export const BAR_GAP = 4;

export interface SelectionAction extends MenuItem {
  onSelect: () => void;
  /** Always under "More", however much room the bar has. */
  more?: boolean;
}

/** How many of the plain actions fit in `available` pixels beside the rest of the bar;
 *  when not all fit, or when "More" shows anyway, room for it is kept. */
export function fittingActions(widths: readonly number[], available: number, moreWidth: number, moreShown = false): number {
  const total = widths.reduce((sum, w) => sum + w + BAR_GAP, 0);
  if (!moreShown && total <= available) return widths.length;
  let used = moreWidth + BAR_GAP;
  let n = 0;
  while (n < widths.length && used + widths[n] + BAR_GAP <= available) {
    used += widths[n] + BAR_GAP;
    n += 1;
  }
  return n;
}

export interface SelectionBarProps {
  count: number;
  /** The bar's name for assistive technology; the count when absent. */
  label?: string;
  onClear: () => void;
  actions: readonly SelectionAction[];
}

export function SelectionBar({ count, label, onClear, actions }: SelectionBarProps) {
  const inline = actions.filter((a) => !a.danger && !a.more);
  const moreOnly = actions.some((a) => a.more);
  const danger = actions.filter((a) => a.danger);
  const bar = useRef<HTMLDivElement>(null);
  const measure = useRef<HTMLDivElement>(null);
  const moreButton = useRef<HTMLButtonElement>(null);
  const [shown, setShown] = useState(inline.length);
  const [moreOpen, setMoreOpen] = useState(false);

  useLayoutEffect(() => {
    const el = bar.current;
    if (!el) return;
    const fit = () => {
      const widths = [...(measure.current?.children ?? [])].map((c) => (c as HTMLElement).offsetWidth);
      const fixed = [...el.querySelectorAll<HTMLElement>("[data-fixed]")].reduce((s, c) => s + c.offsetWidth + BAR_GAP, 0);
      const moreWidth = widths.pop() ?? 0;
      setShown(fittingActions(widths, el.clientWidth - fixed, moreWidth, moreOnly));
    };
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(el);
    return () => observer.disconnect();
  }, [inline.length, danger.length, moreOnly]);

  // In the actions' own order: those that did not fit, and those that never show inline.
  const overflow = actions.filter((a) => !a.danger && (a.more || inline.indexOf(a) >= shown));
  return (
    <div ref={bar} className="selection-bar pane-in" role="toolbar" aria-label={label ?? t("kit.selected", { count })}>
      <span data-fixed className="selection-count tnum">{t("kit.selected", { count })}</span>
      <Button data-fixed variant="ghost" onClick={onClear}>{t("kit.selection.clear")}</Button>
      {inline.slice(0, shown).map((a) => (
        <Button key={a.id} variant="ghost" disabled={a.disabled} disabledReason={a.disabledReason} onClick={a.onSelect}>{a.label}</Button>
      ))}
      {overflow.length > 0 && (
        <Button ref={moreButton} variant="ghost" aria-haspopup="menu" aria-expanded={moreOpen} onClick={() => setMoreOpen(true)}>
          {t("kit.selection.more")}
        </Button>
      )}
      {danger.length > 0 && <span data-fixed className="selection-separator" role="separator" />}
      {danger.map((a) => (
        <Button key={a.id} data-fixed variant="danger" disabled={a.disabled} disabledReason={a.disabledReason} onClick={a.onSelect}>
          {a.label}
        </Button>
      ))}
      <div ref={measure} className="selection-measure" aria-hidden="true">
        {inline.map((a) => <span key={a.id} className="btn btn-ghost"><span>{a.label}</span></span>)}
        <span className="btn btn-ghost"><span>{t("kit.selection.more")}</span><KitIcon name="more" /></span>
      </div>
      <Menu open={moreOpen} anchor={moreButton.current} items={overflow} onClose={() => setMoreOpen(false)} />
    </div>
  );
}
