// Hands the shell's modules to the browser tests, which drive them through
// page.evaluate.
import * as apiError from "../../../src/shell/api_error";
import * as daemon from "../../../src/shell/daemon_client";
import * as bridge from "../../../src/shell/host_bridge";
import { subscribeDaemonEvents } from "../../../src/shell/daemon_events";
import type { DaemonEvent } from "../../../src/shell/daemon_events";

declare global {
  interface Window {
    __vornHarness: unknown;
  }
}

const received: Record<string, unknown[]> = {};
const record = (name: string, value: unknown) => (received[name] ??= []).push(value);

window.__vornHarness = {
  bridge,
  daemon,
  apiError,
  received,
  record,
  /** Starts a daemon event consumer that records what it is given under `name`. */
  consume(name: string) {
    return subscribeDaemonEvents({
      onEvent: (event: DaemonEvent) => record(name, event),
      onDisconnect: () => record(name, "disconnect"),
      onResync: () => record(name, "resync"),
    });
  },
};
document.documentElement.setAttribute("data-ready", "true");
