import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ToastCenter } from "../../src/kit/toast_center";
import { forgetDetailsDismissal, ProfilesScreen, rowWindow, useRunningCount } from "../../src/profiles/screen";
import { createDaemonClient } from "../../src/shell/daemon_client";
import { DaemonContext, type DaemonState } from "../../src/shell/daemon_state";
import { sessionKey } from "../../src/shell/host_records";
import { runStateOverlay } from "../../src/shell/run_states";

afterEach(() => {
  cleanup();
  runStateOverlay.clearAll();
  window.localStorage.clear();
});

const SHOP = "11111111-aaaa-4bbb-8ccc-000000000001";
const THREE = [
  { profile: { id: SHOP, name: "Shop", tags: ["vip"], notes: "", pinned: false, proxy_id: null }, lifecycle: { state: "stopped" }, permissions: { edit: true } },
  { profile: { id: "p2", name: "Ads", tags: [], notes: "", pinned: false, proxy_id: null }, lifecycle: { state: "running" }, permissions: { edit: true } },
  { profile: { id: "p3", name: "Mail", tags: [], notes: "", pinned: true, proxy_id: null }, lifecycle: { state: "stopped" }, permissions: { edit: true } },
];

function mount(items: unknown[], onRun?: () => Promise<Response>) {
  const sent: string[] = [];
  const client = createDaemonClient("http://127.0.0.1:27100", {
    fetch: async (request) => {
      const path = new URL(request.url).pathname;
      sent.push(`${request.method} ${path}`);
      if (path === "/v1/inventory/profiles") return Response.json({ items, total: items.length, revision: 1 });
      if (path === "/v1/inventory/proxies") return Response.json({ items: [], total: 0, revision: 1 });
      if (path.endsWith("/run") && onRun) return onRun();
      return Response.json({ error: "not_found" }, { status: 404 });
    },
  });
  const cache = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  cache.setQueryData(sessionKey, null);
  const daemon = { client, connection: { base_url: "http://127.0.0.1:27100", connected: true, generation: 1 }, state: { state: "connected", version: "1" } } as unknown as DaemonState;
  function Badge() {
    return <output aria-label="running badge">{useRunningCount()}</output>;
  }
  render(
    <QueryClientProvider client={cache}>
      <DaemonContext.Provider value={daemon}>
        <ToastCenter><Badge /><ProfilesScreen /></ToastCenter>
      </DaemonContext.Provider>
    </QueryClientProvider>,
  );
  return { sent };
}

describe("the profiles screen", () => {
  it("counts in the footer, narrows by search and counts the running rows for the sidebar", async () => {
    mount(THREE);
    await screen.findByText("3 profiles, 1 running");
    expect(screen.getByLabelText("running badge").textContent).toBe("1");
    const rows = within(screen.getByRole("grid", { name: "Profiles" })).getAllByRole("row").slice(1);
    // Pinned first, then by name.
    expect(rows.map((row) => row.querySelector(".col-name")?.textContent)).toEqual(["Mail", "Ads", "Shop"]);
    fireEvent.change(screen.getByLabelText("Search profiles"), { target: { value: "tag: VIP" } });
    await screen.findByText("1 shown");
  });

  it("starts a row: starting meanwhile, then the toast", async () => {
    let answer!: (response: Response) => void;
    mount(THREE, () => new Promise((resolve) => (answer = resolve)));
    const start = await screen.findByRole("button", { name: "Start Shop" });
    fireEvent.click(start);
    await screen.findByRole("button", { name: "Starting Shop" });
    expect(screen.getByRole("button", { name: "Starting Shop" }).textContent).toContain("Starting…");
    await act(async () => answer(Response.json({ profile_id: SHOP, lifecycle: { state: "starting" }, redirected: false })));
    expect((await screen.findAllByText("Shop started.")).length).toBeGreaterThan(0);
  });

  it.each<[string, unknown[], string, string]>([
    ["no profiles", [], "", "No profiles yet"],
    ["a search without matches", THREE, "zzz", "No profiles match"],
  ])("shows its empty state: %s", async (_name, items, search, title) => {
    mount(items);
    if (search) {
      await screen.findByText("3 profiles, 1 running");
      fireEvent.change(screen.getByLabelText("Search profiles"), { target: { value: search } });
    }
    await screen.findByText(title);
  });

  it.each<[string, string]>([
    ["Running", "No profiles running"],
    ["Pinned", "No pinned profiles"],
    ["Recent", "Nothing opened today"],
    ["Needs attention", "Nothing needs attention"],
  ])("the view %s empty shows %s", async (view, title) => {
    const items = view === "Running" || view === "Pinned" ? [THREE[0]] : THREE;
    mount(items);
    await screen.findByRole("button", { name: "Start Shop" });
    fireEvent.click(screen.getByRole("radio", { name: view }));
    await waitFor(() => expect(screen.getByText(title)).toBeTruthy());
  });
});

