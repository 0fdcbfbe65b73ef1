import { describe, expect, it } from "vitest";
import { createDaemonEvents, type DaemonEventDeps } from "../../src/shell/daemon_events";
import type { HostEvent } from "../../src/shell/host_bridge";

const G1 = "0b5c1e1d-7a2f-4c3e-9d1a-5f6e7d8c9b0a";
const G2 = "1c6d2f2e-8b3a-4d4f-8e2b-6a7f8e9d0c1b";

const event = (generation: string, seq: number, id: string) => ({
  kind: "frame", frame: { protocol: "vorn-events/v1", type: "event", generation, seq, event: { type: "profile.state", id } },
});
const begin = (generation: string) => ({
  kind: "frame",
  frame: { protocol: "vorn-events/v1", type: "replay.begin", generation, oldest_seq: 1, from_seq: 1, through_seq: 3, reset: "none", truncated: false },
});
const end = (generation: string) => ({ kind: "frame", frame: { protocol: "vorn-events/v1", type: "replay.end", generation, through_seq: 3 } });
const state = (name: string) => ({ kind: "state", state: name, code: null });

async function relay() {
  let handler: ((event: HostEvent<unknown>) => void) | undefined;
  const deps: DaemonEventDeps = {
    listen: (async (_name: string, h: (event: HostEvent<unknown>) => void) => {
      handler = h;
      return async () => {};
    }) as DaemonEventDeps["listen"],
    invoke: (async () => null) as DaemonEventDeps["invoke"],
    hostLog: async () => {},
    onDaemonStatus: () => () => {},
  };
  const received: string[] = [];
  createDaemonEvents(deps)({ onEvent: (e, { replayed }) => received.push(`${e.id}${replayed ? " replayed" : ""}`) });
  await new Promise((resolve) => setTimeout(resolve, 0));
  return { received, deliver: (payload: unknown) => handler!({ event: "daemon:event-frame", id: 1, payload }) };
}

describe("daemon events", () => {
  it.each([
    ["inside a bracket, and not after its end", [begin(G1), event(G1, 1, "a"), event(G1, 2, "b"), end(G1), event(G1, 3, "c")],
      ["a replayed", "b replayed", "c"]],
    ["not for another generation", [begin(G1), event(G2, 1, "a"), end(G1)], ["a"]],
    ["closed only by the end of its own generation", [begin(G1), end(G2), event(G1, 1, "a")], ["a replayed"]],
    ["a new generation's bracket in place of the old", [begin(G1), begin(G2), event(G1, 1, "a"), event(G2, 1, "b")], ["a", "b replayed"]],
    ["never after a lost relay", [begin(G1), state("disconnected"), event(G1, 1, "a")], ["a"]],
    ["with duplicates still dropped", [event(G1, 2, "a"), begin(G1), event(G1, 2, "a"), event(G1, 3, "b"), end(G1)], ["a", "b replayed"]],
  ])("are marked replayed %s", async (_name, frames, expected) => {
    const { received, deliver } = await relay();
    for (const frame of frames) deliver(frame);
    expect(received).toEqual(expected);
  });
});
