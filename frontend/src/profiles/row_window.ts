// The windowed rows of a long table: above 200 rows only the rows in view and a
// margin around them are drawn, between spacer rows, following the scroll once per
// frame.

import { useEffect, useLayoutEffect, useRef, useState, type UIEvent } from "react";

export const WINDOW_ABOVE = 200;
export const MARGIN_ABOVE = 8;
export const MARGIN_BELOW = 16;

/** The rows in view and the spacers around them, for lists above 200 rows. */
export function rowWindow(count: number, scrollTop: number, viewport: number, rowHeight: number): { from: number; to: number } {
  if (count <= WINDOW_ABOVE) return { from: 0, to: count };
  const first = Math.floor(scrollTop / rowHeight);
  const visible = Math.ceil(viewport / rowHeight) + 1;
  return { from: Math.max(0, first - MARGIN_ABOVE), to: Math.min(count, first + visible + MARGIN_BELOW) };
}

export function remPx(): number {
  return parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
}

/** The scrolling area of `count` rows: its element, its scroll handler, the window
 *  to draw, and `reveal`, which scrolls a row into view and focuses it. */
export function useRowWindow(count: number) {
  const scroller = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState({ top: 0, height: 800 });
  const [rowHeight, setRowHeight] = useState(() => 2.25 * remPx());
  const frame = useRef<number>();
  const onScroll = (event: UIEvent<HTMLDivElement>) => {
    const el = event.currentTarget;
    if (frame.current !== undefined) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = undefined;
      setScroll({ top: el.scrollTop, height: el.clientHeight });
    });
  };
  useEffect(() => () => void (frame.current !== undefined && cancelAnimationFrame(frame.current)), []);
  useLayoutEffect(() => {
    const measured = scroller.current?.querySelector<HTMLElement>("tbody tr[data-id]")?.getBoundingClientRect().height;
    if (measured && Math.abs(measured - rowHeight) > 0.5) setRowHeight(measured);
  }, [count, rowHeight]);
  const { from, to } = rowWindow(count, scroll.top, scroll.height, rowHeight);

  const reveal = (id: string, index: number) => {
    const el = scroller.current;
    if (el && count > WINDOW_ABOVE) {
      const top = index * rowHeight;
      if (top < el.scrollTop || top + rowHeight > el.scrollTop + el.clientHeight) el.scrollTop = Math.max(0, top - el.clientHeight / 2);
    }
    // At once when the row is drawn, so that the next key already acts from it;
    // else once the window has drawn it.
    const focus = () => {
      const row = scroller.current?.querySelector<HTMLElement>(`tr[data-id="${id}"]`);
      row?.focus();
      row?.scrollIntoView({ block: "nearest" });
      return row !== null && row !== undefined;
    };
    if (!focus()) requestAnimationFrame(focus);
  };
  return { scroller, onScroll, scroll, setScroll, rowHeight, from, to, reveal };
}
