// Where a floating layer (menu, popover, list, tooltip) goes: beside its anchor with a
// 4 px gap, flipped to the other side when it does not fit and the other side has more
// room, aligned to an edge of the anchor and kept 8 px inside the viewport.

import { isRtl } from "./motion";

export const FLOAT_GAP = 4;
export const VIEWPORT_MARGIN = 8;

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
}

export interface Placement {
  left: number;
  top: number;
  side: "below" | "above";
}

export interface PlacementRequest {
  anchor: Rect;
  size: { width: number; height: number };
  viewport: { width: number; height: number };
  side?: "below" | "above";
  /** The anchor edge the layer lines up with; "start" and "end" follow the text direction. */
  align?: "start" | "end" | "center";
  rtl?: boolean;
}

const clamp = (value: number, low: number, high: number) => Math.max(low, Math.min(value, Math.max(low, high)));

export function placeFloating({ anchor, size, viewport, side = "below", align = "start", rtl = false }: PlacementRequest): Placement {
  const roomBelow = viewport.height - anchor.bottom - FLOAT_GAP - VIEWPORT_MARGIN;
  const roomAbove = anchor.top - FLOAT_GAP - VIEWPORT_MARGIN;
  let chosen = side;
  if (side === "below" && size.height > roomBelow && roomAbove > roomBelow) chosen = "above";
  if (side === "above" && size.height > roomAbove && roomBelow > roomAbove) chosen = "below";
  const top = chosen === "below" ? anchor.bottom + FLOAT_GAP : anchor.top - FLOAT_GAP - size.height;

  const fits = (left: number) => left >= VIEWPORT_MARGIN && left + size.width <= viewport.width - VIEWPORT_MARGIN;
  const leftEdge = anchor.left;
  const rightEdge = anchor.right - size.width;
  let left: number;
  if (align === "center") {
    left = anchor.left + anchor.width / 2 - size.width / 2;
  } else {
    const first = (align === "start") !== rtl ? leftEdge : rightEdge;
    const other = first === leftEdge ? rightEdge : leftEdge;
    left = fits(first) || !fits(other) ? first : other;
  }
  return {
    left: clamp(left, VIEWPORT_MARGIN, viewport.width - VIEWPORT_MARGIN - size.width),
    top: clamp(top, VIEWPORT_MARGIN, viewport.height - VIEWPORT_MARGIN - size.height),
    side: chosen,
  };
}

/** Places `layer` beside `anchor` in the current viewport and text direction. */
export function positionLayer(
  layer: HTMLElement,
  anchor: HTMLElement,
  options: Pick<PlacementRequest, "side" | "align"> = {},
): Placement {
  const box = layer.getBoundingClientRect();
  const place = placeFloating({
    anchor: anchor.getBoundingClientRect(),
    size: { width: box.width, height: box.height },
    viewport: { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight },
    rtl: isRtl(),
    ...options,
  });
  layer.style.left = `${place.left}px`;
  layer.style.top = `${place.top}px`;
  return place;
}
