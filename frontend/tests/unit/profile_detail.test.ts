import { describe, expect, it } from "vitest";
import { extensionPathsOf, profileExtensions, profileFolder, runtimeOf } from "../../src/profiles/profile_detail";

const ID = "3f2a9c1e-8b3a-4d4f-8e2b-6a7f8e9d0c1b";

describe("the profile's folder", () => {
  it.each([
    ["a Windows data folder with a trailing separator", "C:\\Users\\u\\Vorn\\", `C:\\Users\\u\\Vorn\\profiles\\${ID}`],
    ["a Linux data folder with a trailing separator", "/home/u/Vorn/", `/home/u/Vorn/profiles/${ID}`],
    ["a data folder with both separators", "C:\\Users\\u/Vorn", `C:\\Users\\u/Vorn/profiles/${ID}`],
    ["a run of trailing separators", "/home/u/Vorn//\\", `/home/u/Vorn/profiles/${ID}`],
  ])("inside %s", (_what, dataDir, folder) => {
    expect(profileFolder(dataDir, ID)).toBe(folder);
  });
});

describe("the profile's extensions", () => {
  const library = [
    { id: "dark", path: "C:\\Ext\\Dark", name: "Dark Reader", icon_data_url: "data:image/png;base64,AA==" },
    { id: "block", path: "/home/u/ext/block", name: "Blocker" },
  ];

  it("matches each path to the library by its key, else names it by its last segment", () => {
    expect(profileExtensions(["c:/ext/dark/", "/home/u/ext/block", "/home/u/other/Tabs/", "/home/u/ext/Block"], library)).toEqual([
      { path: "c:/ext/dark/", name: "Dark Reader", icon: "data:image/png;base64,AA==", inLibrary: true },
      { path: "/home/u/ext/block", name: "Blocker", inLibrary: true },
      { path: "/home/u/other/Tabs/", name: "Tabs", inLibrary: false },
      { path: "/home/u/ext/Block", name: "Block", inLibrary: false },
    ]);
  });

  it("reads the paths and the runtime from the detail, ignoring other shapes", () => {
    expect(extensionPathsOf({ launch: { extensions: ["/a", 3, "/b"] } })).toEqual(["/a", "/b"]);
    expect(extensionPathsOf({ launch: { extensions: "/a" } })).toEqual([]);
    expect(runtimeOf({ runtime: null })).toBeNull();
    expect(runtimeOf({ runtime: { pid: 7 } })).toEqual({ pid: 7 });
    expect(runtimeOf(undefined)).toBeNull();
  });
});