describe("the rendered window", () => {
  it.each<[number, number, number, { from: number; to: number }]>([
    [200, 5000, 36, { from: 0, to: 200 }],
    [1000, 0, 36, { from: 0, to: 37 }],
    [1000, 3600, 36, { from: 92, to: 137 }],
    [1000, 36 * 990, 36, { from: 982, to: 1000 }],
  ])("%i rows scrolled to %i px", (count, top, height, window) => {
    expect(rowWindow(count, top, 720, height)).toEqual(window);
  });
});

describe("the row menu, the details and the sort", () => {
  const width = (px: number) => Object.defineProperty(window, "innerWidth", { configurable: true, value: px });
  afterEach(() => {
    width(1280);
    forgetDetailsDismissal();
    window.location.hash = "";
  });

  it("gives each entry its disabled reason as title", async () => {
    mount(THREE);
    fireEvent.click(await screen.findByRole("button", { name: "More actions for Ads" }));
    const menu = await screen.findByRole("menu", { name: "Actions for Ads" });
    const trash = within(menu).getByRole("menuitem", { name: "Move to trash" });
    expect([trash.getAttribute("aria-disabled"), trash.title]).toEqual(["true", "Stop the profile first."]);
    expect(trash.getAttribute("aria-describedby")).toBeTruthy();
    expect(document.getElementById(trash.getAttribute("aria-describedby")!)?.textContent).toBe("Stop the profile first.");
    expect(within(menu).getByRole("menuitem", { name: "Stop" }).getAttribute("aria-disabled")).toBeNull();
  });

  it.each<[number, boolean]>([[1680, true], [1679, false]])("at a %i px window the details open by themselves: %s", async (px, opens) => {
    width(px);
    mount(THREE);
    await screen.findByText("3 profiles, 1 running");
    if (opens) await screen.findByRole("complementary", { name: "Details" });
    else expect(screen.queryByRole("complementary", { name: "Details" })).toBeNull();
    if (opens) {
      // The first listed row: pinned first.
      expect(within(screen.getByRole("complementary", { name: "Details" })).getByRole("heading").textContent).toBe("Mail");
      fireEvent.click(screen.getByRole("button", { name: "Close" }));
      await waitFor(() => expect(screen.queryByRole("complementary", { name: "Details" })).toBeNull());
    }
  });

  it("opens the details the address names and removes the name from the address", async () => {
    window.location.hash = `#/profiles?open=${SHOP}`;
    mount(THREE);
    const panel = await screen.findByRole("complementary", { name: "Details" });
    expect(within(panel).getByRole("heading").textContent).toBe("Shop");
    await waitFor(() => expect(window.location.hash).toBe("#/profiles"));
  });

  it("sorts by a header, flipping on the second activation", async () => {
    mount(THREE);
    await screen.findByText("3 profiles, 1 running");
    const names = () => within(screen.getByRole("grid")).getAllByRole("row").slice(1).map((row) => row.querySelector(".col-name")?.textContent);
    fireEvent.click(screen.getByRole("button", { name: "Status" }));
    expect(names()).toEqual(["Mail", "Ads", "Shop"]);
    fireEvent.click(screen.getByRole("button", { name: "Name" }));
    fireEvent.click(screen.getByRole("button", { name: "Name" }));
    expect(names()).toEqual(["Mail", "Shop", "Ads"]);
    expect(JSON.parse(window.localStorage.getItem("vorn-profiles-sort")!)).toEqual({ key: "name", dir: "desc" });
  });
});
