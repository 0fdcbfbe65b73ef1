// The kit's gallery for the browser tests: every component of the kit on one page,
// below the page's own providers, with a few switches the tests turn through
// `window.__kitGallery`, the toast hook `window.__kitToast` and the error toast hook
// `window.__errorToast`.
import { QueryClient, QueryClientProvider, useQuery } from "@tanstack/react-query";
import { StrictMode, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { createRoot } from "react-dom/client";
import { t } from "../../../src/i18n/translate";
import {
  AnimatedCount, Button, ConfirmDialog, Dialog, EmptyState, EmptyValue, HelpButton, ListState, LoadErrorPanel, Menu,
  Select, SelectionBar, SidePanel, SyncScene, TeamScene, ToastCenter, Tooltip, shortenPath, undoAction, useCopy,
  useToast, useToastCenter, type DaemonPhase, type ToastKind,
} from "../../../src/kit";
import { ProxyEntryDialog } from "../../../src/proxies/entry_dialog";
import { readProxy } from "../../../src/proxies/requests";
import { apiErrorFromEnvelope, InventoryReadError } from "../../../src/shell/api_error";
import { clientFor } from "../../../src/shell/daemon_client";
import type { ProxyRecord } from "../../../src/shell/daemon_paths";
import { DaemonContext, type DaemonState } from "../../../src/shell/daemon_state";
import { showErrorToast } from "../../../src/shell/error_toast";
import "../../../src/styles/index.css";
import "./kit.css";

interface GalleryState {
  options: number;
  busy: boolean;
  items: number;
  count: number;
  selected: number;
}

const INITIAL: GalleryState = { options: 12, busy: false, items: 10, count: 0, selected: 3 };
let state = INITIAL;
const listeners = new Set<() => void>();
const gallery = {
  set(patch: Partial<GalleryState>) {
    state = { ...state, ...patch };
    for (const l of listeners) l();
  },
  theme(theme: string) {
    document.documentElement.setAttribute("data-theme", theme);
  },
  events: [] as string[],
  /** Draws the gallery afresh, as a new page would, without loading one. */
  reset() {
    root.unmount();
    state = INITIAL;
    gallery.events = [];
    fetches = 0;
    delete window.__proxyRecord;
    localStorage.clear();
    document.documentElement.removeAttribute("dir");
    document.documentElement.setAttribute("data-theme", "dark");
    mount();
  },
  /** The focus operation of "Go to notifications", which the page's command runs. */
  focusNotifications: (): boolean => false,
};
addEventListener("vorn:show-tour", () => gallery.events.push("vorn:show-tour"));

declare global {
  interface Window {
    __kitGallery: typeof gallery;
    __kitToast: (message: string, kind?: ToastKind, actionLabel?: string) => number;
    __errorToast: (failure: GalleryFailure) => number;
    /** The saved proxy "Edit proxy" opens: read again from the daemon by its id. */
    __proxyRecord?: ProxyRecord;
  }
}

/** The failure an error toast is shown for: a daemon reply, a host error object, or
 *  an error with a message. */
type GalleryFailure = { api: { status: number; body: unknown } } | { host: unknown } | { message: string };

const errorOf = (failure: GalleryFailure): unknown =>
  "api" in failure ? apiErrorFromEnvelope(failure.api.status, failure.api.body) : "host" in failure ? failure.host : new Error(failure.message);
window.__kitGallery = gallery;

const useGallery = () =>
  useSyncExternalStore((l) => (listeners.add(l), () => listeners.delete(l)), () => state);

function ToastHook() {
  const { toast, focusNotifications } = useToastCenter();
  useEffect(() => {
    gallery.focusNotifications = focusNotifications;
    window.__kitToast = (message, kind, actionLabel) =>
      toast(message, kind, actionLabel ? { action: { label: actionLabel, onClick: () => gallery.events.push(`action:${actionLabel}`) } } : {});
    window.__errorToast = (failure) => showErrorToast(toast, errorOf(failure));
  }, [toast]);
  return null;
}

function Toasts() {
  const toast = useToast();
  return (
    <section id="toasts" className="gallery-row">
      {(["info", "ok", "warn", "error"] as const).map((kind) => (
        <Button key={kind} id={`toast-${kind}`} onClick={() => toast(`A ${kind} toast`, kind)}>{kind}</Button>
      ))}
      <Button id="toast-undo" onClick={() => toast("Profile moved to Trash.", "ok", { action: undoAction(() => {}) })}>undo</Button>
    </section>
  );
}

function Dialogs() {
  const { busy, items } = useGallery();
  const [open, setOpen] = useState<"" | "dialog" | "confirm" | "drawer">("");
  const close = () => setOpen("");
  return (
    <section id="dialogs" className="gallery-row">
      <Button id="open-dialog" onClick={() => setOpen("dialog")}>Open dialog</Button>
      <Button id="open-confirm" onClick={() => setOpen("confirm")}>Open confirm</Button>
      <Button id="open-drawer" onClick={() => setOpen("drawer")}>Open drawer</Button>
      <Dialog open={open === "dialog"} onClose={close} title="Rename profile" width={500}
        footer={<><Button onClick={close}>{t("dialog.cancel")}</Button><Button variant="primary" onClick={close}>Save</Button></>}>
        <label>Name <input id="dialog-name" defaultValue="Shop" /></label>
      </Dialog>
      <Dialog open={open === "drawer"} onClose={close} title="Details" drawer>
        <p>Drawer body</p>
      </Dialog>
      <ConfirmDialog
        open={open === "confirm"}
        title="Move 10 profiles to trash?"
        body="You can restore them for 30 days. Then they are deleted."
        actionLabel="Move to trash"
        busy={busy}
        items={Array.from({ length: items }, (_, i) => `Profile ${i + 1}`)}
        onCancel={close}
        onConfirm={() => gallery.set({ busy: true })}
        onStop={() => gallery.set({ busy: false })}
      />
    </section>
  );
}

// The gallery has no daemon state of its own: the proxy dialog's requests go through
// api_request to the test's stand-in.
const GALLERY_DAEMON_URL = "http://127.0.0.1:27100";
const galleryDaemon: DaemonState = {
  client: clientFor(GALLERY_DAEMON_URL),
  connection: { base_url: GALLERY_DAEMON_URL, connected: true, generation: 1 },
  state: { state: "connected", version: undefined },
  generation: 1,
  restart: () => {},
  restarting: false,
  restartError: undefined,
  reportCode: undefined,
  slow: false,
  everConnected: true,
};

function ProxyEntry() {
  const [mode, setMode] = useState<"" | "create" | "edit">("");
  const [record, setRecord] = useState<ProxyRecord>();
  const edit = () => {
    setRecord(undefined);
    setMode("edit");
    const id = window.__proxyRecord?.id;
    if (id) void readProxy(galleryDaemon.client!, id).then(setRecord, (e) => gallery.events.push(`proxy-read:${e}`));
  };
  return (
    <DaemonContext.Provider value={galleryDaemon}>
      <section id="proxy-entry" className="gallery-row">
        <Button id="open-proxy-add" onClick={() => setMode("create")}>Add proxy</Button>
        <Button id="open-proxy-edit" onClick={edit}>Edit proxy</Button>
        <ProxyEntryDialog
          open={mode !== ""}
          mode={mode === "edit" ? "edit" : "create"}
          record={record}
          onClose={() => setMode("")}
          onCreated={(created) => gallery.events.push(`proxies-created:${created.map((p) => p.name).join(",")}`)}
          onUpdated={(saved) => gallery.events.push(`proxy-updated:${saved.name}`)}
        />
      </section>
    </DaemonContext.Provider>
  );
}

const MENU_ITEMS = ["Start", "Stop", "Edit", "Duplicate", "Pin", "Move to folder"].map((label) => ({
  id: `menu.${label.toLowerCase().replace(/ /g, "_")}`,
  label,
  onSelect: () => gallery.events.push(`menu:${label}`),
}));

function MenuDemo({ id, bottom }: { id: string; bottom?: boolean }) {
  const trigger = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState<false | "pointer" | "keyboard">(false);
  return (
    <div className={bottom ? "gallery-bottom" : undefined}>
      <Button ref={trigger} id={id} aria-haspopup="menu" aria-expanded={open !== false}
        onClick={(e) => setOpen(e.detail === 0 ? "keyboard" : "pointer")}>Actions</Button>
      <Menu open={open !== false} anchor={trigger.current} items={MENU_ITEMS} label="Actions for Shop"
        fromKeyboard={open === "keyboard"} onClose={() => setOpen(false)} />
    </div>
  );
}

function Inputs() {
  const { options, count, selected } = useGallery();
  const [value, setValue] = useState<string | undefined>("1");
  const { copy, copied } = useCopy();
  const list = Array.from({ length: options }, (_, i) => ({ value: String(i + 1), label: `Option ${i + 1}`, disabled: i === 2 }));
  return (
    <section id="inputs" className="gallery-row">
      <Tooltip text="First tooltip"><Button id="tip-a">Tip A</Button></Tooltip>
      <Tooltip text="Second tooltip" description><Button id="tip-b">Tip B</Button></Tooltip>
      <Button id="busy" busy busyLabel="Saving…" icon={null}>Save changes</Button>
      <Button id="blocked" disabledReason="Stop the profile first.">Delete</Button>
      <Button id="external" variant="link" external>Release notes</Button>
      <div id="select-box"><Select label="Proxy" options={list} value={value} onChange={setValue} searchable /></div>
      <Button id="copy" onClick={() => void copy("vorn-copy-check")} data-copied={copied}>Copy</Button>
      <Button id="copy-named" onClick={() => void copy("/tmp/x", "Path")}>Copy path</Button>
      <span id="count"><AnimatedCount value={count} /></span>
      <span id="long-path">{shortenPath("/home/alice/.local/share/Vorn/profiles/0b5c1e1d/cookies/export.json")}</span>
      <span id="empty-value"><EmptyValue /></span>
      <HelpButton topic="profiles" screen="Profiles" />
      <div id="selection" style={{ width: 520 }}>
        <SelectionBar count={selected} onClear={() => gallery.set({ selected: 0 })} actions={[
          { id: "start", label: "Start", onSelect: () => {} },
          { id: "stop", label: "Stop", onSelect: () => {} },
          { id: "pin", label: "Pin", onSelect: () => {} },
          { id: "move", label: "Move to folder", onSelect: () => {} },
          { id: "tag", label: "Add tags", onSelect: () => {} },
          { id: "trash", label: "Move to trash", danger: true, onSelect: () => {} },
        ]} />
      </div>
    </section>
  );
}

const DAEMON_DOWN = new InventoryReadError(new Error("api_request failed: cannot connect to the daemon"));

let fetches = 0;
function States() {
  const failing = useQuery({
    queryKey: ["gallery", "load"],
    queryFn: async (): Promise<string[]> => {
      fetches += 1;
      document.documentElement.dataset.fetches = String(fetches);
      throw new Error("daemon.unavailable");
    },
    retry: false,
  });
  const row = (name: string, daemon: DaemonPhase, loading: boolean, error?: unknown) => (
    <div className="gallery-state" data-state={name}>
      <ListState hasData={false} loading={loading} daemon={daemon} error={error} what="profiles"
        onRetry={() => void failing.refetch()} diagnostics={() => "vorn diagnostics"}>
        <p>list</p>
      </ListState>
    </div>
  );
  return (
    <section id="states" className="gallery-row">
      {row("offline", "not_running", false, new Error("x"))}
      {row("error", "connected", false, failing.error ?? undefined)}
      {row("loading", "connected", true)}
      {row("connecting", "connecting", false)}
      <div className="gallery-state" data-state="empty">
        <EmptyState kind="filtered" icon={<SyncScene />} title="No profiles match" body="Try other filters." onClearFilters={() => {}} />
      </div>
      <div className="gallery-state" data-state="team"><EmptyState icon={<TeamScene />} title="No team yet" /></div>
      <div className="gallery-state" data-state="plain-error">
        <LoadErrorPanel what="proxies" error={DAEMON_DOWN} />
      </div>
    </section>
  );
}

function Gallery() {
  return (
    <div className="kit-gallery">
      <main className="kit-gallery-main">
        <ToastHook />
        <Toasts />
        <Dialogs />
        <ProxyEntry />
        <section className="gallery-row"><MenuDemo id="menu-top" /></section>
        <Inputs />
        <States />
        <MenuDemo id="menu-bottom" bottom />
      </main>
      <SidePanel name="Details" storageKey="vorn-kit-gallery-panel"><p>Side panel</p></SidePanel>
    </div>
  );
}

let root = createRoot(document.getElementById("root")!);
function mount() {
  root = createRoot(document.getElementById("root")!);
  root.render(
    <StrictMode>
      <QueryClientProvider client={new QueryClient()}>
        <ToastCenter>
          <Gallery />
        </ToastCenter>
      </QueryClientProvider>
    </StrictMode>,
  );
}
mount();
document.documentElement.setAttribute("data-ready", "true");
