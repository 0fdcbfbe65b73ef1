// The resizable side panel at the inline end of a screen: its width kept in page
// storage, limited so the main column keeps its room, changed by dragging or by the
// keyboard on the separator at its start edge.

import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";
import { t } from "../i18n/translate";
import { isRtl } from "./motion";

export const PANEL_DEFAULT = 440;
export const PANEL_MIN = 320;
export const PANEL_MAX = 720;
export const MAIN_MIN = 480;
export const PANEL_STEP = 16;
export const PANEL_STEP_LARGE = 64;

/** A screen's numbers for its panel; below `narrow.below` window pixels the panel is
 *  fixed at `narrow.width`. */
export interface PanelLimits {
  preferred: number;
  min: number;
  max: number;
  /** The room the main column keeps. */
  mainMin: number;
  narrow?: { below: number; width: number };
}

export const KIT_PANEL: PanelLimits = { preferred: PANEL_DEFAULT, min: PANEL_MIN, max: PANEL_MAX, mainMin: MAIN_MIN };

const fixedAt = (windowWidth: number, limits: PanelLimits) =>
  limits.narrow && windowWidth < limits.narrow.below ? limits.narrow.width : undefined;

/** The widest the panel may be in a window this wide. */
export const panelMax = (windowWidth: number, limits: PanelLimits = KIT_PANEL) =>
  fixedAt(windowWidth, limits) ?? Math.max(limits.min, Math.min(limits.max, windowWidth - limits.mainMin));

const panelMin = (windowWidth: number, limits: PanelLimits) => fixedAt(windowWidth, limits) ?? limits.min;

export const clampPanel = (width: number, windowWidth: number, limits: PanelLimits = KIT_PANEL) =>
  Math.max(panelMin(windowWidth, limits), Math.min(width, panelMax(windowWidth, limits)));

/** The stored width when it is a positive number, else the default, within the limits. */
export function initialPanelWidth(stored: string | null, windowWidth: number, limits: PanelLimits = KIT_PANEL): number {
  const value = stored === null ? NaN : Number(stored);
  return clampPanel(Number.isFinite(value) && value > 0 ? value : limits.preferred, windowWidth, limits);
}

function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function store(key: string, width: number) {
  try {
    localStorage.setItem(key, String(Math.round(width)));
  } catch {
    // The width is only a preference.
  }
}

export interface SidePanelProps {
  /** The panel's name in the separator's label. */
  name: string;
  storageKey: string;
  children: ReactNode;
  className?: string;
  limits?: PanelLimits;
}

export function SidePanel({ name, storageKey, children, className, limits = KIT_PANEL }: SidePanelProps) {
  const [width, setWidth] = useState(() => initialPanelWidth(readStored(storageKey), innerWidth, limits));
  const bounds = useRef(limits);
  bounds.current = limits;
  const current = useRef(width);
  current.current = width;
  const drag = useRef<{ x: number; width: number } | undefined>();
  const keyed = useRef(false);

  useEffect(() => {
    const onResize = () => setWidth((w) => clampPanel(w, innerWidth, bounds.current));
    addEventListener("resize", onResize);
    return () => removeEventListener("resize", onResize);
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    const step = event.shiftKey ? PANEL_STEP_LARGE : PANEL_STEP;
    // Towards the start edge (left, or right in right-to-left text) widens the panel.
    const toStart = isRtl() ? "ArrowRight" : "ArrowLeft";
    const toEnd = isRtl() ? "ArrowLeft" : "ArrowRight";
    let next: number;
    if (event.key === toStart) next = width + step;
    else if (event.key === toEnd) next = width - step;
    else if (event.key === "Home") next = panelMin(innerWidth, limits);
    else if (event.key === "End") next = panelMax(innerWidth, limits);
    else return;
    event.preventDefault();
    keyed.current = true;
    setWidth(clampPanel(next, innerWidth, limits));
  };
  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    event.currentTarget.setPointerCapture(event.pointerId);
    drag.current = { x: event.clientX, width };
  };
  const onPointerMove = (event: PointerEvent) => {
    if (!drag.current) return;
    const moved = (event.clientX - drag.current.x) * (isRtl() ? 1 : -1);
    setWidth(clampPanel(drag.current.width + moved, innerWidth, limits));
  };
  const endDrag = () => {
    if (!drag.current) return;
    drag.current = undefined;
    store(storageKey, current.current);
  };
  return (
    <aside className={`side-panel panel-in ${className ?? ""}`.trim()} style={{ width }} aria-label={name}>
      <div
        className="side-panel-separator"
        role="separator"
        aria-orientation="vertical"
        aria-label={t("kit.panel.resize", { name })}
        aria-valuenow={Math.round(width)}
        aria-valuemin={panelMin(innerWidth, limits)}
        aria-valuemax={panelMax(innerWidth, limits)}
        tabIndex={0}
        onKeyDown={onKeyDown}
        onKeyUp={() => {
          if (!keyed.current) return;
          keyed.current = false;
          store(storageKey, current.current);
        }}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
      />
      <div className="side-panel-body">{children}</div>
    </aside>
  );
}
