// Console warnings and errors reach the host log as well as the console.

import { hostLog, LogLevel } from "./host_bridge";
import { formatLogText, type LogContext } from "./log_format";

type ConsoleMethod = (...args: unknown[]) => void;
type MarkedConsole = Console & { __vornForwarded?: boolean };

export type HostLogWriter = (level: LogLevel, message: string) => Promise<void>;

/** Wraps console.warn and console.error; returns the function that undoes it. A
 *  console already wrapped is left alone, so each message is forwarded once. */
export function forwardConsole(
  context: LogContext,
  write: HostLogWriter = (level, message) => hostLog(level, message),
  target: Console = console,
): () => void {
  const marked = target as MarkedConsole;
  if (marked.__vornForwarded) return () => {};
  const original = { warn: target.warn, error: target.error };

  const wrap = (method: ConsoleMethod, level: LogLevel): ConsoleMethod =>
    function forwarded(this: unknown, ...args: unknown[]) {
      method.apply(this, args);
      void context
        .ready()
        .then(() => write(level, formatLogText(args, context.folders())))
        .catch(() => {});
    };

  target.warn = wrap(original.warn, LogLevel.Warn);
  target.error = wrap(original.error, LogLevel.Error);
  marked.__vornForwarded = true;
  return () => {
    target.warn = original.warn;
    target.error = original.error;
    delete marked.__vornForwarded;
  };
}
