import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ToastCenter } from "../../src/kit/toast_center";
import { ProfilesScreen } from "../../src/profiles/screen";
import { createDaemonClient } from "../../src/shell/daemon_client";
import { DaemonContext, type DaemonState } from "../../src/shell/daemon_state";
import { sessionKey } from "../../src/shell/host_records";
import { runStateOverlay } from "../../src/shell/run_states";

const WIN = "22222222-aaaa-4bbb-8ccc-000000000002";
const NEW_ID = "33333333-aaaa-4bbb-8ccc-000000000003";
const ITEMS = [
  { profile: { id: WIN, name: "Win", tags: [], notes: "", pinned: false, proxy_id: null }, lifecycle: { state: "stopped" }, permissions: { edit: true } },
];
const DETAIL = {
  id: WIN, name: "Win", local_folder_id: null, network: { proxy_id: null }, overrides: { platform: "windows", brand: "Chrome" },
  identity: { canvas: "real" }, launch: { headless: false, start_urls: [] }, tags: [], notes: "", browser: { version: "141.0.0-vorn.9" },
};

type Handler = (request: Request, path: string) => Promise<Response | undefined> | Response | undefined;

beforeEach(() => {
  Object.defineProperty(window, "devicePixelRatio", { value: 1.25, configurable: true });
});
afterEach(() => {
  cleanup();
  runStateOverlay.clearAll();
});

/** The Profiles screen over a scripted daemon: `handle` answers first, then the
 *  inventory, the detail, empty libraries and 404. */
function mount(handle?: Handler, state = "connected") {
  const sent: Array<{ method: string; path: string; body: unknown }> = [];
  const client = createDaemonClient("http://127.0.0.1:27100", {
    fetch: async (request) => {
      const path = new URL(request.url).pathname;
      sent.push({ method: request.method, path, body: await request.clone().json().catch(() => null) });
      const answer = await handle?.(request, path);
      if (answer) return answer;
      if (path === "/v1/inventory/profiles") return Response.json({ items: ITEMS, total: ITEMS.length, revision: 1 });
      if (path === "/v1/inventory/proxies") return Response.json({ items: [], total: 0, revision: 1 });
      if (path === `/v1/profiles/${WIN}` && request.method === "GET") return Response.json(DETAIL);
      if (path === "/v1/local/folders") return Response.json({ items: [], total: 0, no_folder: { live: 1, trashed: 0 } });
      if (path === "/v1/extensions") return Response.json({ items: [] });
      if (path === "/v1/browsers") return Response.json({ items: [{ version: "141.0.0-vorn.9", default: true, capabilities: { canvas_noise: true } }] });
      return Response.json({ error: "not_found" }, { status: 404 });
    },
  });
  const cache = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  cache.setQueryData(sessionKey, null);
  const connected = state === "connected";
  const daemon = {
    client: connected ? client : undefined, connection: { base_url: "http://127.0.0.1:27100", connected, generation: 1 }, state: { state, version: "1" },
  } as unknown as DaemonState;
  render(
    <QueryClientProvider client={cache}>
      <DaemonContext.Provider value={daemon}>
        <ToastCenter><ProfilesScreen /></ToastCenter>
      </DaemonContext.Provider>
    </QueryClientProvider>,
  );
  const writes = () => sent.filter((r) => r.method !== "GET").map(({ method, path, body }) => ({ method, path, body }));
  return { sent, writes };
}

const created = () => Response.json({ id: NEW_ID, name: "A" }, { status: 201 });
const openNew = async () => {
  fireEvent.click(await screen.findByRole("button", { name: "Create profile" }));
  return screen.findByRole("dialog", { name: "New profile" });
};

