import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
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
