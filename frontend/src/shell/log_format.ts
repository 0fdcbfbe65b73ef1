// The text the page writes to the host log: console arguments and errors formatted
// alike, scrubbed of the user's folders and secrets, and cut to a bounded length.

import { scrubText, type ScrubFolders } from "./scrub";

const MAX_LENGTH = 4000;
const MAX_STACK_LINES = 8;

/** The formatter's context: the folders to scrub, known once the host has said. */
export interface LogContext {
  folders(): ScrubFolders;
  /** Settles once the data folder is known (or cannot be): forwarding waits for it,
   *  so that nothing logged early at start-up leaks the folder's path. */
  ready(): Promise<void>;
}

export function formatError(error: Error, context?: string): string {
  const message = error.message ?? "";
  const messageLines = new Set(message.split("\n").map((line) => line.trim()));
  const head = `${error.name}: ${message.split("\n")[0]}`.trim();
  const frames = (error.stack ?? "")
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line.length > 0 && line !== head && !messageLines.has(line))
    .slice(0, MAX_STACK_LINES);
  let text = context ? `[${context}] ` : "";
  text += `${error.name}: ${message}`;
  if (frames.length > 0) text += ` — ${frames.join(" | ")}`;
  return text;
}

export function formatValue(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return formatError(value);
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // cycles, BigInt: fall through to the plain text
  }
  return String(value);
}

export function formatLogText(args: readonly unknown[], folders: ScrubFolders): string {
  const text = scrubText(args.map(formatValue).join(" "), folders);
  return text.length > MAX_LENGTH ? `${text.slice(0, MAX_LENGTH)}…` : text;
}
