// The page's only way to reach the desktop program: host commands, host events and
// the host log, over the bridge the program injects as `window.__VORN_IPC__`.

export interface HostEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface VornIpc {
  invoke(command: string, args?: unknown, options?: InvokeOptions): Promise<unknown>;
  transformCallback(callback: (data: never) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  event: { unregisterListener(event: string, eventId: number): void };
}

export interface InvokeOptions {
  headers?: Record<string, string> | Headers;
}

/** The host's failure of a command, kept unchanged for the error texts. */
export interface HostCommandError {
  code: string;
  message: string;
  status: number;
  details: unknown;
}

export type EventTarget =
  | { kind: "Any" }
  | { kind: "AnyLabel"; label: string }
  | Record<string, unknown>;

export type StopListening = () => Promise<void>;

export const LogLevel = { Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 } as const;
export type LogLevel = (typeof LogLevel)[keyof typeof LogLevel];

export interface LogFields {
  file?: string;
  line?: number;
  keyValues?: Record<string, string>;
}

declare global {
  interface Window {
    __VORN_IPC__?: VornIpc;
  }
}

function ipc(): VornIpc | undefined {
  return typeof window === "undefined" ? undefined : window.__VORN_IPC__;
}

/** Whether the page runs inside the desktop host. */
export function isHost(): boolean {
  return ipc() !== undefined;
}

export function invoke<T = unknown>(
  command: string,
  args: unknown = {},
  options?: InvokeOptions,
): Promise<T> {
  const bridge = ipc();
  if (!bridge) {
    return Promise.reject(new Error(`${command} is only available inside the desktop app`));
  }
  return bridge.invoke(command, args, options) as Promise<T>;
}

export function isHostCommandError(error: unknown): error is HostCommandError {
  const e = error as Partial<HostCommandError> | null;
  return typeof e === "object" && e !== null && typeof e.code === "string" && typeof e.status === "number";
}

/** A command this host does not offer: this build's "command.unavailable", or the
 *  framework's refusal of an unknown command. Never a failure worth retrying. */
export function isCommandUnavailable(error: unknown): boolean {
  if (isHostCommandError(error)) return error.code === "command.unavailable";
  return typeof error === "string" && /^Command \S+ not found$/.test(error);
}

function targetFor(target: string | EventTarget | undefined): EventTarget {
  if (typeof target === "string") return { kind: "AnyLabel", label: target };
  return target ?? { kind: "Any" };
}

export async function unlisten(event: string, eventId: number): Promise<void> {
  ipc()?.event.unregisterListener(event, eventId);
  await invoke("plugin:event|unlisten", { event, eventId });
}

export async function listen<T>(
  event: string,
  handler: (event: HostEvent<T>) => void,
  target?: string | EventTarget,
): Promise<StopListening> {
  const bridge = ipc();
  if (!bridge) throw new Error(`plugin:event|listen is only available inside the desktop app`);
  const callback = bridge.transformCallback(handler as (data: never) => void);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target: targetFor(target), handler: callback });
  } catch (error) {
    bridge.unregisterCallback(callback);
    throw error;
  }
  return () => unlisten(event, eventId);
}

/**
 * Where a log call came from, read from the stack of an error made inside the
 * logging function two calls below the caller. Two stack forms exist: V8's, which
 * begins with "Error" and has "at" frames, and the webview's "name@file:line:column".
 */
export function callerLocation(stack: string | undefined): string | undefined {
  if (!stack) return undefined;
  const lines = stack.split("\n");
  if (lines[0]?.startsWith("Error")) {
    const frame = lines[3]?.trim();
    if (!frame?.startsWith("at ")) return undefined;
    const body = frame.slice(3);
    const named = /^(.*?) \((.*)\)$/.exec(body);
    return named ? `${named[1]}@${named[2]}` : `<anonymous>@${body}`;
  }
  const frames = lines
    .filter((line) => line.length > 0)
    .map((line) => line.split("@"))
    .filter((parts) => !parts[parts.length - 1].includes("[native code]"));
  return frames[2]?.join("@");
}

export async function hostLog(level: LogLevel, message: string, fields: LogFields = {}): Promise<void> {
  const location = callerLocation(new Error().stack);
  await invoke("plugin:log|log", {
    level,
    message,
    location,
    file: fields.file,
    line: fields.line,
    keyValues: fields.keyValues,
  });
}
