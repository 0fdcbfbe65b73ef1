import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ToastCenter } from "../../src/kit/toast_center";
import { forgetProxyDetailsDismissal, ProxiesScreen } from "../../src/proxies/screen";
import { blockingStates } from "../../src/shell/blocking_states";
import { commandRegistry } from "../../src/shell/command_registry";
import { createDaemonClient } from "../../src/shell/daemon_client";
import { DaemonContext, type DaemonState } from "../../src/shell/daemon_state";
import { sessionKey } from "../../src/shell/host_records";
import { proxiesInventoryKey } from "../../src/shell/inventory";

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  forgetProxyDetailsDismissal();
});

const full = (id: string, name: string, fields: Record<string, unknown> = {}) => ({
  id, type: "http", name, host: `${id}.example.com`, port: 8080, tags: [], change_ip_url: null, password_ref: null,
  last_check: null, ...fields,
});
const user = (id: string, name: string, proxy: string) =>
  ({ profile: { id, name, proxy_id: proxy }, lifecycle: { state: "stopped" }, permissions: { edit: true } });

type Handler = (request: Request, path: string) => Promise<Response | undefined> | Response | undefined;

/** The screen over a scripted daemon: `handle` answers first, then the two inventories. */
function mount(proxies: () => unknown[] | Response, handle?: Handler, profiles: unknown[] = []) {
  const sent: string[] = [];
  const client = createDaemonClient("http://127.0.0.1:27100", {
    fetch: async (request) => {
      const path = new URL(request.url).pathname;
      sent.push(`${request.method} ${path}`);
      const answer = await handle?.(request, path);
      if (answer) return answer;
      if (path === "/v1/inventory/profiles") return Response.json({ items: profiles, total: profiles.length, revision: 1 });
      if (path === "/v1/inventory/proxies") {
        const items = proxies();
        return items instanceof Response ? items : Response.json({ items, total: items.length, revision: 1 });
      }
      return Response.json({ error: "not_found" }, { status: 404 });
    },
  });
  const cache = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  cache.setQueryData(sessionKey, null);
  const daemon = { client, connection: { base_url: "http://127.0.0.1:27100", connected: true, generation: 1 }, state: { state: "connected", version: "1" } } as unknown as DaemonState;
  const view = render(
    <QueryClientProvider client={cache}>
      <DaemonContext.Provider value={daemon}>
        <ToastCenter><ProxiesScreen /></ToastCenter>
      </DaemonContext.Provider>
    </QueryClientProvider>,
  );
  return { sent, cache, view };
}

const held = () => blockingStates.held().filter((entry) => entry.screen === "proxies");
const rowOf = (id: string) => document.querySelector<HTMLElement>(`tr[data-id="${id}"]`)!;

describe("the proxies screen's blocking states", () => {
  it.each([
    ["a failed read", { error: "internal", message: "boom" }, 500, "inventory.unavailable"],
    ["a refused read", { error: "team.forbidden", message: "no" }, 403, "inventory.restricted"],
  ])("holds one for %s while connected, and a good read releases it", async (_name, body, status, code) => {
    let failing = true;
    mount(() => (failing ? Response.json(body, { status }) : [full("a", "A")]));
    await waitFor(() => expect(held()).toEqual([{ code, screen: "proxies" }]));
    await screen.findByText("Couldn't load proxies");
    if (code === "inventory.restricted") screen.getByText("Access restricted for this workspace.");
    failing = false;
    fireEvent.click(await screen.findByRole("button", { name: "Retry" }));
    await screen.findByText("A");
    expect(held()).toEqual([]);
  });

  it("releases it when the screen closes", async () => {
    const { view } = mount(() => Response.json({ error: "internal" }, { status: 500 }));
    await waitFor(() => expect(held()).toHaveLength(1));
    view.unmount();
    expect(held()).toEqual([]);
  });
});

