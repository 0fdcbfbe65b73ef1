// The notification queue behind `ToastCenter`: which toasts are shown, their timers,
// pausing and the announcements for assistive technology. Free of React and the DOM,
// so that its timing rules run under fake timers.

export type ToastKind = "info" | "ok" | "warn" | "error";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
  action?: ToastAction;
  /** Set while the exit animation runs. */
  leaving: boolean;
}

export interface Announcement {
  id: number;
  text: string;
}

export interface ToastSnapshot {
  toasts: readonly Toast[];
  polite: readonly Announcement[];
  assertive: readonly Announcement[];
}

export const TOAST_LIFETIME: Readonly<Record<ToastKind, number>> = { info: 4000, ok: 3500, warn: 6000, error: 8000 };
export const ACTION_EXTRA_MS = 4000;
export const MAX_SHOWN = 4;
export const EXIT_MS = 260;
export const MIN_RESUME_MS = 800;
export const ANNOUNCEMENTS_KEPT = 3;
export const ANNOUNCEMENTS_CLEAR_MS = 8000;

export const lifetimeOf = (kind: ToastKind, action?: ToastAction) =>
  TOAST_LIFETIME[kind] + (action ? ACTION_EXTRA_MS : 0);

interface Timer {
  handle?: ReturnType<typeof setTimeout>;
  due: number;
  left: number;
}

export interface ToastQueueOptions {
  /** Whether the user asks for reduced motion, read when a toast leaves. */
  reducedMotion?: () => boolean;
  /** The text announced for a toast (the message, with the action's mention). */
  announcement?: (toast: Toast) => string;
}

export class ToastQueue {
  private toasts: Toast[] = [];
  private timers = new Map<number, Timer>();
  private exits = new Map<number, ReturnType<typeof setTimeout>>();
  private polite: Announcement[] = [];
  private assertive: Announcement[] = [];
  private clearAnnouncements?: ReturnType<typeof setTimeout>;
  private nextId = 1;
  private nextAnnouncement = 1;
  private hovered = false;
  private focused = false;
  private listeners = new Set<() => void>();
  private snapshot: ToastSnapshot = { toasts: [], polite: [], assertive: [] };

  constructor(private readonly options: ToastQueueOptions = {}) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): ToastSnapshot => this.snapshot;

  /** The toasts that are shown and not leaving, oldest first. */
  shown(): Toast[] {
    return this.toasts.filter((t) => !t.leaving);
  }

  show(message: string, kind: ToastKind = "info", action?: ToastAction): number {
    const same = this.shown().find(
      (t) => t.kind === kind && t.message === message && t.action?.label === action?.label,
    );
    let toast: Toast;
    if (same) {
      toast = { ...same, action };
      this.toasts = [...this.toasts.filter((t) => t.id !== same.id), toast];
    } else {
      toast = { id: this.nextId++, kind, message, action, leaving: false };
      this.toasts = [...this.toasts, toast];
      this.makeRoom(toast);
    }
    this.startTimer(toast.id, lifetimeOf(kind, action));
    this.announce(toast);
    this.publish();
    return toast.id;
  }

  /** Starts the exit of a toast; it is gone after the exit animation. */
  dismiss(id: number): void {
    const toast = this.toasts.find((t) => t.id === id);
    if (!toast || toast.leaving) return;
    this.stopTimer(id);
    if (this.options.reducedMotion?.()) {
      this.remove(id);
      return;
    }
    this.toasts = this.toasts.map((t) => (t.id === id ? { ...t, leaving: true } : t));
    this.exits.set(id, setTimeout(() => this.remove(id), EXIT_MS));
    this.publish();
  }

  /** Pointer over the region or focus inside it: every timer waits. */
  setHovered(on: boolean): void {
    this.setPaused(on, this.focused);
    this.hovered = on;
  }

  setFocused(on: boolean): void {
    this.setPaused(this.hovered, on);
    this.focused = on;
  }

  /** Clears every timer (the page unmounts). */
  stop(): void {
    for (const id of this.timers.keys()) this.stopTimer(id);
    for (const handle of this.exits.values()) clearTimeout(handle);
    this.exits.clear();
    clearTimeout(this.clearAnnouncements);
  }

  private get paused() {
    return this.hovered || this.focused;
  }

  private setPaused(hovered: boolean, focused: boolean) {
    const was = this.paused;
    const now = hovered || focused;
    if (was === now) return;
    for (const [id, timer] of this.timers) {
      if (now) {
        clearTimeout(timer.handle);
        timer.handle = undefined;
        timer.left = Math.max(MIN_RESUME_MS, timer.due - Date.now());
      } else {
        this.arm(id, timer, timer.left);
      }
    }
  }

  private makeRoom(added: Toast) {
    while (this.shown().length > MAX_SHOWN) {
      const others = this.shown().filter((t) => t.id !== added.id);
      const victim =
        others.find((t) => t.kind === "info" || t.kind === "ok") ??
        (added.kind === "warn" || added.kind === "error" ? others.find((t) => t.kind === "warn") : undefined);
      if (!victim) return;
      this.dismiss(victim.id);
    }
  }

  private startTimer(id: number, lifetime: number) {
    this.stopTimer(id);
    const timer: Timer = { due: Date.now() + lifetime, left: lifetime };
    this.timers.set(id, timer);
    if (!this.paused) this.arm(id, timer, lifetime);
  }

  private arm(id: number, timer: Timer, ms: number) {
    timer.due = Date.now() + ms;
    timer.handle = setTimeout(() => this.dismiss(id), ms);
  }

  private stopTimer(id: number) {
    clearTimeout(this.timers.get(id)?.handle);
    this.timers.delete(id);
  }

  private remove(id: number) {
    clearTimeout(this.exits.get(id));
    this.exits.delete(id);
    this.stopTimer(id);
    this.toasts = this.toasts.filter((t) => t.id !== id);
    this.publish();
  }

  private announce(toast: Toast) {
    const text = this.options.announcement?.(toast) ?? toast.message;
    const entry = { id: this.nextAnnouncement++, text };
    if (toast.kind === "error") this.assertive = [...this.assertive, entry].slice(-ANNOUNCEMENTS_KEPT);
    else this.polite = [...this.polite, entry].slice(-ANNOUNCEMENTS_KEPT);
    clearTimeout(this.clearAnnouncements);
    this.clearAnnouncements = setTimeout(() => {
      this.polite = [];
      this.assertive = [];
      this.publish();
    }, ANNOUNCEMENTS_CLEAR_MS);
  }

  private publish() {
    this.snapshot = { toasts: this.toasts, polite: this.polite, assertive: this.assertive };
    for (const listener of this.listeners) listener();
  }
}
