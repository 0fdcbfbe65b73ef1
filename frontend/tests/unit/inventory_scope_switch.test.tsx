import { QueryClient, QueryClientProvider, useQuery, useQueryClient } from "@tanstack/react-query";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createDaemonClient, hostFetch } from "../../src/shell/daemon_client";
import type { DaemonLink } from "../../src/shell/daemon_state";
import { sessionKey, type SessionStatus } from "../../src/shell/host_records";
import { profilesInventoryQuery } from "../../src/shell/inventory";
import { useInventoryScope } from "../../src/shell/inventory_root";

afterEach(cleanup);

const session = (workspace: string): SessionStatus => ({
  state: "signed_in", email: "ana@example.com", device_id: "d1", sign_pub: "k1",
  workspace: { id: workspace, name: workspace }, daemon: { session: "handed_over" },
});

function Rows({ link }: { link: DaemonLink }) {
  const cache = useQueryClient();
  const account = useQuery({ queryKey: sessionKey, queryFn: () => session("w1"), staleTime: Number.POSITIVE_INFINITY });
  const scope = useInventoryScope(account.data, link);
  const inventory = useQuery(profilesInventoryQuery({ cache, client: link.client, scope }));
  return <ul>{inventory.data?.items.map((item) => <li key={item.profile.id}>{item.profile.name}</li>)}</ul>;
}

describe("the profiles inventory across a change of workspace", () => {
  it("shows none of the old workspace's rows while the new one's read is held", async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    let reads = 0;
    const client = createDaemonClient("http://127.0.0.1:27100", {
      fetch: hostFetch(async () => {
        reads += 1;
        const rows = reads === 1 ? [{ profile: { id: "p1", name: "Shop" }, lifecycle: { state: "stopped" } }] : [];
        if (reads > 1) {
          await held;
          rows.push({ profile: { id: "p2", name: "Team ads" }, lifecycle: { state: "stopped" } });
        }
        return { status: 200, headers: [["content-type", "application/json"]], body: JSON.stringify({ items: rows, total: rows.length, revision: reads }) };
      }),
    });
    const cache = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    cache.setQueryData(sessionKey, session("w1"));
    const link = { client, connection: { base_url: "http://127.0.0.1:27100", connected: true, generation: 1 } };
    render(<QueryClientProvider client={cache}><Rows link={link} /></QueryClientProvider>);
    await screen.findByText("Shop");
    // What a session:changed does: the account state is replaced.
    act(() => void cache.setQueryData(sessionKey, session("w2")));
    await waitFor(() => expect(reads).toBe(2));
    expect(screen.queryByText("Shop")).toBeNull();
    release();
    await screen.findByText("Team ads");
    expect(screen.queryByText("Shop")).toBeNull();
  });
});
