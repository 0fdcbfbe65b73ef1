import { QueryClient, QueryObserver } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import { inventoryScopes } from "../../src/shell/inventory";
import { accountReady, resetAccountData } from "../../src/shell/inventory_root";
import { runStateOverlay, syncProgressStore } from "../../src/shell/run_states";
import type { SessionStatus } from "../../src/shell/host_records";

const READY: SessionStatus = { state: "signed_in", workspace: { id: "w2", name: "Team" }, daemon: { session: "handed_over" } };

/** One query per family of account data, every other one on screen, and two
 *  families outside the account's; what the reset left of each. */
async function page(session: SessionStatus | null) {
  const cache = new QueryClient({ defaultOptions: { queries: { staleTime: Number.POSITIVE_INFINITY, retry: false } } });
  const reads = new Map<string, number>();
  const keys = [
    ["shell", "session"], ["api", "automation-keys"], ["api", "inventory", "s", "profiles", {}], ["api", "proxies", "s", "list"],
    ["api", "profiles", "s", "p1"], ["api", "trash", "s", "list"], ["api", "workspaces"], ["api", "sync", "status"],
    ["api", "team", "members"], ["shell", "me"], ["shell", "devices"], ["settings"], ["daemon", "status"],
  ];
  const stops: Array<() => void> = [];
  for (const [i, key] of keys.entries()) {
    const name = key.slice(0, 2).join(" ");
    const queryFn = async () => {
      reads.set(name, (reads.get(name) ?? 0) + 1);
      return name === "shell session" ? session : `${name} data`;
    };
    if (i % 2 === 0) {
      stops.push(new QueryObserver(cache, { queryKey: key, queryFn }).subscribe(() => {}));
    } else {
      await cache.prefetchQuery({ queryKey: key, queryFn });
    }
  }
  await new Promise((resolve) => setTimeout(resolve, 0));
  reads.clear();
  runStateOverlay.set("p1", { kind: "starting" });
  syncProgressStore.set("p1", { direction: "upload", bytes: 1, total: 2, at: "2026-01-01T00:00:00Z" });
  const epoch = inventoryScopes(cache).epoch();
  await resetAccountData(cache);
  const state = Object.fromEntries(keys.map((key) => {
    const query = cache.getQueryCache().find({ queryKey: key, exact: true });
    const name = key.slice(0, 2).join(" ");
    return [name, !query ? "removed" : query.state.data === undefined ? "reset" : "kept"];
  }));
  stops.forEach((stop) => stop());
  return { state, reads: Object.fromEntries(reads), epochRaised: inventoryScopes(cache).epoch() === epoch + 1 };
}

describe("the reset of account data", () => {
  const removed = { "api automation-keys": "removed", "api proxies": "removed", "api trash": "removed", "api sync": "removed", "shell me": "removed" };
  const outside = { settings: "kept", "daemon status": "kept" };
  const onScreen = ["api inventory", "api profiles", "api workspaces", "api team", "shell devices"];
  it.each([
    ["with the account ready, everything on screen is read again", READY,
      { "shell session": "kept", ...Object.fromEntries(onScreen.map((name) => [name, "kept"])) },
      Object.fromEntries(["shell session", ...onScreen].map((name) => [name, 1]))],
    ["with the account not ready, only the session", { ...READY, daemon: { session: "pending" as const } },
      { "shell session": "kept", ...Object.fromEntries(onScreen.map((name) => [name, "reset"])) },
      { "shell session": 1 }],
  ])("%s", async (_name, session, shown, reads) => {
    const result = await page(session);
    expect(result.epochRaised).toBe(true);
    expect(result.reads).toEqual(reads);
    expect(result.state).toEqual({ ...removed, ...outside, ...shown });
    expect([runStateOverlay.snapshot().size, syncProgressStore.snapshot().size]).toEqual([0, 0]);
  });

  it.each<[string, SessionStatus | null, boolean]>([
    ["signed in, in a workspace, handed over", READY, true],
    ["signed out", { ...READY, state: "signed_out" }, false],
    ["without a workspace", { ...READY, workspace: null }, false],
    ["not handed over", { ...READY, daemon: { session: "rejected" } }, false],
    ["without the account state", null, false],
  ])("the account is ready %s: %s", (_name, session, ready) => {
    expect(accountReady(session)).toBe(ready);
  });
});
