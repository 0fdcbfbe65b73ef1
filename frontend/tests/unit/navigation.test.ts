import { afterEach, describe, expect, it, vi } from "vitest";
import { CommandRegistry, type Command } from "../../src/shell/command_registry";
import { createRouter, pageAddress, parseRoute } from "../../src/shell/routes";
import { matchesShortcut, shortcutText, type KeyState } from "../../src/shell/shortcuts";
import { indicatorTop } from "../../src/shell/sidebar";

afterEach(() => {
  history.replaceState(null, "", "#");
  document.body.innerHTML = "";
});

describe("routes", () => {
  it.each([
    ["", "profiles", {}, undefined],
    ["#/", "profiles", {}, undefined],
    ["#/nowhere", "profiles", {}, undefined],
    ["#/proxies", "proxies", {}, undefined],
    ["#/trash?x=1", "trash", { x: "1" }, undefined],
    ["#/team/extra?tab=members&q=a%20b", "team", { tab: "members", q: "a b" }, undefined],
    ["#engine", "settings", {}, "engine"],
    ["#/engine", "settings", {}, "engine"],
    ["#/settings/engine", "settings", {}, "engine"],
    ["#/settings?section=data", "settings", { section: "data" }, "data"],
    ["#/settings/nowhere", "settings", {}, undefined],
  ])("%j is %s", (hash, page, params, section) => {
    const route = parseRoute(hash);
    expect([route.page, Object.fromEntries(route.params), route.section]).toEqual([page, params, section]);
  });

  it.each([
    ["profiles", undefined, "#/profiles"],
    ["engine", undefined, "#/settings/engine"],
    ["trash", { x: "1" }, "#/trash?x=1"],
    ["proxies", { q: "a b&c" }, "#/proxies?q=a+b%26c"],
    ["sync", {}, "#/sync"],
  ] as const)("the address of %s with %j is %s", (page, params, address) => {
    expect(pageAddress(page, params)).toBe(address);
    if (params) expect(Object.fromEntries(parseRoute(address).params)).toEqual(params);
  });

  it("replaces a legacy engine address in place on load and on a later change; parameters replace the entry", () => {
    history.replaceState(null, "", "#engine");
    const length = history.length;
    const router = createRouter();
    const seen: string[] = [];
    const stop = router.subscribe(() => seen.push(location.hash));
    expect([location.hash, router.current().page, router.current().section]).toEqual(["#/settings/engine", "settings", "engine"]);

    history.replaceState(null, "", "#/engine");
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    expect(location.hash).toBe("#/settings/engine");

    history.replaceState(null, "", "#/trash");
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    router.setParams({ x: "1" });
    expect([location.hash, Object.fromEntries(router.current().params)]).toEqual(["#/trash?x=1", { x: "1" }]);
    expect(history.length).toBe(length);
    expect(seen).toEqual(["#/trash", "#/trash?x=1"]);
    stop();
  });
});

const keys = (key: string, mods: Partial<KeyState> = {}): KeyState => ({
  key, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods,
});

describe("shortcut matching", () => {
  // [shortcut, event, on a Mac, elsewhere]
  it.each([
    ["Ctrl+D", keys("d", { ctrlKey: true }), false, true],
    ["Ctrl+D", keys("d", { metaKey: true }), true, false],
    ["Ctrl+D", keys("D", { ctrlKey: true, shiftKey: true }), false, false],
    ["Ctrl+D", keys("d", { ctrlKey: true, metaKey: true }), false, false],
    ["Ctrl+D", keys("d", { ctrlKey: true, altKey: true }), false, false],
    ["/", keys("/"), true, true],
    ["/", keys("/", { shiftKey: true }), true, true],
    ["/", keys("/", { ctrlKey: true }), false, false],
    ["Ctrl+Shift+P", keys("P", { ctrlKey: true, shiftKey: true }), false, true],
    ["Ctrl+Shift+P", keys("p", { ctrlKey: true }), false, false],
    ["Ctrl+Shift+P", keys("P", { metaKey: true, shiftKey: true }), true, false],
    ["Ctrl+,", keys(",", { ctrlKey: true }), false, true],
    ["Del", keys("Delete"), true, true],
    ["Del", keys("Backspace"), false, false],
    ["Esc", keys("Escape"), true, true],
    ["Space", keys(" "), true, true],
    ["Space", keys(" ", { shiftKey: true }), false, false],
    ["Up", keys("ArrowUp"), true, true],
    ["Down", keys("ArrowDown"), true, true],
    ["Left", keys("ArrowLeft"), true, true],
    ["Right", keys("ArrowRight"), true, true],
    ["F2", keys("F2"), true, true],
    ["Enter", keys("Enter", { shiftKey: true }), false, false],
  ])("%s against %j: Mac %s, elsewhere %s", (shortcut, event, mac, other) => {
    expect([matchesShortcut(shortcut, event, true), matchesShortcut(shortcut, event, false)]).toEqual([mac, other]);
  });

  it.each([
    ["Ctrl+Shift+P", "⇧⌘P", "Ctrl+Shift+P"],
    ["Alt+Shift+Ctrl+X", "⌥⇧⌘X", "Ctrl+Alt+Shift+X"],
    ["Del", "Del", "Del"],
    ["Esc", "Esc", "Esc"],
    ["Up", "↑", "↑"],
    ["Enter", "Enter", "Enter"],
    ["Ctrl+K", "⌘K", "Ctrl+K"],
    ["Ctrl+,", "⌘,", "Ctrl+,"],
    ["Space", "Space", "Space"],
    ["f2", "F2", "F2"],
    ["Ctrl+home", "⌘Home", "Ctrl+Home"],
  ])("%s shows as %s on a Mac and %s elsewhere", (shortcut, mac, other) => {
    expect([shortcutText(shortcut, true), shortcutText(shortcut, false)]).toEqual([mac, other]);
  });
});

