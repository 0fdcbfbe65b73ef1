import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ExtensionsScreen } from "../../src/engines/extensions_screen";
import { ToastCenter } from "../../src/kit/toast_center";
import { commandRegistry } from "../../src/shell/command_registry";
import { createDaemonClient } from "../../src/shell/daemon_client";
import { DaemonContext, type DaemonState } from "../../src/shell/daemon_state";
import { sessionKey } from "../../src/shell/host_records";

afterEach(cleanup);

const record = (id: string, name: string, fields: Record<string, unknown> = {}) => ({
  id, name, version: "1.0.0", description: "", path: `/home/u/ext/${id}`, size_bytes: 2048, added_at: "2026-01-01T00:00:00Z",
  used_by: [], ...fields,
});

type Handler = (request: Request, path: string) => Promise<Response | undefined> | Response | undefined;

/** The screen outside the host (no page bridge) over a scripted daemon: `handle`
 *  answers first, then the library and an empty profile inventory. */
function mount(library: () => unknown[] | Response, handle?: Handler, state = "connected") {
  const sent: Array<{ method: string; path: string; body: unknown }> = [];
  const client = createDaemonClient("http://127.0.0.1:27100", {
    fetch: async (request) => {
      const path = new URL(request.url).pathname;
      sent.push({ method: request.method, path, body: await request.clone().json().catch(() => null) });
      const answer = await handle?.(request, path);
      if (answer) return answer;
      if (path === "/v1/extensions" && request.method === "GET") {
        const items = library();
        return items instanceof Response ? items : Response.json({ items });
      }
      if (path === "/v1/inventory/profiles") return Response.json({ items: [], total: 0, revision: 1 });
      return Response.json({ error: "not_found" }, { status: 404 });
    },
  });
  const cache = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  cache.setQueryData(sessionKey, null);
  const connected = state === "connected";
  const daemon = {
    client: connected ? client : undefined,
    connection: { base_url: "http://127.0.0.1:27100", connected, generation: 1 },
    state: { state, version: "1" },
  } as unknown as DaemonState;
  render(
    <QueryClientProvider client={cache}>
      <DaemonContext.Provider value={daemon}>
        <ToastCenter><ExtensionsScreen /></ToastCenter>
      </DaemonContext.Provider>
    </QueryClientProvider>,
  );
  return { sent, posts: () => sent.filter((r) => r.method === "POST") };
}

const pathField = () => screen.getByRole("textbox");

