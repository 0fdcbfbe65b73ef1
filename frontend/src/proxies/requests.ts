// The daemon requests of proxy entry: lines or one proxy created, a saved proxy read
// and changed.

import { unwrap } from "../shell/api_error";
import type { DaemonClient } from "../shell/daemon_client";
import type { ProxyCreateBody, ProxyLinesReply, ProxyPatchBody, ProxyRecord } from "../shell/daemon_paths";
import type { ProxyLineError } from "./paste";

export const BULK_ANSWER = "unexpected bulk answer for a single proxy";

const isRecord = (reply: unknown): reply is ProxyRecord =>
  typeof reply === "object" && reply !== null && typeof (reply as { id?: unknown }).id === "string";

function answerOf(reply: unknown): { created: ProxyRecord[]; errors: ProxyLineError[] } {
  if (isRecord(reply)) return { created: [reply], errors: [] };
  const bulk = (reply ?? {}) as Partial<ProxyLinesReply>;
  return {
    created: Array.isArray(bulk.created) ? bulk.created : [],
    errors: Array.isArray(bulk.errors) ? bulk.errors : [],
  };
}

/** Creates proxies from lines; `errors` number the lines within `lines`. */
export async function createProxiesFromLines(client: DaemonClient, lines: string) {
  return answerOf(unwrap(await client.POST("/v1/proxies", { body: { lines } })));
}

export async function createProxy(client: DaemonClient, body: ProxyCreateBody): Promise<ProxyRecord> {
  const reply = unwrap(await client.POST("/v1/proxies", { body }));
  if (!isRecord(reply)) throw new Error(BULK_ANSWER);
  return reply;
}

export async function updateProxy(client: DaemonClient, id: string, body: ProxyPatchBody): Promise<ProxyRecord | undefined> {
  return unwrap(await client.PATCH("/v1/proxies/{id}", { params: { path: { id } }, body }));
}

/** The full saved proxy, as the form edits it. */
export async function readProxy(client: DaemonClient, id: string): Promise<ProxyRecord | undefined> {
  return unwrap(await client.GET("/v1/proxies/{id}", { params: { path: { id } } }));
}
