// How often a failed read is tried again. `failures` counts the failures so far (0
// at the first); each rule answers whether to try again and how long to wait first.

import { InventoryReadError, isApiError, isTransient } from "./api_error";
import { isCommandUnavailable } from "./host_bridge";

export interface RetryRule {
  retry: (failures: number, error: unknown) => boolean;
  retryDelay: (failures: number) => number;
}

const statusOf = (error: unknown) => (error as { status?: unknown } | null)?.status;
const codeOf = (error: unknown) => (error as { code?: unknown } | null)?.code;

export function retryDelay(failures: number): number {
  return Math.min(200 * 2 ** failures, 1000);
}

/** Every query's rule unless it sets its own. A conflict is often a read racing a
 *  write, so it gets exactly one more try. */
export const defaultRetry: RetryRule = {
  retry: (failures, error) => {
    if (isCommandUnavailable(error)) return false;
    if (failures < 5 && (isTransient(error) || (isApiError(error) && error.status === 503))) return true;
    return failures === 0 && isApiError(error) && error.status === 409;
  },
  retryDelay,
};

const SYNC_BUSY = new Set(["sync.conflict", "sync.store_unavailable"]);

/** Inventory reads: the daemon's sync work briefly holds the store. */
export const inventoryRetry: RetryRule = {
  retry: (failures, error) =>
    defaultRetry.retry(failures, error) || (failures < 3 && SYNC_BUSY.has(codeOf(error) as string)),
  retryDelay,
};

/** Sync, team and workspace reads: they depend on the account service behind the
 *  daemon, so they wait longer; a refusal of the request itself (4xx), an outdated
 *  client (426) or a sync reset is final. */
export const accountScopedRetry: RetryRule = {
  retry: (failures, error) => {
    if (failures >= 8 || isCommandUnavailable(error)) return false;
    const status = statusOf(error);
    if (status === 426 || codeOf(error) === "sync.reset_required") return false;
    // A failed inventory read carries no status: its cause's transience and a
    // briefly held sync store decide.
    if (error instanceof InventoryReadError) return error.transient || error.code === "sync.store_unavailable";
    if (status === 0) return true;
    if (typeof status === "number" && status >= 400 && status < 500) return false;
    return isTransient(error);
  },
  retryDelay: (failures) => Math.min(500 * 2 ** failures, 2000),
};