describe("adding an extension outside the desktop program", () => {
  it("opens the path dialog for an archive, refuses a relative path and sends a network path", async () => {
    const library: unknown[] = [];
    const { posts } = mount(() => library, (request) => {
      if (request.method !== "POST") return undefined;
      library.push(record("x", "Shop Helper", { version: "2.1.0" }));
      return Response.json(library[0], { status: 201 });
    });
    fireEvent.click(await screen.findByRole("button", { name: "Add extension" }));
    const dialog = await screen.findByRole("dialog", { name: "Add extension from archive" });
    expect(within(dialog).getByLabelText("Full path to the .zip or .crx file")).toBe(document.activeElement);
    within(dialog).getByText("File pickers need the desktop app. Paste a path instead.");
    expect(pathField().getAttribute("placeholder")).toMatch(/\.zip$/);

    fireEvent.change(pathField(), { target: { value: "ext" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Add extension" }));
    within(dialog).getByText("Enter a full path (starting with / or a drive letter).");
    expect(posts()).toEqual([]);
    // The message goes as soon as the path is a full one.
    fireEvent.change(pathField(), { target: { value: "  \\\\server\\share\\x.zip " } });
    expect(within(dialog).queryByText("Enter a full path (starting with / or a drive letter).")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Add extension" }));
    await screen.findByText("Added Shop Helper v2.1.0.");
    expect(posts().map((r) => r.body)).toEqual([{ path: "\\\\server\\share\\x.zip" }]);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    // The new row has the focus.
    await waitFor(() => expect(document.activeElement?.getAttribute("data-id")).toBe("x"));
  });

  it("opens it for a folder, and shows a refusal inside the dialog", async () => {
    mount(() => [record("a", "Ads Helper")], (request) => (request.method === "POST"
      ? Response.json({ error: "extension.invalid", message: "manifest.json is missing." }, { status: 422 }) : undefined));
    fireEvent.click(await screen.findByRole("button", { name: "From folder…" }));
    const dialog = await screen.findByRole("dialog", { name: "Add extension from folder" });
    fireEvent.change(within(dialog).getByLabelText("Full path to the extension folder"), { target: { value: "C:/Ext/Dark" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Add extension" }));
    expect((await within(dialog).findByRole("alert")).textContent).toBe("Not a valid extension: manifest.json is missing.");
    expect(screen.queryByText("Not a valid extension: manifest.json is missing.", { selector: ".toast-message" })).toBeNull();
  });
});

describe("the extensions screen's states", () => {
  it("shows four placeholder rows while loading, then the table", async () => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    mount(() => [record("a", "Ads Helper")], async (_request, path) => {
      if (path === "/v1/extensions") await gate;
      return undefined;
    });
    await screen.findByText("Loading extensions");
    expect(document.querySelectorAll(".list-skeleton .skeleton")).toHaveLength(4);
    release();
    await screen.findByText("Ads Helper");
    expect(screen.queryByText("Loading extensions")).toBeNull();
  });

  it("names extensions in a load error with Retry", async () => {
    let failing = true;
    mount(() => (failing ? Response.json({ error: "internal", message: "boom" }, { status: 500 }) : [record("a", "Ads Helper")]));
    await screen.findByText("Couldn't load extensions");
    expect(screen.queryByRole("searchbox")).toBeNull();
    failing = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await screen.findByText("Ads Helper");
  });

  it("shows the offline form with both adds waiting for the daemon", async () => {
    mount(() => [], undefined, "not_running");
    await screen.findByText("Not available yet");
    for (const name of ["From folder…", "Add extension"]) {
      const button = screen.getByRole("button", { name });
      expect(button.getAttribute("aria-disabled")).toBe("true");
      fireEvent.pointerEnter(button);
      expect((await screen.findByRole("tooltip")).textContent).toBe("Available when Vorn is running.");
      fireEvent.pointerLeave(button);
      await waitFor(() => expect(screen.queryByRole("tooltip")).toBeNull());
      fireEvent.click(button);
      expect(screen.queryByRole("dialog")).toBeNull();
    }
  });

  it("clears a search that matches nothing, and offers the archive for an empty library", async () => {
    mount(() => [record("a", "Ads Helper", { description: "Blocks ads" }), record("b", "Mail Tools")]);
    const search = await screen.findByRole("searchbox", { name: "Search extensions" });
    expect(commandRegistry.run("extensions.search")).toBe(true);
    expect(document.activeElement).toBe(search);
    fireEvent.change(search, { target: { value: "BLOCKS" } });
    await waitFor(() => expect(document.querySelectorAll("tbody tr[data-id]")).toHaveLength(1));
    fireEvent.change(search, { target: { value: "nothing like it" } });
    await screen.findByText("No extensions match");
    screen.getByText("Try another search.");
    fireEvent.click(screen.getByRole("button", { name: "Clear filters" }));
    await waitFor(() => expect(document.querySelectorAll("tbody tr[data-id]")).toHaveLength(2));
    cleanup();

    mount(() => []);
    await screen.findByText("No extensions yet");
    expect(commandRegistry.isEnabled("extensions.search")).toBe(false);
    screen.getByText("Add a folder, .zip or .crx. Each profile picks which ones to load.");
    expect(screen.queryByRole("searchbox")).toBeNull();
    fireEvent.click(within(document.querySelector(".empty-state")!).getByRole("button", { name: "Add extension" }));
    await screen.findByRole("dialog", { name: "Add extension from archive" });
  });

  it("draws a window of the rows from 200 on", async () => {
    mount(() => Array.from({ length: 250 }, (_, i) => record(`e${String(i).padStart(3, "0")}`, `Extension ${String(i).padStart(3, "0")}`)));
    await screen.findByText("Extension 000");
    const drawn = document.querySelectorAll("tbody tr[data-id]").length;
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(250);
    expect(document.querySelector("tbody tr.spacer")).not.toBeNull();
  });
});

describe("the extensions table's keys and menus", () => {
  it("moves between rows with the arrow keys, opens the menu with Enter and removes the focused row by command", async () => {
    mount(() => [record("a", "Ads Helper", { used_by: ["p1"] }), record("b", "Mail Tools")]);
    const first = (await screen.findByText("Ads Helper")).closest("tr")!;
    first.focus();
    fireEvent.keyDown(first, { key: "ArrowDown" });
    const second = screen.getByText("Mail Tools").closest("tr")!;
    await waitFor(() => expect(document.activeElement).toBe(second));
    fireEvent.keyDown(second, { key: "ArrowUp" });
    await waitFor(() => expect(document.activeElement).toBe(first));

    fireEvent.keyDown(first, { key: "Enter" });
    const menu = await screen.findByRole("menu", { name: "More actions for Ads Helper" });
    expect(within(menu).getAllByRole("menuitem").map((item) => item.textContent)).toEqual(["Show profiles", "Remove"]);
    expect(menu.querySelector(".menu-separator")).not.toBeNull();
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Show profiles" }));
    expect(location.hash).toBe("#/profiles?extension=a");
    location.hash = "";
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());

    second.focus();
    fireEvent.contextMenu(second, { clientX: 40, clientY: 60 });
    const plain = await screen.findByRole("menu", { name: "More actions for Mail Tools" });
    expect(within(plain).getAllByRole("menuitem").map((item) => item.textContent)).toEqual(["Remove"]);
    fireEvent.keyDown(plain, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());

    second.focus();
    expect(commandRegistry.isEnabled("extensions.remove")).toBe(true);
    commandRegistry.run("extensions.remove");
    await screen.findByRole("alertdialog", { name: "Remove Mail Tools?" });
  });
});
