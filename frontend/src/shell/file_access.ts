// The page's file access: choosing, reading and writing files through the host's
// dialogs and its text-file commands, or through a file input and a download when
// the page runs outside the desktop program. The host lets the text commands reach
// only the path its dialog has just answered, so the page reads and writes nothing
// else.

import { invoke, isHost } from "./host_bridge";

export interface FileFilter {
  name: string;
  extensions: readonly string[];
}

export interface OpenedFile {
  /** The file's name, without its folder. */
  name: string;
  text: string;
}

export interface ReadOptions {
  /** The text's encoding; UTF-8 when absent. */
  encoding?: string;
}

/** The largest file a pick outside the host reads. */
export const FILE_LIMIT_BYTES = 16_777_216;
/** How long a pick outside the host waits, once the window has its focus back, for
 *  the file input to report a file. */
export const PICK_FOCUS_WAIT_MS = 1_000;
/** How long a download's object address is kept for the browser to fetch it. */
export const DOWNLOAD_RELEASE_MS = 10_000;

export const FILE_URL_ONLY = "Must be a file URL.";

/** Whether `path` names a file from a root: "/", a drive letter with ":" and a
 *  slash or backslash, or a "\\" share. */
export function isAbsolutePath(path: string): boolean {
  return /^(\/|[A-Za-z]:[\\/]|\\\\)/.test(path.trim());
}

/** The text after the last "/" or "\". */
export const fileNameOf = (path: string): string => path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);

/** The file input's accepted types: each filter extension once, with one leading ".". */
export function acceptedTypes(filters: readonly FileFilter[] = []): string {
  const types = filters.flatMap((filter) => filter.extensions.map((extension) => `.${extension.replace(/^\.+/, "")}`));
  return [...new Set(types)].join(",");
}

// A drive letter is one letter, so "C:\a" is a path and not an address.
const ADDRESS = /^[A-Za-z][A-Za-z0-9+.-]+:/;

const protocolOf = (path: string | URL): string | undefined =>
  path instanceof URL ? path.protocol : ADDRESS.exec(path)?.[0].toLowerCase();

/** The path as the host takes it; an address other than a "file:" one is refused. */
function hostPath(path: string | URL): string {
  const protocol = protocolOf(path);
  if (protocol !== undefined && protocol !== "file:") throw new TypeError(FILE_URL_ONLY);
  return path instanceof URL ? path.href : path;
}

/** The text of a file the host's dialog has just answered. */
export async function readTextFile(path: string | URL, options: ReadOptions = {}): Promise<string> {
  const reply = await invoke<ArrayBuffer>("plugin:fs|read_text_file", { path: hostPath(path), options });
  return new TextDecoder(options.encoding ?? "utf-8").decode(reply);
}

/** Writes `text` as UTF-8 to a file the host's save dialog has just answered. */
export async function writeTextFile(path: string | URL, text: string): Promise<void> {
  const target = hostPath(path);
  await invoke("plugin:fs|write_text_file", new TextEncoder().encode(text), {
    headers: { path: encodeURIComponent(target), options: JSON.stringify({}) },
  });
}

const dialogFilters = (filters: readonly FileFilter[]) =>
  filters.map(({ name, extensions }) => ({ name, extensions: [...extensions] }));

async function openDialog(directory: boolean, title?: string, filters?: readonly FileFilter[]): Promise<string | undefined> {
  const options = Object.freeze({
    multiple: false,
    directory,
    ...(title !== undefined ? { title } : {}),
    ...(filters !== undefined ? { filters: dialogFilters(filters) } : {}),
  });
  const path = await invoke<unknown>("plugin:dialog|open", { options });
  return typeof path === "string" && path !== "" ? path : undefined;
}

/** The file a hidden file input is given; nothing on a cancel, or when the window
 *  has its focus back and no file came within a second. */
function pickWithInput(accept: string): Promise<File | undefined> {
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.accept = accept;
    input.hidden = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onFocus = () => {
      clearTimeout(timer);
      timer = setTimeout(() => finish(undefined), PICK_FOCUS_WAIT_MS);
    };
    const finish = (file: File | undefined) => {
      clearTimeout(timer);
      removeEventListener("focus", onFocus);
      input.remove();
      resolve(file);
    };
    input.addEventListener("change", () => finish(input.files?.[0]), { once: true });
    input.addEventListener("cancel", () => finish(undefined), { once: true });
    addEventListener("focus", onFocus);
    document.body.append(input);
    input.click();
  });
}

/** A text file the user picks: its name and its text read as UTF-8, or nothing when
 *  the pick was cancelled. */
export async function openTextFile(title?: string, filters?: readonly FileFilter[]): Promise<OpenedFile | undefined> {
  if (isHost()) {
    const path = await openDialog(false, title, filters);
    if (path === undefined) return undefined;
    return { name: fileNameOf(path), text: await readTextFile(path) };
  }
  const file = await pickWithInput(acceptedTypes(filters));
  if (!file) return undefined;
  if (file.size > FILE_LIMIT_BYTES) throw new RangeError(`file exceeds ${FILE_LIMIT_BYTES} bytes`);
  return { name: file.name, text: await file.text() };
}

/** Saves `text` where the user chooses, `suggestedName` offered; false when the
 *  choice was cancelled. Outside the host the text is a download. */
export async function saveTextFile(suggestedName: string, text: string, title?: string, filters?: readonly FileFilter[]): Promise<boolean> {
  if (isHost()) {
    const options = Object.freeze({
      defaultPath: suggestedName,
      ...(title !== undefined ? { title } : {}),
      ...(filters !== undefined ? { filters: dialogFilters(filters) } : {}),
    });
    const path = await invoke<unknown>("plugin:dialog|save", { options });
    if (typeof path !== "string" || path === "") return false;
    await writeTextFile(path, text);
    return true;
  }
  const address = URL.createObjectURL(new Blob([text], { type: "text/plain;charset=utf-8" }));
  const link = document.createElement("a");
  link.href = address;
  link.download = suggestedName;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(address), DOWNLOAD_RELEASE_MS);
  return true;
}

/** A folder the user picks in the host's dialog; nothing outside the host. */
export async function pickFolder(title?: string): Promise<string | undefined> {
  return isHost() ? openDialog(true, title) : undefined;
}

/** The path of one file the user picks in the host's dialog; nothing outside the host. */
export async function pickFilePath(title?: string, filters?: readonly FileFilter[]): Promise<string | undefined> {
  return isHost() ? openDialog(false, title, filters) : undefined;
}
