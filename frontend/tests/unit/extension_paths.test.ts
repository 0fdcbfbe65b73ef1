import { describe, expect, it } from "vitest";
import {
  extensionPathKey, foreignPaths, samePathSets, selectedLibraryIds, toggleExtensionPath,
} from "../../src/engines/extension_paths";

const key = extensionPathKey;

describe("the extension path key", () => {
  it.each([
    ["a trailing backslash", "C:\\Ext\\Dark\\", "C:\\Ext\\Dark", true],
    ["forward slashes in another letter case", "c:/ext/dark", "C:\\Ext\\Dark", true],
    ["forward slashes and a trailing one", "C:/Ext/Dark/", "C:\\Ext\\Dark", true],
    ["a run of trailing separators", "C:\\Ext\\Dark\\/\\", "c:/ext/dark", true],
    ["a Linux path with a trailing slash", "/home/u/ext/", "/home/u/ext", true],
    ["a Linux path in another letter case", "/Home/u/ext", "/home/u/ext", false],
    ["a Linux path with backslashes", "/home/u\\ext", "/home/u/ext", false],
    ["a drive letter without a separator", "C:Ext", "c:ext", false],
    ["a network share in another letter case", "\\\\Server\\Share\\x", "\\\\server\\share\\x", false],
  ])("%s", (_what, a, b, same) => {
    expect(key(a) === key(b)).toBe(same);
  });

  it("keeps a drive path's key in its Windows form", () => {
    expect(key("C:/Users/Ana/Ext/")).toBe("c:\\users\\ana\\ext");
  });
});

const LIBRARY = [
  { id: "dark", path: "C:\\Ext\\Dark" },
  { id: "block", path: "/home/u/ext/block" },
  { id: "json", path: "/home/u/ext/json/" },
];

describe("the profile's extension paths against the library", () => {
  it.each([
    ["no paths", [], [], []],
    ["paths in other spellings", ["c:/ext/dark/", "/home/u/ext/json"], ["dark", "json"], []],
    ["a path outside the library, kept as written", ["/home/u/ext/block/", "D:\\Other\\"], ["block"], ["D:\\Other\\"]],
    ["two spellings of one entry", ["C:/Ext/Dark", "c:\\ext\\dark\\"], ["dark"], []],
    ["a Linux path that differs in letter case", ["/home/u/ext/Block"], [], ["/home/u/ext/Block"]],
  ])("%s: selected ids in library order, and the foreign paths", (_what, paths, selected, foreign) => {
    expect(selectedLibraryIds(paths, LIBRARY)).toEqual(selected);
    expect(foreignPaths(paths, LIBRARY)).toEqual(foreign);
  });

  it.each([
    ["on: every spelling goes, the entry's path is appended", ["c:/ext/dark/", "/x", "C:\\Ext\\Dark"], true, ["/x", "C:\\Ext\\Dark"]],
    ["on when absent", ["/x"], true, ["/x", "C:\\Ext\\Dark"]],
    ["off: every spelling goes", ["c:/ext/dark/", "/x", "C:/EXT/DARK"], false, ["/x"]],
    ["off when absent", ["/x"], false, ["/x"]],
  ])("toggles %s", (_what, paths, on, toggled) => {
    expect(toggleExtensionPath(paths, LIBRARY[0]!, on)).toEqual(toggled);
  });

  it.each([
    ["the same keys in another order and spelling", ["C:\\Ext\\Dark", "/a/"], ["/a", "c:/ext/dark"], true],
    ["a repeated path", ["/a", "/a/"], ["/a"], true],
    ["one path more", ["/a"], ["/a", "/b"], false],
    ["another path", ["/a", "/b"], ["/a", "/c"], false],
    ["both empty", [], [], true],
  ])("compares as key sets: %s", (_what, a, b, same) => {
    expect(samePathSets(a, b)).toBe(same);
    expect(samePathSets(b, a)).toBe(same);
  });
});
