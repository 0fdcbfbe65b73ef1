import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Menu } from "../../src/kit/menu";
import { Tooltip } from "../../src/kit/tooltip";
import { commandRegistry } from "../../src/shell/command_registry";
import { FOLDERS_COLLAPSED_KEY, useFolderColumn } from "../../src/shell/layout";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

describe("folder column state", () => {
  it.each([
    [null, true],
    ["0", false],
    ["1", true],
    ["false", true],
  ])("stored %j starts collapsed: %s", (stored, collapsed) => {
    if (stored !== null) localStorage.setItem(FOLDERS_COLLAPSED_KEY, stored);
    expect(renderHook(() => useFolderColumn()).result.current.collapsed).toBe(collapsed);
  });

  it("toggling writes 0 when shown and 1 when collapsed", () => {
    const { result } = renderHook(() => useFolderColumn());
    act(() => result.current.toggle());
    expect([result.current.collapsed, localStorage.getItem(FOLDERS_COLLAPSED_KEY)]).toEqual([false, "0"]);
    act(() => result.current.toggle());
    expect([result.current.collapsed, localStorage.getItem(FOLDERS_COLLAPSED_KEY)]).toEqual([true, "1"]);
  });
});

describe("the kit and the registry", () => {
  it("a menu item without a handler runs the registered command of its id; a tooltip shows its shortcut", () => {
    vi.useFakeTimers();
    const run = vi.fn();
    const stop = commandRegistry.register({ id: "app.palette", label: "Command palette", shortcut: "Ctrl+K", run });
    const anchor = document.body.appendChild(document.createElement("button"));
    render(<Menu open anchor={anchor} items={[{ id: "app.palette", label: "Command palette" }]} onClose={() => {}} />);
    fireEvent.click(screen.getByRole("menuitem"));
    expect(run).toHaveBeenCalledTimes(1);

    render(<Tooltip text="Search everything" commandId="app.palette"><button>Find</button></Tooltip>);
    fireEvent.pointerEnter(screen.getByText("Find"));
    act(() => vi.advanceTimersByTime(500));
    expect(document.querySelector(".tooltip-shortcut")?.textContent).toBe("Ctrl+K");
    stop();
    anchor.remove();
    vi.useRealTimers();
  });
});