describe("the proxies screen's checks", () => {
  it("checks all with the banner, and a check's answer shows in the row before the re-read", async () => {
    const rows = [full("a", "A"), full("b", "B"), full("c", "C")];
    // The list's re-reads wait until the test has read what the checks wrote.
    let reads = 0;
    let release = () => {};
    const reread = new Promise<void>((resolve) => { release = resolve; });
    const { cache } = mount(() => rows, async (_request, path) => {
      if (path === "/v1/inventory/proxies" && ++reads > 1) {
        await reread;
        return undefined;
      }
      const id = /^\/v1\/proxies\/(\w+)\/check$/.exec(path)?.[1];
      if (id === "a") return Response.json({ ok: true, at: new Date().toISOString(), latency_ms: 80, country: "DE", ip: "198.51.100.4" });
      if (id === "b") return Response.json({ ok: false, at: new Date().toISOString(), error: "dial: cannot connect" });
      if (id === "c") return Response.json({ error: "internal", message: "check crashed" }, { status: 500 });
      return undefined;
    });
    await screen.findByText("A");
    fireEvent.click(screen.getByRole("button", { name: "Check all" }));
    await screen.findByText("1 of 3 proxies is not responding: B.");
    screen.getByText("Couldn't check C. Try again.");
    expect(rowOf("a").dataset.status).toBe("working");
    expect(rowOf("b").dataset.status).toBe("failing");
    expect(rowOf("c").dataset.status).toBe("unchecked");
    // The inventory took the summary fields only.
    const inventory = cache.getQueryData<Array<{ id: string; last_check: unknown }>>(proxiesInventoryKey(cache.getQueryCache().findAll()
      .map((q) => q.queryKey).find((key) => key[3] === "proxies")![2] as string));
    expect(inventory?.find((row) => row.id === "a")?.last_check).toEqual(
      { ok: true, at: expect.any(String), latency_ms: 80, country: "DE" });
    release();

    fireEvent.click(screen.getByRole("button", { name: "Show them" }));
    await waitFor(() => expect(document.querySelectorAll("tbody tr[data-id]")).toHaveLength(1));
    expect(screen.queryByText("Couldn't check C. Try again.")).toBeNull();
  });

  it("toasts a single check whose request failed", async () => {
    mount(() => [full("a", "A")], (_request, path) =>
      (path === "/v1/proxies/a/check" ? Response.json({ error: "internal", message: "check crashed" }, { status: 500 }) : undefined));
    await screen.findByText("A");
    fireEvent.contextMenu(rowOf("a"), { clientX: 40, clientY: 60 });
    fireEvent.click(await screen.findByRole("menuitem", { name: "Check now" }));
    await waitFor(() => expect(document.querySelector(".toast")?.textContent ?? "").not.toBe(""));
    expect(screen.queryByText(/proxies are not responding|Checked/)).toBeNull();
  });
});

describe("the proxies screen's new exit IP", () => {
  it("requests one, says so and checks the proxy; a full record without the URL offers none", async () => {
    const { sent } = mount(() => [full("a", "A", { change_ip_url: "https://rotate.example/a" }), full("b", "B")], (_request, path) => {
      if (path === "/v1/proxies/a/change-ip") return Response.json({ status: "requested" });
      if (path === "/v1/proxies/a/check") return Response.json({ ok: true, at: new Date().toISOString(), latency_ms: 50, country: "US" });
      return undefined;
    });
    await screen.findByText("A");
    fireEvent.contextMenu(rowOf("b"), { clientX: 40, clientY: 60 });
    await screen.findByRole("menuitem", { name: "Check now" });
    expect(screen.queryByRole("menuitem", { name: "Change IP" })).toBeNull();
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    fireEvent.contextMenu(rowOf("a"), { clientX: 40, clientY: 60 });
    fireEvent.click(await screen.findByRole("menuitem", { name: "Change IP" }));
    await screen.findAllByText("New IP requested for A.");
    await waitFor(() => expect(rowOf("a").dataset.status).toBe("working"));
    expect(sent.filter((line) => line.startsWith("POST"))).toEqual(["POST /v1/proxies/a/change-ip", "POST /v1/proxies/a/check"]);
  });
});