describe("creating a profile", () => {
  it("sends the trimmed name, this computer's platform and the window's pixel ratio, toasts and closes", async () => {
    const daemon = mount((request, path) => (path === "/v1/profiles" && request.method === "POST" ? created() : undefined));
    const dialog = await openNew();
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "  A  " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Create profile" }));
    await screen.findByText("A created.");
    expect(daemon.writes()).toEqual([{
      method: "POST", path: "/v1/profiles", body: {
        name: "A", local_folder_id: null, tags: [], notes: "", network: { proxy_id: null },
        overrides: { platform: "linux", devicePixelRatio: 1.25 }, launch: { headless: false, start_urls: [] },
      },
    }]);
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "New profile" })).toBeNull());
  });

  it("starts the new profile after \"Create and start\"", async () => {
    const daemon = mount((request, path) => {
      if (path === "/v1/profiles" && request.method === "POST") return created();
      if (path === `/v1/profiles/${NEW_ID}/run`) return Response.json({ profile_id: NEW_ID, lifecycle: { state: "starting" } });
      return undefined;
    });
    const dialog = await openNew();
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "A" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Create and start" }));
    await screen.findByText("A started.");
    expect(daemon.writes().map((w) => `${w.method} ${w.path}`)).toEqual(["POST /v1/profiles", `POST /v1/profiles/${NEW_ID}/run`]);
  });

  it("shows a taken name under the name field, focused, and no banner", async () => {
    mount((request, path) => (path === "/v1/profiles" && request.method === "POST"
      ? Response.json({ error: "profile.name_taken", message: "taken", details: { name: "a", existing: "A" } }, { status: 409 }) : undefined));
    const dialog = await openNew();
    const name = within(dialog).getByLabelText("Name");
    fireEvent.change(name, { target: { value: "a" } });
    fireEvent.keyDown(name, { key: "Enter" });
    await within(dialog).findByText("“A” already exists (names ignore case). Choose another name.");
    expect(document.activeElement).toBe(name);
    expect(name.getAttribute("aria-invalid")).toBe("true");
    expect(within(dialog).queryByRole("alert")).toBeNull();
  });

  it("on an invalid field sends nothing, opens the advanced section and focuses the field", async () => {
    const daemon = mount();
    const dialog = await openNew();
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "A" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Advanced settings" }));
    fireEvent.change(within(dialog).getByLabelText("Start URLs"), { target: { value: "example.com" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Advanced settings" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Create profile" }));
    const urls = await within(dialog).findByLabelText("Start URLs");
    expect(document.activeElement).toBe(urls);
    expect(within(dialog).getByText("Each line must be a full URL such as https://example.com/.")).toBeTruthy();
    expect(within(dialog).getByText("Fix the highlighted field to continue.")).toBeTruthy();
    fireEvent.change(urls, { target: { value: "https://example.com/a b" } });
    expect(within(dialog).queryByText("Each line must be a full URL such as https://example.com/.")).toBeNull();
    expect(daemon.writes()).toEqual([]);
  });

  it("is unavailable while the daemon is not connected, and Ctrl+N opens nothing", async () => {
    mount(undefined, "not_running");
    const button = await screen.findByRole("button", { name: "Create profile" });
    expect(button.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(button);
    fireEvent.keyDown(document.body, { key: "n", ctrlKey: true });
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

const openEdit = async () => {
  fireEvent.click(await screen.findByRole("button", { name: "More actions for Win" }));
  fireEvent.click(await screen.findByRole("menuitem", { name: "Edit" }));
  return screen.findByRole("dialog", { name: "Edit profile" });
};

describe("editing a profile", () => {
  it.each([
    ["Keep the current identity", []],
    ["New identity for the new platform", [{ method: "POST", path: `/v1/profiles/${WIN}/identity/reclaim`, body: { platform: "windows", brand: "Edge" } }]],
  ])("changed only to Edge with %j sends %j and closes", async (choice, writes) => {
    const daemon = mount((_request, path) => (path.endsWith("/identity/reclaim") ? Response.json({ name: "Win" }) : undefined));
    const dialog = await openEdit();
    fireEvent.click(within(dialog).getByRole("radio", { name: "Edge" }));
    expect(within(dialog).getByText("Not recommended: sites that know this profile will see a different device.")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("radio", { name: choice }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Save changes" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Edit profile" })).toBeNull());
    expect(daemon.writes()).toEqual(writes);
  });

  it("patches only what changed and toasts the saved name", async () => {
    const daemon = mount((request, path) => (request.method === "PATCH" && path === `/v1/profiles/${WIN}` ? Response.json({ name: "Win 2" }) : undefined));
    const dialog = await openEdit();
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "Win 2 " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save changes" }));
    await screen.findByText("Win 2 updated.");
    expect(daemon.writes()).toEqual([{ method: "PATCH", path: `/v1/profiles/${WIN}`, body: { name: "Win 2" } }]);
  });
});
