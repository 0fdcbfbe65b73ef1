// Screens that show a blocking state register its code here, with the screen's name;
// the error reports name the function that sends. A registration still held 30 s
// later is sent once: daemon and runtime codes by code alone, others per screen,
// and none of them again until the daemon has been running in between.

import type { BlockingPhase } from "./daemon_view";

export const BLOCKING_REPORT_MS = 30_000;

export type BlockingReport = (code: string, screen: string) => void;

interface Held {
  holders: number;
  timer: ReturnType<typeof setTimeout>;
}

const isDaemonCode = (code: string) => code.startsWith("daemon.") || code.startsWith("runtime.");

export function createBlockingStates() {
  const held = new Map<string, Held>();
  const sent = new Set<string>();
  let phase: BlockingPhase | undefined;
  let report: BlockingReport | undefined;

  const send = (code: string, screen: string) => {
    if (!report || (!isDaemonCode(code) && phase !== "running")) return;
    const key = isDaemonCode(code) ? code : `${code}\n${screen}`;
    if (sent.has(key)) return;
    sent.add(key);
    report(code, screen);
  };

  return {
    /** Holds `code` for `screen` until the returned release is called. */
    register(code: string, screen: string): () => void {
      const key = `${code}\n${screen}`;
      let entry = held.get(key);
      if (!entry) {
        entry = { holders: 0, timer: setTimeout(() => send(code, screen), BLOCKING_REPORT_MS) };
        held.set(key, entry);
      }
      entry.holders += 1;
      let released = false;
      return () => {
        if (released) return;
        released = true;
        const current = held.get(key);
        if (!current || --current.holders > 0) return;
        clearTimeout(current.timer);
        held.delete(key);
      };
    },
    /** The daemon's phase; becoming running again forgets what was sent. */
    setPhase(next: BlockingPhase): void {
      if (next === "running" && phase !== "running") sent.clear();
      phase = next;
    },
    phase: () => phase,
    setReport(next: BlockingReport | undefined): void {
      report = next;
    },
    /** The codes held now, per screen. */
    held: (): Array<{ code: string; screen: string }> =>
      [...held.keys()].map((key) => {
        const [code, screen] = key.split("\n");
        return { code, screen };
      }),
  };
}

export type BlockingStates = ReturnType<typeof createBlockingStates>;

export const blockingStates = createBlockingStates();