describe("the proxies screen's deletes", () => {
  it("keeps the confirmation open for a proxy in use, naming its profile", async () => {
    mount(() => [full("a", "A")], (request, path) =>
      (request.method === "DELETE" && path === "/v1/proxies/a"
        ? Response.json({ error: "proxy.in_use", message: "in use", details: { profile_ids: ["p1"] } }, { status: 409 })
        : undefined), [user("p1", "Mail", "a")]);
    await screen.findByText("1 profile");
    fireEvent.contextMenu(rowOf("a"), { clientX: 40, clientY: 60 });
    fireEvent.click(await screen.findByRole("menuitem", { name: "Delete" }));
    const dialog = await screen.findByRole("alertdialog", { name: "Delete A?" });
    within(dialog).getByText("The proxy is deleted. A profile uses it. Reassign it first.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete proxy" }));
    await within(dialog).findByText("In use by Mail. Change that profile's proxy first.");
    expect(screen.getByRole("alertdialog", { name: "Delete A?" })).toBeTruthy();
  });

  it("deletes several in one request and closes once all went", async () => {
    let rows = [full("a", "A"), full("b", "B", { password_ref: "ref-b" })];
    const { sent } = mount(() => rows, async (request, path) => {
      if (path !== "/v1/proxies/bulk-delete") return undefined;
      const { ids } = (await request.json()) as { ids: string[] };
      rows = rows.filter((row) => !ids.includes(row.id));
      return Response.json({ results: ids.map((id) => ({ id, ok: true })) });
    });
    await screen.findByText("A");
    fireEvent.click(screen.getByRole("checkbox", { name: "Select all proxies" }));
    const bar = await screen.findByRole("toolbar", { name: "Bulk proxy actions" });
    fireEvent.click(within(bar).getByRole("button", { name: "Delete" }));
    const dialog = await screen.findByRole("alertdialog", { name: "Delete 2 proxies?" });
    within(dialog).getByText("These proxies and their saved passwords are deleted. Proxies still in use are kept.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete proxies" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(sent.filter((line) => line === "POST /v1/proxies/bulk-delete")).toHaveLength(1);
    await screen.findAllByText("2 proxies deleted.");
    await screen.findByText("Give a profile its own IP address");
  });
});

describe("the proxies screen's edit", () => {
  it("a failed record read toasts the inventory's text and closes the loading dialog", async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    mount(() => [full("a", "A")], async (request, path) => {
      if (request.method !== "GET" || path !== "/v1/proxies/a") return undefined;
      await gate;
      return Response.json({ error: "team.forbidden", message: "no" }, { status: 403 });
    });
    await screen.findByText("A");
    fireEvent.contextMenu(rowOf("a"), { clientX: 40, clientY: 60 });
    fireEvent.click(await screen.findByRole("menuitem", { name: "Edit" }));
    await screen.findByLabelText("Loading the proxy…");
    await act(async () => release());
    await screen.findAllByText("Access restricted for this workspace.");
    await waitFor(() => expect(screen.queryByLabelText("Loading the proxy…")).toBeNull());
  });
});

describe("the proxies screen's table", () => {
  it("draws a window of the rows from 200 on, and all of them below", async () => {
    const many = Array.from({ length: 250 }, (_, i) => full(`p${i}`, `P ${i}`));
    const { view } = mount(() => many);
    await screen.findByText("P 0");
    const drawn = document.querySelectorAll("tbody tr[data-id]").length;
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(100);
    view.unmount();
    mount(() => many.slice(0, 200));
    await screen.findByText("P 0");
    expect(document.querySelectorAll("tbody tr[data-id]")).toHaveLength(200);
  });

  it("moves between rows with the arrows, selects with Space and opens the details with Enter", async () => {
    mount(() => [full("a", "A"), full("b", "B")]);
    await screen.findByText("A");
    rowOf("a").focus();
    fireEvent.keyDown(rowOf("a"), { key: "ArrowDown" });
    await waitFor(() => expect(document.activeElement).toBe(rowOf("b")));
    fireEvent.keyDown(rowOf("b"), { key: " " });
    await screen.findByRole("toolbar", { name: "Bulk proxy actions" });
    expect(rowOf("b").getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(rowOf("b"), { key: "Enter" });
    const panel = await screen.findByRole("complementary", { name: "Proxy details" });
    within(panel).getByRole("heading", { name: "B" });
    fireEvent.keyDown(rowOf("b"), { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("complementary", { name: "Proxy details" })).toBeNull());
  });
});

describe("the proxies screen's commands", () => {
  it("acts on the selection in view order, else on the focused row", async () => {
    mount(() => [full("a", "A"), full("b", "B"), full("c", "C")]);
    await screen.findByText("A");
    expect(commandRegistry.isEnabled("proxies.edit")).toBe(false);
    expect(commandRegistry.isEnabled("proxies.select_all")).toBe(true);
    rowOf("b").focus();
    expect(commandRegistry.isEnabled("proxies.edit")).toBe(true);
    act(() => void commandRegistry.run("proxies.delete"));
    await screen.findByRole("alertdialog", { name: "Delete B?" });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    act(() => void commandRegistry.run("proxies.select_all"));
    await screen.findByRole("toolbar", { name: "Bulk proxy actions" });
    expect(commandRegistry.isEnabled("proxies.duplicate")).toBe(false);
    act(() => void commandRegistry.run("proxies.delete"));
    const dialog = await screen.findByRole("alertdialog", { name: "Delete 3 proxies?" });
    expect(within(dialog).getAllByRole("listitem").map((item) => item.textContent)).toEqual(["A", "B", "C"]);
  });
});
