// Keyboard shortcuts as text ("Ctrl+Shift+P"): the page's table, matching a key
// event, and the text shown for one. "Ctrl" (also "Cmd" or "Mod") is the platform's
// command key: Meta on a Mac, Control elsewhere.

export const SHORTCUTS = {
  edit: "F2",
  duplicate: "Ctrl+D",
  pin: "Ctrl+Shift+P",
  delete: "Del",
  selectAll: "Ctrl+A",
  open: "Enter",
  toggleRun: "Ctrl+Enter",
  select: "Space",
  search: "/",
  settings: "Ctrl+,",
  notifications: "F6",
  palette: "Ctrl+K",
  create: "Ctrl+N",
} as const;

export function isMacPlatform(nav: Pick<Navigator, "platform" | "userAgent"> = navigator): boolean {
  return `${nav.platform} ${nav.userAgent}`.toLowerCase().includes("mac");
}

const KEY_ALIASES: Record<string, string> = {
  del: "delete", esc: "escape", space: " ", up: "arrowup", down: "arrowdown", left: "arrowleft", right: "arrowright",
};

interface Parsed {
  key: string;
  command: boolean;
  shift: boolean;
  alt: boolean;
}

function parse(shortcut: string): Parsed {
  // A "+" followed by a character separates parts; a trailing one is the key itself.
  const parts = shortcut.split(/\+(?=.)/).map((p) => p.toLowerCase());
  const key = parts.pop() ?? "";
  return {
    key,
    command: parts.some((p) => p === "ctrl" || p === "cmd" || p === "mod"),
    shift: parts.includes("shift"),
    alt: parts.includes("alt"),
  };
}

export type KeyState = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey" | "altKey">;

export function matchesShortcut(shortcut: string, event: KeyState, mac: boolean): boolean {
  const want = parse(shortcut);
  if ((KEY_ALIASES[want.key] ?? want.key) !== event.key.toLowerCase()) return false;
  const [command, other] = mac ? [event.metaKey, event.ctrlKey] : [event.ctrlKey, event.metaKey];
  if (command !== want.command || other) return false;
  if (event.altKey !== want.alt) return false;
  // A symbol that needs Shift on one keyboard and not on another matches either way.
  const shiftFree = want.key.length === 1 && !/[\p{L}\p{N}]/u.test(want.key);
  return shiftFree || event.shiftKey === want.shift;
}

const KEY_NAMES: Record<string, string> = {
  del: "Del", esc: "Esc", space: "Space", up: "↑", down: "↓", left: "←", right: "→", enter: "Enter", tab: "Tab",
};

const keyName = (key: string) =>
  KEY_NAMES[key] ?? (key.length === 1 ? key.toUpperCase() : key.charAt(0).toUpperCase() + key.slice(1));

export function shortcutText(shortcut: string, mac: boolean): string {
  const { key, command, shift, alt } = parse(shortcut);
  if (mac) return `${alt ? "⌥" : ""}${shift ? "⇧" : ""}${command ? "⌘" : ""}${keyName(key)}`;
  return [command && "Ctrl", alt && "Alt", shift && "Shift", keyName(key)].filter(Boolean).join("+");
}
