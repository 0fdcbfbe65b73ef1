// A pasted text of proxy lines: numbered rows with their verdicts, the text sent to
// the daemon with the line map that leads each sent line back to its row, and the
// daemon's line errors turned back into the user's own lines.

import { parseProxyLine, type ParsedProxy } from "./parse";

export type ParsedProxyLine =
  | { line: number; text: string; ok: true; proxy: ParsedProxy }
  | { line: number; text: string; ok: false; error: string };

export interface ParsedPaste {
  rows: ParsedProxyLine[];
  valid: number;
  invalid: number;
}

/** Rows of the non-empty lines that are not comments, numbered by their place in the
 *  text (blank and comment lines count). */
export function parsePastedText(text: string): ParsedPaste {
  const rows: ParsedProxyLine[] = [];
  let valid = 0;
  text.split(/\r?\n/).forEach((raw, index) => {
    const trimmed = raw.trim();
    if (trimmed === "" || trimmed.startsWith("#")) return;
    const line = index + 1;
    const result = parseProxyLine(trimmed);
    if (result.ok) {
      valid += 1;
      rows.push({ line, text: trimmed, ok: true, proxy: result.proxy });
    } else {
      rows.push({ line, text: trimmed, ok: false, error: result.error.message });
    }
  });
  return { rows, valid, invalid: rows.length - valid };
}

export interface LinesToSend {
  lines: string;
  /** The row's line number of each sent line, in order. */
  lineMap: number[];
}

export function linesToSend(parsed: ParsedPaste): LinesToSend {
  const sent = parsed.rows.filter((row) => row.ok);
  return { lines: sent.map((row) => row.text).join("\n"), lineMap: sent.map((row) => row.line) };
}

/** A line the daemon refused: its number within the sent text. */
export interface ProxyLineError {
  line: number;
  message: string;
}

/** The daemon's message for a line, while the line still holds the refused text. */
export interface DaemonLineMessage {
  text: string;
  message: string;
}

export interface RemappedErrors {
  /** The refused lines alone, in the order of the errors: the new paste text. */
  text: string;
  /** The daemon's message for each line of the new text, by its number from 1. */
  messages: Map<number, DaemonLineMessage>;
}

/** Leads each of the daemon's errors through the line map back to the row it came
 *  from; errors naming no sent line are dropped. */
export function remapLineErrors(errors: readonly ProxyLineError[], sent: LinesToSend, parsed: ParsedPaste): RemappedErrors {
  const textOf = new Map(parsed.rows.map((row) => [row.line, row.text]));
  const lines: string[] = [];
  const messages = new Map<number, DaemonLineMessage>();
  for (const error of errors) {
    const original = Number.isInteger(error.line) ? sent.lineMap[error.line - 1] : undefined;
    const text = original === undefined ? undefined : textOf.get(original);
    if (text === undefined) continue;
    lines.push(text);
    messages.set(lines.length, { text, message: error.message });
  }
  return { text: lines.join("\n"), messages };
}

/** The daemon's message for a row, when the row still holds the text it refused. */
export function daemonMessageOf(messages: ReadonlyMap<number, DaemonLineMessage>, row: ParsedProxyLine): string | undefined {
  const said = messages.get(row.line);
  return said && said.text === row.text ? said.message : undefined;
}
