import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ToastCenter } from "../../src/kit/toast_center";
import type { ProfileRow } from "../../src/profiles/rows";
import { rowWindow } from "../../src/profiles/row_window";
import { commandRows, forgetDetailsDismissal, ProfilesScreen, useRunningCount } from "../../src/profiles/screen";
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

type Handler = (request: Request, path: string) => Promise<Response> | Response | undefined;

function mount(items: unknown[], onRun?: () => Promise<Response>, handle?: Handler, state = "connected") {
  const sent: string[] = [];
  const bodies: unknown[] = [];
  const client = createDaemonClient("http://127.0.0.1:27100", {
    fetch: async (request) => {
      const path = new URL(request.url).pathname;
      sent.push(`${request.method} ${path}`);
      if (request.method !== "GET") bodies.push(await request.clone().json().catch(() => null));
      const answer = await handle?.(request, path);
      if (answer) return answer;
      if (path === "/v1/inventory/profiles") return Response.json({ items, total: items.length, revision: 1 });
      if (path === "/v1/inventory/proxies") return Response.json({ items: [], total: 0, revision: 1 });
      if (path.endsWith("/run") && onRun) return onRun();
      return Response.json({ error: "not_found" }, { status: 404 });
    },
  });
  const cache = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  cache.setQueryData(sessionKey, null);
  const daemon = { client, connection: { base_url: "http://127.0.0.1:27100", connected: true, generation: 1 }, state: { state, version: "1" } } as unknown as DaemonState;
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
  return { sent, bodies, cache };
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
    // Only the bare empty state offers to create one, beside the toolbar's button.
    expect(screen.getAllByRole("button", { name: "Create profile" })).toHaveLength(items.length === 0 ? 2 : 1);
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
    fireEvent.click(screen.getByRole("button", { name: "Filters" }));
    fireEvent.click(within(screen.getByRole("dialog", { name: "Filters" })).getByRole("radio", { name: new RegExp(`^${view}`) }));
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

const rowOf = (name: string) => screen.getByTitle(`Show details for ${name}`).closest("tr")!;
const selectedNames = () => within(screen.getByRole("grid")).getAllByRole("row").slice(1)
  .filter((row) => row.getAttribute("aria-selected") === "true").map((row) => row.querySelector(".row-name")?.textContent);

describe("the selection", () => {
  it("by the check boxes, Space on a row, Ctrl+A and Escape, pruned to the listed rows", async () => {
    mount(THREE);
    await screen.findByText("3 profiles, 1 running");
    fireEvent.click(screen.getByRole("checkbox", { name: "Select Ads" }));
    expect(selectedNames()).toEqual(["Ads"]);
    const all = screen.getByRole("checkbox", { name: "Select all" }) as HTMLInputElement;
    expect([all.checked, all.indeterminate]).toEqual([false, true]);

    rowOf("Shop").focus();
    fireEvent.keyDown(rowOf("Shop"), { key: " " });
    expect(selectedNames()).toEqual(["Ads", "Shop"]);
    fireEvent.keyDown(rowOf("Shop"), { key: " " });
    expect(selectedNames()).toEqual(["Ads"]);

    fireEvent.keyDown(rowOf("Shop"), { key: "a", ctrlKey: true });
    expect(selectedNames()).toEqual(["Mail", "Ads", "Shop"]);
    expect([all.checked, all.indeterminate]).toEqual([true, false]);

    fireEvent.change(screen.getByLabelText("Search profiles"), { target: { value: "mail" } });
    await screen.findByText("1 shown");
    fireEvent.change(screen.getByLabelText("Search profiles"), { target: { value: "" } });
    await waitFor(() => expect(screen.queryByText("1 shown")).toBeNull());
    expect(selectedNames()).toEqual(["Mail"]);

    fireEvent.keyDown(rowOf("Mail"), { key: "Escape" });
    expect(selectedNames()).toEqual([]);
    fireEvent.click(all);
    expect(selectedNames()).toEqual(["Mail", "Ads", "Shop"]);
    fireEvent.click(all);
    expect(selectedNames()).toEqual([]);
  });

  const row = (id: string) => ({ id }) as ProfileRow;
  it.each<[string, string | undefined, string[], boolean, string[]]>([
    ["no selection: the target", "a", [], false, ["a"]],
    ["target outside the selection", "a", ["b", "c"], false, ["a"]],
    ["target in a selection of several", "a", ["a", "b"], false, ["a", "b"]],
    ["target alone selected", "a", ["a"], false, ["a"]],
    ["no target", undefined, ["a", "b"], false, []],
    ["delete, no target: the selection", undefined, ["a", "b"], true, ["a", "b"]],
    ["delete, target in the selection", "a", ["a"], true, ["a"]],
    ["delete, target outside the selection", "c", ["a", "b"], true, ["c"]],
  ])("a command's rows: %s", (_name, target, selected, forDelete, ids) => {
    expect(commandRows(target === undefined ? undefined : row(target), selected.map(row), forDelete).map((r) => r.id)).toEqual(ids);
  });
});

describe("Escape and the grid's keys", () => {
  afterEach(() => {
    Object.defineProperty(window, "innerWidth", { configurable: true, value: 1280 });
    forgetDetailsDismissal();
  });

  it("closes the details, then clears the focused search box, then the selection", async () => {
    mount(THREE);
    await screen.findByText("3 profiles, 1 running");
    fireEvent.click(screen.getByRole("checkbox", { name: "Select Ads" }));
    fireEvent.click(screen.getByTitle("Show details for Shop"));
    const search = screen.getByLabelText("Search profiles") as HTMLInputElement;
    fireEvent.change(search, { target: { value: "s" } });
    search.focus();
    fireEvent.keyDown(search, { key: "Escape" });
    expect(screen.queryByRole("complementary", { name: "Details" })).toBeNull();
    expect(search.value).toBe("s");
    fireEvent.keyDown(search, { key: "Escape" });
    expect(search.value).toBe("");
    await waitFor(() => expect(selectedNames()).toEqual(["Ads"]));
    fireEvent.keyDown(search, { key: "Escape" });
    expect(selectedNames()).toEqual([]);
  });

  it("moves from the row into its cells and back", async () => {
    mount(THREE);
    await screen.findByText("3 profiles, 1 running");
    const shop = rowOf("Shop");
    shop.focus();
    fireEvent.keyDown(shop, { key: "ArrowRight" });
    expect(document.activeElement).toBe(screen.getByRole("checkbox", { name: "Select Shop" }));
    fireEvent.keyDown(document.activeElement!, { key: "ArrowRight" });
    expect(document.activeElement).toBe(screen.getByTitle("Show details for Shop"));
    fireEvent.keyDown(document.activeElement!, { key: "ArrowLeft" });
    fireEvent.keyDown(document.activeElement!, { key: "ArrowLeft" });
    expect(document.activeElement).toBe(shop);
    fireEvent.keyDown(shop, { key: "ArrowRight" });
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(document.activeElement).toBe(shop);
    // The row's controls stay out of the tab order: one stop for the grid.
    expect(within(shop).getAllByRole("button").every((button) => button.tabIndex === -1)).toBe(true);
  });
});

describe("the note editor", () => {
  const items = () => [
    { ...THREE[0], profile: { ...THREE[0]!.profile, notes: "call back" } },
    { ...THREE[2], permissions: { edit: false }, profile: { ...THREE[2]!.profile, notes: "read only" } },
  ];

  it("sends nothing for an unchanged note and the trimmed text for a changed one", async () => {
    const { sent, bodies } = mount(items(), undefined, (request) => (request.method === "PATCH" ? new Response(null, { status: 204 }) : undefined));
    fireEvent.click(await screen.findByTitle("Edit note: call back"));
    const editor = screen.getByRole("dialog", { name: "Edit note for Shop" });
    fireEvent.click(within(editor).getByRole("button", { name: "Save note" }));
    expect(screen.queryByRole("dialog", { name: "Edit note for Shop" })).toBeNull();

    fireEvent.click(screen.getByTitle("Edit note: call back"));
    const text = within(screen.getByRole("dialog", { name: "Edit note for Shop" })).getByRole("textbox") as HTMLTextAreaElement;
    expect(text.maxLength).toBe(4000);
    fireEvent.change(text, { target: { value: "  call on Monday " } });
    fireEvent.keyDown(text, { key: "Enter", ctrlKey: true });
    expect((await screen.findAllByText("Note saved for Shop.")).length).toBeGreaterThan(0);
    expect(sent.filter((line) => line.startsWith("PATCH"))).toEqual([`PATCH /v1/profiles/${SHOP}`]);
    expect(bodies).toEqual([{ notes: "call on Monday" }]);
    // Without the edit permission the note is plain text.
    expect(screen.getByText("read only").closest("button")).toBeNull();
  });

  it("closes when its profile leaves a fresh inventory", async () => {
    const listed = items();
    const { cache } = mount(listed);
    fireEvent.click(await screen.findByTitle("Edit note: call back"));
    expect(screen.getByRole("dialog", { name: "Edit note for Shop" })).toBeTruthy();
    listed.splice(0, 1);
    await act(() => cache.invalidateQueries());
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Edit note for Shop" })).toBeNull());
    expect((await screen.findAllByText("A selected profile is no longer available. Select the profiles again.")).length).toBeGreaterThan(0);
  });
});

describe("the filters", () => {
  afterEach(() => void (window.location.hash = ""));
  const PROXY = "99999999-aaaa-4bbb-8ccc-000000000009";
  const withProxy = () => [
    THREE[0], THREE[1],
    { ...THREE[2], profile: { ...THREE[2]!.profile, proxy_id: PROXY }, proxy: { id: PROXY, type: "http", name: "Berlin", host: "h", port: 1 } },
  ];

  it("narrows by a tag and a proxy from the panel, shows their chips and clears them", async () => {
    mount(withProxy());
    await screen.findByText("3 profiles, 1 running");
    fireEvent.click(screen.getByRole("button", { name: "Filters" }));
    const panel = screen.getByRole("dialog", { name: "Filters" });
    fireEvent.click(within(panel).getByRole("checkbox", { name: "vip" }));
    await screen.findByText("1 shown");
    const chips = screen.getByRole("group", { name: "Applied filters" });
    expect(within(chips).getByText("Tag: vip")).toBeTruthy();
    fireEvent.click(within(chips).getByRole("button", { name: "Remove Tag: vip" }));
    await waitFor(() => expect(screen.queryByRole("group", { name: "Applied filters" })).toBeNull());

    fireEvent.click(within(panel).getByRole("checkbox", { name: "Berlin" }));
    await waitFor(() => expect(window.location.hash).toBe(`#/profiles?proxy=${PROXY}`));
  });

  it.each<[string, unknown[], string, string]>([
    ["a proxy", [], `proxy=${PROXY}`, "Proxy: Berlin"],
    ["an extension", [{ id: "ext1", name: "Wallet", used_by: [SHOP] }], "extension=ext1", "Extension: Wallet"],
    ["an unknown extension", [], "extension=ext1", "Extension not found"],
  ])("takes %s from the address as a chip that Clear filters removes", async (_name, extensions, param, chip) => {
    window.location.hash = `#/profiles?${param}`;
    const { sent } = mount(withProxy(), undefined, (_request, path) => (path === "/v1/extensions" ? Response.json({ items: extensions }) : undefined));
    const chips = await screen.findByRole("group", { name: "Applied filters" });
    await within(chips).findByText(chip);
    expect(sent.includes("GET /v1/extensions")).toBe(param.startsWith("extension"));
    const shown = chip === "Extension not found" ? "No profiles match" : "1 shown";
    await screen.findByText(shown);
    fireEvent.click(within(chips).getByRole("button", { name: "Clear filters" }));
    await waitFor(() => expect(window.location.hash).toBe("#/profiles"));
    await screen.findByText("3 profiles, 1 running");
  });
});

describe("offline", () => {
  it.each<[string, string | null]>([["not_running", "true"], ["error", "true"], ["connected", null]])(
    "Create profile with the daemon %s: disabled %s", (state, disabled) => {
      mount(THREE, undefined, undefined, state);
      expect(screen.getByRole("button", { name: "Create profile" }).getAttribute("aria-disabled")).toBe(disabled);
    });
});

describe("the columns menu", () => {
  it("shows and hides a chosen column and keeps the choice", async () => {
    mount(THREE);
    await screen.findByText("3 profiles, 1 running");
    const headers = () => within(screen.getByRole("grid")).getAllByRole("columnheader").map((th) => th.textContent);
    expect(headers()).toEqual(["", "Name", "Status", "Proxy", "Tags", "Created", "Start or stop", "Actions"]);
    fireEvent.click(screen.getByRole("button", { name: "Columns" }));
    const menu = screen.getByRole("dialog", { name: "Columns" });
    expect(within(menu).getByText("Lower columns hide first when space runs out.")).toBeTruthy();
    fireEvent.click(within(menu).getByRole("checkbox", { name: "Proxy" }));
    fireEvent.click(within(menu).getByRole("checkbox", { name: "Last opened" }));
    // Last opened stays hidden while no row was ever opened.
    expect(headers()).toEqual(["", "Name", "Status", "Tags", "Created", "Start or stop", "Actions"]);
    expect(JSON.parse(window.localStorage.getItem("vorn-profiles-columns")!)).toEqual(["status", "tags", "notes", "created", "last"]);
  });
});
