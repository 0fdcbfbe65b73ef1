// The daemon sizes the browser windows it opens to the user's screen: the page
// reports the screen in device pixels while connected, and again whenever it may
// have changed.

import { useEffect } from "react";
import type { DaemonClient } from "./daemon_client";
import type { DisplayMetrics } from "./daemon_paths";

const MIN_SIDE = 320;

interface ScreenSize {
  width: number;
  height: number;
  availWidth?: number;
  availHeight?: number;
}

/** The report for a screen at a pixel ratio, or none for a screen too small to be
 *  real. A scale outside 0.5–8 is left out rather than sent. */
export function displayMetrics(screen: ScreenSize, ratio: number): DisplayMetrics | undefined {
  const width = Math.round((screen.availWidth || screen.width) * ratio);
  const height = Math.round((screen.availHeight || screen.height) * ratio);
  if (!(width >= MIN_SIDE && height >= MIN_SIDE)) return undefined;
  const scale = Math.round(ratio * 100) / 100;
  return scale >= 0.5 && scale <= 8 ? { width, height, scale } : { width, height };
}

type ReportWindow = Pick<Window, "screen" | "devicePixelRatio" | "matchMedia" | "addEventListener" | "removeEventListener">;

/** Sends the report now, on every resize and on every change of the pixel ratio;
 *  returns the stop. Failures are ignored: the next change sends again. */
export function startDisplayReport(client: DaemonClient, view: ReportWindow = window): () => void {
  const send = () => {
    const body = displayMetrics(view.screen, view.devicePixelRatio);
    if (body) void client.PUT("/v1/display", { body }).catch(() => {});
  };
  // A resolution query matches one ratio only, so it is armed anew after each change.
  let media: MediaQueryList | undefined;
  const onRatio = () => {
    send();
    arm();
  };
  const arm = () => {
    media = view.matchMedia(`(resolution: ${view.devicePixelRatio}dppx)`);
    media.addEventListener("change", onRatio, { once: true });
  };
  send();
  view.addEventListener("resize", send);
  arm();
  return () => {
    view.removeEventListener("resize", send);
    media?.removeEventListener("change", onRatio);
  };
}

/** Runs the report while the connection is live; a reconnection reports again. */
export function useDisplayReport(client: DaemonClient | undefined, connected: boolean, generation?: number) {
  useEffect(() => (client && connected ? startDisplayReport(client) : undefined), [client, connected, generation]);
}
