import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  acceptedTypes, DOWNLOAD_RELEASE_MS, FILE_LIMIT_BYTES, isAbsolutePath, openTextFile, pickFilePath, pickFolder,
  PICK_FOCUS_WAIT_MS, readTextFile, saveTextFile, writeTextFile,
} from "../../src/shell/file_access";

afterEach(() => {
  delete window.__VORN_IPC__;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function fakeBridge(reply: (command: string, args: unknown) => unknown) {
  const calls: Array<{ command: string; args: unknown; options: unknown }> = [];
  window.__VORN_IPC__ = {
    invoke: vi.fn(async (command: string, args: unknown, options: unknown) => {
      calls.push({ command, args, options });
      return reply(command, args);
    }),
    transformCallback: vi.fn(() => 1),
    unregisterCallback: vi.fn(),
    event: { unregisterListener: vi.fn() },
  };
  return calls;
}

describe("file rules", () => {
  it.each([
    ["/a", true], ["C:\\a", true], ["c:/a", true], ["\\\\server\\share", true], ["  /a  ", true],
    ["a/b", false], ["C:a", false], ["", false], ["~/a", false],
  ])("%j is absolute: %s", (path, expected) => {
    expect(isAbsolutePath(path)).toBe(expected);
  });

  it.each([
    [[{ name: "Cookies", extensions: ["json", ".json"] }, { name: "Text", extensions: ["txt"] }], ".json,.txt"],
    [[{ name: "Archive", extensions: ["..zip", "crx"] }], ".zip,.crx"],
    [[], ""],
  ])("accepts %j as %j", (filters, expected) => {
    expect(acceptedTypes(filters)).toBe(expected);
  });
});

describe("the text commands inside the host", () => {
  it.each([
    ["an https address", new URL("https://example.com/cookies.txt")],
    ["a data address given as text", "data:text/plain,x"],
    ["an https address given as text", "HTTPS://example.com/a"],
  ])("refuse %s before invoking anything", async (_name, path) => {
    const calls = fakeBridge(() => null);
    await expect(readTextFile(path)).rejects.toThrow(new TypeError("Must be a file URL."));
    await expect(writeTextFile(path, "x")).rejects.toThrow(new TypeError("Must be a file URL."));
    expect(calls).toEqual([]);
  });

  it("reads and writes a file address and a drive path as given", async () => {
    const calls = fakeBridge(() => new TextEncoder().encode("ü").buffer);
    expect(await readTextFile(new URL("file:///home/u/a%20b.txt"))).toBe("ü");
    await writeTextFile("C:\\Users\\u\\out put.json", "é");
    expect(calls[0]).toMatchObject({ command: "plugin:fs|read_text_file", args: { path: "file:///home/u/a%20b.txt", options: {} } });
    expect(calls[1]).toMatchObject({
      command: "plugin:fs|write_text_file",
      options: { headers: { path: "C%3A%5CUsers%5Cu%5Cout%20put.json", options: "{}" } },
    });
    expect([...(calls[1]!.args as Uint8Array)]).toEqual([0xc3, 0xa9]);
  });

  it("opens through a frozen dialog request and hands on the host's refusal unchanged", async () => {
    const refusal = "path not permitted";
    const calls = fakeBridge((command) => {
      if (command === "plugin:dialog|open") return "C:\\Data\\cookies.txt";
      throw refusal;
    });
    await expect(openTextFile("Import cookies", [{ name: "Cookies", extensions: ["json", "txt"] }])).rejects.toBe(refusal);
    const { options } = calls[0]!.args as { options: object };
    expect(Object.isFrozen(options)).toBe(true);
    expect(options).toEqual({ multiple: false, directory: false, title: "Import cookies", filters: [{ name: "Cookies", extensions: ["json", "txt"] }] });
    expect(calls[1]!.args).toEqual({ path: "C:\\Data\\cookies.txt", options: {} });
  });
});

describe("the file utilities outside the host", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  const input = () => document.querySelector<HTMLInputElement>("input[type=file]")!;

  it("gives nothing when the window has its focus back and no file came within a second", async () => {
    let result: unknown = "pending";
    void openTextFile("Import cookies", [{ name: "Cookies", extensions: ["json", "txt"] }]).then((r) => (result = r));
    expect(input().accept).toBe(".json,.txt");
    window.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(PICK_FOCUS_WAIT_MS - 1);
    expect(result).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toBeUndefined();
    expect(document.querySelector("input[type=file]")).toBeNull();
  });

  it("refuses a file over 16777216 bytes and reads one at the limit", async () => {
    const pick = (size: number, name: string) => {
      const opened = openTextFile();
      Object.defineProperty(input(), "files", { value: [new File([new Uint8Array(size).fill(0x61)], name)] });
      input().dispatchEvent(new Event("change"));
      return opened;
    };
    await expect(pick(FILE_LIMIT_BYTES + 1, "big.txt")).rejects.toThrow(new RangeError("file exceeds 16777216 bytes"));
    const read = await pick(FILE_LIMIT_BYTES, "edge.txt");
    expect(read?.name).toBe("edge.txt");
    expect(read?.text.length).toBe(FILE_LIMIT_BYTES);
  });

  it("gives nothing on a cancelled pick", async () => {
    const opened = openTextFile();
    input().dispatchEvent(new Event("cancel"));
    expect(await opened).toBeUndefined();
  });

  it("saves as one download of plain UTF-8 text and releases its address after ten seconds", async () => {
    const made: Blob[] = [];
    vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => {
      made.push(blob as Blob);
      return "blob:vorn/1";
    });
    const released = vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => undefined);
    const clicked: HTMLAnchorElement[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this);
    });
    expect(await saveTextFile("Shop-cookies.json", "[]", "Save cookies")).toBe(true);
    expect(made.map((blob) => blob.type)).toEqual(["text/plain;charset=utf-8"]);
    expect(await made[0]!.text()).toBe("[]");
    expect(clicked.map((a) => [a.download, a.href])).toEqual([["Shop-cookies.json", "blob:vorn/1"]]);
    await vi.advanceTimersByTimeAsync(DOWNLOAD_RELEASE_MS - 1);
    expect(released).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(released).toHaveBeenCalledWith("blob:vorn/1");
  });

  it("picks neither a folder nor a file path", async () => {
    expect(await pickFolder("Choose a folder")).toBeUndefined();
    expect(await pickFilePath("Choose a file", [{ name: "Archive", extensions: ["zip"] }])).toBeUndefined();
    expect(document.querySelector("input")).toBeNull();
  });
});
