// Type-ahead in menus and lists: printable keys build a search text that resets after
// 700 ms without typing.

export const TYPE_AHEAD_RESET_MS = 700;

/** Whether a key press adds to the type-ahead text. */
export const isTypeAheadKey = (event: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean }) =>
  event.key.length === 1 && event.key !== " " && !event.ctrlKey && !event.metaKey && !event.altKey;

export class TypeAhead {
  private text = "";
  private last = Number.NEGATIVE_INFINITY;

  /** Adds a character; returns the text to search for. */
  type(char: string, now: number = Date.now()): string {
    if (now - this.last >= TYPE_AHEAD_RESET_MS) this.text = "";
    this.last = now;
    this.text += char.toLowerCase();
    return this.text;
  }
}

/** The index of the item to focus for `text`: a single character searches from the
 *  item after the focused one, a longer text from the focused one itself. */
export function typeAheadMatch(labels: readonly string[], focused: number, text: string): number {
  const n = labels.length;
  const from = text.length === 1 ? focused + 1 : Math.max(focused, 0);
  for (let step = 0; step < n; step += 1) {
    const i = (((from + step) % n) + n) % n;
    if (labels[i].toLowerCase().startsWith(text)) return i;
  }
  return -1;
}