function registry() {
  const target = new EventTarget();
  const add = vi.spyOn(target, "addEventListener");
  const commands = new CommandRegistry({ target: target as unknown as Window, mac: () => false });
  const press = (key: string, init: KeyboardEventInit = {}, on: Element = document.body) => {
    const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init });
    Object.defineProperty(event, "target", { value: on });
    target.dispatchEvent(event);
    return event;
  };
  return { commands, press, add };
}

const command = (id: string, extra: Partial<Command> = {}): Command & { run: ReturnType<typeof vi.fn> } =>
  ({ id, label: id, run: vi.fn(), ...extra }) as Command & { run: ReturnType<typeof vi.fn> };

describe("CommandRegistry", () => {
  it("the latest registration of an id wins, listed once; removing it gives the earlier back", () => {
    const { commands, press } = registry();
    const first = command("app.settings", { shortcut: "Ctrl+," });
    const later = command("app.settings", { shortcut: "Ctrl+," });
    const palette = command("app.palette", { shortcut: "Ctrl+K" });
    commands.register(first);
    commands.register(palette);
    const drop = commands.register(later);
    expect(commands.active()).toEqual([palette, later]);
    press(",", { ctrlKey: true });
    expect(commands.run("app.settings")).toBe(true);
    expect([first.run.mock.calls.length, later.run.mock.calls.length]).toEqual([0, 2]);
    drop();
    press(",", { ctrlKey: true });
    expect(first.run).toHaveBeenCalledTimes(1);
    expect(commands.active()).toEqual([first, palette]);
  });

  it("lists and runs only commands whose test passes, and runs only enabled ones", () => {
    const { commands } = registry();
    let shown = false;
    const hidden = command("a", { when: () => shown });
    const off = command("b", { enabled: () => false });
    commands.register(hidden);
    commands.register(off);
    expect(commands.active().map((c) => c.id)).toEqual(["b"]);
    expect([commands.run("a"), commands.run("b"), commands.run("missing")]).toEqual([false, false, false]);
    shown = true;
    expect(commands.run("a")).toBe(true);
    expect(off.run).not.toHaveBeenCalled();
  });

  it("listens to the window only while a registered command has a shortcut", () => {
    const { commands, add } = registry();
    const removed = vi.spyOn(EventTarget.prototype, "removeEventListener");
    const plain = commands.register(command("a"));
    expect(add).not.toHaveBeenCalled();
    const keyed = commands.register(command("b", { shortcut: "F2" }));
    expect(add).toHaveBeenCalledTimes(1);
    keyed();
    expect(removed).toHaveBeenCalledWith("keydown", expect.any(Function));
    plain();
    removed.mockRestore();
  });

  it("takes a key by fields, menus, modal dialogs, repeats and earlier handling", () => {
    const { commands, press } = registry();
    document.body.innerHTML =
      '<input type="search" id="search"><input type="checkbox" id="box"><div role="menu"><button id="item"></button></div>' +
      '<div contenteditable="true" id="edit"></div>';
    const byId = (id: string) => document.getElementById(id)!;
    const duplicate = command("profile.duplicate", { shortcut: "Ctrl+D" });
    const settings = command("app.settings", { shortcut: "Ctrl+,", inInputs: true });
    commands.register(duplicate);
    commands.register(settings);

    const cases: Array<[string, KeyboardEventInit, Element, boolean, boolean]> = [
      ["d", { ctrlKey: true }, document.body, true, true],
      ["d", { ctrlKey: true }, byId("search"), false, false],
      ["d", { ctrlKey: true }, byId("edit"), false, false],
      ["d", { ctrlKey: true }, byId("box"), true, true],
      ["d", { ctrlKey: true }, byId("item"), false, false],
      ["d", { ctrlKey: true, repeat: true }, document.body, false, true],
      [",", { ctrlKey: true }, byId("search"), true, true],
      ["d", { ctrlKey: true, isComposing: true }, document.body, false, false],
    ];
    for (const [key, init, on, runs, prevented] of cases) {
      duplicate.run.mockClear();
      settings.run.mockClear();
      const event = press(key, init, on);
      expect([duplicate.run.mock.calls.length + settings.run.mock.calls.length > 0, event.defaultPrevented]).toEqual([runs, prevented]);
    }

    const dialog = document.body.appendChild(document.createElement("dialog"));
    dialog.setAttribute("aria-modal", "true");
    dialog.showModal();
    duplicate.run.mockClear();
    expect(press("d", { ctrlKey: true }).defaultPrevented).toBe(false);
    commands.register(command("app.notifications", { shortcut: "F6", inModal: true, inInputs: true }));
    expect(press("F6").defaultPrevented).toBe(true);
    expect(duplicate.run).not.toHaveBeenCalled();
  });

  it("shows the shortcut of the latest active registration", () => {
    const { commands } = registry();
    commands.register(command("app.palette", { shortcut: "Ctrl+K" }));
    expect([commands.shortcut("app.palette"), commands.shortcut("missing")]).toEqual(["Ctrl+K", undefined]);
  });
});

describe("sidebar indicator", () => {
  it.each([
    [100, 32, 0, 106],
    [100, 33, 10, 97],
    [57.4, 32, 0, 63],
  ])("an entry at %d, %d high, in a sidebar at %d sits at %d", (top, height, sidebarTop, expected) => {
    const rect = (y: number, h: number) => ({ top: y, height: h }) as DOMRect;
    expect(indicatorTop(rect(top, height), rect(sidebarTop, 900))).toBe(expected);
  });
});
