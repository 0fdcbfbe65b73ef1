// The window's frame follows the page: its caption takes the colour of `--bg` and its
// border that of `--hairline`, sent to the host whenever the theme changes.

import { invoke, isHost } from "./host_bridge";
import type { ResolvedTheme, ThemeState } from "./theme";

// Never a token's colour: a fill style left at it was not a colour.
const SENTINEL = "#010203";

const hex2 = (n: number) => n.toString(16).padStart(2, "0");

/** A CSS colour as "#rrggbb", painted on a 1 × 1 canvas and read back; none for a
 *  value that is no colour or not fully opaque. */
export function colourHex(value: string, doc: Document = document): string | undefined {
  const text = value.trim();
  if (!text) return undefined;
  const canvas = doc.createElement("canvas");
  canvas.width = 1;
  canvas.height = 1;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  if (!context) return undefined;
  context.fillStyle = SENTINEL;
  context.fillStyle = text;
  if (String(context.fillStyle).toLowerCase() === SENTINEL) return undefined;
  context.clearRect(0, 0, 1, 1);
  context.fillRect(0, 0, 1, 1);
  const [r, g, b, a] = context.getImageData(0, 0, 1, 1).data;
  return a === 255 ? `#${hex2(r)}${hex2(g)}${hex2(b)}` : undefined;
}

export interface WindowThemeArgs {
  theme: ResolvedTheme;
  chrome?: { caption: string; border: string };
}

export function windowThemeArgs(resolved: ResolvedTheme, root: HTMLElement = document.documentElement): WindowThemeArgs {
  const style = getComputedStyle(root);
  const caption = colourHex(style.getPropertyValue("--bg"), root.ownerDocument);
  const border = colourHex(style.getPropertyValue("--hairline"), root.ownerDocument);
  return caption && border ? { theme: resolved, chrome: { caption, border } } : { theme: resolved };
}

const send = (resolved: ResolvedTheme) =>
  void invoke("set_window_theme", windowThemeArgs(resolved)).catch(() => {});

/** Inside the host: sends the frame colours now and after every theme change, until
 *  the returned function stops it. */
export function followWindowTheme(state: ThemeState): () => void {
  if (!isHost()) return () => {};
  const stop = state.subscribe((change) => send(change.resolved));
  send(state.resolved());
  return stop;
}
