// The page's keyboard commands: every screen registers its commands while it is
// shown, the palette lists them, menus run them by id and one window key listener
// runs them by shortcut.

import { useEffect, useRef, useSyncExternalStore } from "react";
import { setCommandSource } from "../kit/commands";
import { isMacPlatform, matchesShortcut, shortcutText } from "./shortcuts";

export interface Command {
  /** Dotted, such as "app.palette". */
  id: string;
  label: string;
  shortcut?: string;
  run: () => void;
  /** Default enabled. */
  enabled?: boolean | (() => boolean);
  /** Default always. */
  when?: () => boolean;
  /** Fires while typing in a field. */
  inInputs?: boolean;
  /** Fires while a modal dialog is open. */
  inModal?: boolean;
}

const TEXT_INPUTS = new Set([
  "text", "search", "email", "password", "number", "url", "tel", "date", "datetime-local", "month", "time", "week",
]);

export function isTextField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== "string") return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName.toLowerCase();
  if (tag === "textarea" || tag === "select") return true;
  return tag === "input" && TEXT_INPUTS.has((el as HTMLInputElement).type);
}

// The kit's dialogs open modally and say so; ":modal" covers any other.
function modalOpen(doc: Document): boolean {
  if (doc.querySelector('dialog[open][aria-modal="true"]')) return true;
  try {
    return doc.querySelector("dialog:modal") !== null;
  } catch {
    return false;
  }
}

const passes = (command: Command) => command.when?.() ?? true;
const isEnabled = (command: Command) =>
  typeof command.enabled === "function" ? command.enabled() : command.enabled ?? true;

export interface CommandRegistryOptions {
  target?: Pick<Window, "addEventListener" | "removeEventListener">;
  mac?: () => boolean;
}

export class CommandRegistry {
  private entries: Command[] = [];
  private listeners = new Set<() => void>();
  private snapshot: readonly Command[] = [];
  private listening = false;
  private readonly target: Pick<Window, "addEventListener" | "removeEventListener">;
  private readonly mac: () => boolean;

  constructor({ target = window, mac = () => isMacPlatform() }: CommandRegistryOptions = {}) {
    this.target = target;
    this.mac = mac;
  }

  /** The latest registration of an id wins while its `when` passes. */
  register(command: Command): () => void {
    this.entries.push(command);
    this.changed();
    return () => {
      const at = this.entries.indexOf(command);
      if (at < 0) return;
      this.entries.splice(at, 1);
      this.changed();
    };
  }

  /** One per id: the latest whose `when` passes, in registration order. */
  active(): Command[] {
    const chosen = new Map<string, number>();
    this.entries.forEach((command, at) => {
      if (passes(command)) chosen.set(command.id, at);
    });
    return [...chosen.values()].sort((a, b) => a - b).map((at) => this.entries[at]);
  }

  private latest(id: string): Command | undefined {
    for (let at = this.entries.length - 1; at >= 0; at--) {
      const command = this.entries[at];
      if (command.id === id && passes(command)) return command;
    }
    return undefined;
  }

  /** Runs the latest active command with this id when it is enabled. */
  run(id: string): boolean {
    const command = this.latest(id);
    if (!command || !isEnabled(command)) return false;
    command.run();
    return true;
  }

  isEnabled(id: string): boolean {
    const command = this.latest(id);
    return command !== undefined && isEnabled(command);
  }

  /** The display text of the command's shortcut. */
  shortcut(id: string): string | undefined {
    const shortcut = this.latest(id)?.shortcut;
    return shortcut === undefined ? undefined : shortcutText(shortcut, this.mac());
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The registrations, a new list after every change. */
  registrations = (): readonly Command[] => this.snapshot;

  private changed() {
    this.snapshot = [...this.entries];
    const wanted = this.entries.some((c) => c.shortcut);
    if (wanted !== this.listening) {
      this.listening = wanted;
      if (wanted) this.target.addEventListener("keydown", this.onKey);
      else this.target.removeEventListener("keydown", this.onKey);
    }
    for (const listener of [...this.listeners]) listener();
  }

  private onKey = (event: Event) => {
    const key = event as KeyboardEvent;
    if (key.defaultPrevented || key.isComposing) return;
    const target = key.target as Element | null;
    const inField = isTextField(target);
    const inList = typeof target?.closest === "function" && target.closest('[role="menu"], [role="listbox"]') !== null;
    const doc = (target as Node | null)?.ownerDocument ?? document;
    const modal = modalOpen(doc);
    const mac = this.mac();
    for (let at = this.entries.length - 1; at >= 0; at--) {
      const command = this.entries[at];
      if (!command.shortcut || !matchesShortcut(command.shortcut, key, mac) || !passes(command)) continue;
      if ((inField && !command.inInputs) || inList || (modal && !command.inModal)) continue;
      key.preventDefault();
      // A held key repeats its event: the command runs once.
      if (!key.repeat && isEnabled(command)) command.run();
      return;
    }
  };
}

/** The page's one registry; the kit's menus, buttons and tooltips read it. */
export const commandRegistry = new CommandRegistry();
setCommandSource(commandRegistry);

/**
 * Registers a command while the calling component is mounted, again when its id or
 * shortcut changes; the other fields are read from the latest render.
 */
export function useCommand(command: Command, registry: CommandRegistry = commandRegistry): void {
  const latest = useRef(command);
  latest.current = command;
  const { id, shortcut } = command;
  useEffect(
    () =>
      registry.register({
        id,
        shortcut,
        get label() { return latest.current.label; },
        get inInputs() { return latest.current.inInputs; },
        get inModal() { return latest.current.inModal; },
        run: () => latest.current.run(),
        enabled: () => {
          const { enabled } = latest.current;
          return typeof enabled === "function" ? enabled() : enabled ?? true;
        },
        when: () => latest.current.when?.() ?? true,
      }),
    [registry, id, shortcut],
  );
}

/** The active commands, recomputed whenever a registration changes. */
export function useActiveCommands(registry: CommandRegistry = commandRegistry): Command[] {
  useSyncExternalStore(registry.subscribe, registry.registrations);
  return registry.active();
}
