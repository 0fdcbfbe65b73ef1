// The daemon's events, relayed by the host as `daemon:event-frame` envelopes. One
// host subscription serves every consumer: it starts with the first and stops with
// the last.
//
// The relay re-sends its retained history to every new subscription and after a
// reconnection, so each event is delivered once: within a frame generation, a frame
// whose sequence number is not above the last delivered one is dropped. Events
// between a "replay.begin" and the "replay.end" of the same generation are retained
// history, marked replayed: they update what the page holds but announce nothing.

import { hostLog, invoke, listen, LogLevel, type HostEvent, type StopListening } from "./host_bridge";
import { onDaemonStatus } from "./host_records";

export const EVENT_PROTOCOL = "vorn-events/v1";

export type DaemonEvent = { type: string } & Record<string, unknown>;

export interface EventDelivery {
  /** Re-sent from the relay's retained history. */
  replayed: boolean;
}

export interface DaemonEventConsumer {
  onEvent(event: DaemonEvent, delivery: EventDelivery): void;
  /** The relay lost its connection to the daemon. */
  onDisconnect?(): void;
  /** The relayed stream was reset, so cached lists may be behind. */
  onResync?(): void;
}

interface EventFrame {
  type: string;
  generation: string;
  seq: number;
  event?: DaemonEvent;
}

type EventFramePayload =
  | { kind: "frame"; frame: EventFrame }
  | { kind: "state"; state: string; code: string | null };

export interface DaemonEventDeps {
  listen: typeof listen;
  invoke: typeof invoke;
  hostLog: typeof hostLog;
  onDaemonStatus: (callback: () => void) => () => void;
}

export function createDaemonEvents(deps: DaemonEventDeps) {
  const consumers = new Set<DaemonEventConsumer>();
  let stopListening: Promise<StopListening | undefined> | undefined;
  let stopRetry: (() => void) | undefined;
  let subscribed = false;
  let refusalLogged = false;
  let last: { generation: string; seq: number } | undefined;
  /** The generation whose replay has begun and not yet ended. */
  let replaying: string | undefined;

  const each = (call: (consumer: DaemonEventConsumer) => void) => {
    for (const consumer of [...consumers]) {
      try {
        call(consumer);
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
  };

  const onFrame = ({ payload }: HostEvent<EventFramePayload>) => {
    if (payload?.kind === "state") {
      if (payload.state === "disconnected" || payload.state === "error") {
        // The run ended: the next one begins with a replay of its own.
        replaying = undefined;
        each((c) => c.onDisconnect?.());
      } else if (payload.state === "reset") each((c) => c.onResync?.());
      return;
    }
    if (payload?.kind !== "frame") return;
    const { type, generation, seq, event } = payload.frame ?? {};
    if (typeof generation !== "string") return;
    if (type === "replay.begin") replaying = generation;
    else if (type === "replay.end" && replaying === generation) replaying = undefined;
    if (type !== "event" || typeof seq !== "number" || typeof event !== "object" || !event) return;
    if (last && last.generation === generation && seq <= last.seq) return;
    last = { generation, seq };
    const delivery = { replayed: replaying === generation };
    each((c) => c.onEvent(event, delivery));
  };

  const subscribe = async () => {
    if (subscribed || consumers.size === 0) return;
    try {
      await deps.invoke("events_subscribe", { protocol: EVENT_PROTOCOL });
      if (consumers.size === 0) {
        void deps.invoke("events_unsubscribe").catch(() => {});
        return;
      }
      subscribed = true;
      stopRetry?.();
      stopRetry = undefined;
    } catch (error) {
      if (!refusalLogged) {
        refusalLogged = true;
        void deps
          .hostLog(LogLevel.Warn, `daemon event subscription refused: ${describe(error)}`)
          .catch(() => {});
      }
      // Tried again when the daemon's state next changes.
      stopRetry ??= deps.onDaemonStatus(() => void subscribe());
    }
  };

  const start = () => {
    stopListening = deps.listen<EventFramePayload>("daemon:event-frame", onFrame).catch(() => undefined);
    void stopListening.then(subscribe);
  };

  const stop = () => {
    stopRetry?.();
    stopRetry = undefined;
    const stopping = stopListening;
    stopListening = undefined;
    if (subscribed) {
      subscribed = false;
      void deps.invoke("events_unsubscribe").catch(() => {});
    }
    void stopping?.then((s) => s?.()).catch(() => {});
  };

  return (consumer: DaemonEventConsumer): (() => void) => {
    consumers.add(consumer);
    if (consumers.size === 1) start();
    return () => {
      if (consumers.delete(consumer) && consumers.size === 0) stop();
    };
  };
}

function describe(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && "message" in error) return String(error.message);
  return String(error);
}

export const subscribeDaemonEvents = createDaemonEvents({ listen, invoke, hostLog, onDaemonStatus });
