import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ToastCenter } from "../../src/kit/toast_center";
import { ProxyEntryDialog, type ProxyEntryDialogProps } from "../../src/proxies/entry_dialog";
import { PREVIEW_ROWS } from "../../src/proxies/entry_paste";
import { createDaemonClient } from "../../src/shell/daemon_client";
import type { ProxyRecord } from "../../src/shell/daemon_paths";
import { DaemonContext, type DaemonState } from "../../src/shell/daemon_state";

afterEach(cleanup);

const RECORD: ProxyRecord = {
  id: "px1", name: "Berlin", type: "socks5", host: "de.example.com", port: 1080, username: null, password_ref: null,
  change_ip_url: null, session_pattern: null, provider: null, udp: false, tags: [], notes: "", last_check: null,
};

function mount(props: Partial<ProxyEntryDialogProps>, answer: (request: Request) => Promise<Response> | Response) {
  const bodies: unknown[] = [];
  const client = createDaemonClient("http://127.0.0.1:27100", {
    fetch: async (request) => {
      bodies.push(await request.clone().json().catch(() => null));
      return answer(request);
    },
  });
  const daemon = { client, connection: { base_url: "http://127.0.0.1:27100", connected: true, generation: 1 } } as unknown as DaemonState;
  const closed: string[] = [];
  render(
    <DaemonContext.Provider value={daemon}>
      <ToastCenter>
        <ProxyEntryDialog open mode="create" onClose={() => closed.push("closed")} {...props} />
      </ToastCenter>
    </DaemonContext.Provider>,
  );
  return { bodies, closed };
}

const dialog = () => within(document.querySelector("dialog")!);
const notFound = () => Response.json({ error: "not_found" }, { status: 404 });

describe("the proxy entry dialog", () => {
  it.each<[string, Partial<ProxyRecord>, boolean, boolean]>([
    ["nothing advanced set", {}, false, false],
    ["a provider", { provider: "acme" }, true, true],
    ["a session pattern", { session_pattern: "user-{session}" }, true, true],
    ["notes", { notes: "n" }, true, false],
    ["UDP on", { udp: true }, true, false],
    ["tags only", { tags: ["eu"] }, false, false],
  ])("edit mode with %s: advanced open %s, session pattern shown %s", (_what, fields, open, session) => {
    mount({ mode: "edit", record: { ...RECORD, ...fields } }, notFound);
    expect(dialog().getByRole("button", { name: "Advanced" }).getAttribute("aria-expanded")).toBe(String(open));
    expect(dialog().queryByLabelText("Session pattern") !== null).toBe(session);
  });

  it("create mode starts empty whatever record it is handed", () => {
    mount({ mode: "create", record: RECORD }, notFound);
    fireEvent.click(dialog().getByRole("radio", { name: "Enter fields" }));
    expect((dialog().getByLabelText("Host") as HTMLInputElement).value).toBe("");
    expect(dialog().getByRole("heading").textContent).toBe("Add proxy");
  });

  it("turning a proxy into SOCKS4 clears its password and UDP; the username gets the user-ID help", () => {
    mount({ mode: "edit", record: { ...RECORD, udp: true } }, notFound);
    fireEvent.change(dialog().getByLabelText("Password"), { target: { value: "secret" } });
    fireEvent.click(dialog().getByRole("radio", { name: "SOCKS4" }));
    expect(dialog().queryByLabelText("Password")).toBeNull();
    expect(dialog().queryByLabelText("Relay UDP through the proxy")).toBeNull();
    expect(dialog().getByLabelText("Username").getAttribute("aria-describedby")).toBeTruthy();
    expect(dialog().getByText("SOCKS4 proxies take a user ID, not a password.")).toBeTruthy();
    // No stored password: nothing to warn about.
    expect(dialog().queryByText("The saved password will be removed.")).toBeNull();
    fireEvent.click(dialog().getByRole("radio", { name: "SOCKS5" }));
    expect((dialog().getByLabelText("Password") as HTMLInputElement).value).toBe("");
    expect((dialog().getByLabelText("Relay UDP through the proxy") as HTMLInputElement).checked).toBe(false);
  });

  it("a single-proxy create answered in bulk form fails in the banner and keeps the values", async () => {
    const { bodies, closed } = mount({}, () => Response.json({ created: [], errors: [] }));
    fireEvent.click(dialog().getByRole("radio", { name: "Enter fields" }));
    fireEvent.change(dialog().getByLabelText("Host"), { target: { value: "h.example.com" } });
    fireEvent.change(dialog().getByLabelText("Port"), { target: { value: "3128" } });
    fireEvent.click(dialog().getByRole("button", { name: "Add proxy" }));
    await waitFor(() => expect(dialog().getByRole("alert").textContent).toBe("Something went wrong. Try again."));
    expect(bodies).toEqual([{ name: "h.example.com:3128", type: "http", host: "h.example.com", port: 3128 }]);
    expect((dialog().getByLabelText("Host") as HTMLInputElement).value).toBe("h.example.com");
    expect(closed).toEqual([]);
  });

  it("while saving, Cancel, Escape and a second press do nothing", async () => {
    let release!: (response: Response) => void;
    const { bodies, closed } = mount({}, () => new Promise<Response>((resolve) => (release = resolve)));
    fireEvent.change(dialog().getByLabelText("Proxy lines"), { target: { value: "h:1" } });
    const submit = dialog().getByRole("button", { name: "Add 1 proxy" });
    fireEvent.click(submit);
    await waitFor(() => expect(submit.textContent).toBe("Saving…"));
    const cancel = dialog().getByRole("button", { name: "Cancel" }) as HTMLButtonElement;
    expect(cancel.disabled).toBe(true);
    fireEvent.keyDown(document.querySelector("dialog")!, { key: "Escape" });
    fireEvent.click(submit);
    expect([bodies.length, closed.length]).toEqual([1, 0]);
    await act(async () => release(Response.json({ ...RECORD, id: "px2" })));
    await waitFor(() => expect(closed).toEqual(["closed"]));
  });

  it.each([[PREVIEW_ROWS, null], [PREVIEW_ROWS + 1, "0"]])("a preview of %i rows takes the focus: %s", (count, tabIndex) => {
    mount({}, notFound);
    const lines = Array.from({ length: count }, (_, i) => `h${i}:1`).join("\n");
    fireEvent.change(dialog().getByLabelText("Proxy lines"), { target: { value: lines } });
    expect(document.querySelector(".proxy-preview-list")?.getAttribute("tabindex")).toBe(tabIndex);
    expect(screen.getByText(`${count} ready`)).toBeTruthy();
  });
});
