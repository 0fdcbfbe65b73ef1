// The page's client of the daemon's HTTP API. Inside the desktop the page never
// holds the daemon's token: every request goes to the host as `api_request`, which
// puts the real token in place of the placeholder, checks the path and returns the
// daemon's reply.

import createClient, { type Client, type Middleware } from "openapi-fetch";
import { isApiError } from "./api_error";
import type { DaemonPaths } from "./daemon_paths";
import { invoke } from "./host_bridge";

export type DaemonClient = Client<DaemonPaths>;

/** What the host replaces with the daemon's token. */
export const PROXIED_TOKEN = "proxied-by-host";

/** The argument of `api_request`. */
export interface ApiRequest {
  method: string;
  path: string;
  query?: Array<[string, string]>;
  headers: Array<[string, string]>;
  body?: unknown;
}

interface HostReply {
  status: number;
  headers: Array<[string, string]>;
  body: string;
}

export type ApiRequestCall = (req: ApiRequest) => Promise<unknown>;

const callHost: ApiRequestCall = (req) => invoke("api_request", { req });

/** A rejection of `api_request`. The host answers its own failures as bare text
 *  (daemon down, connection changed, path refused): they become errors the transient
 *  test can read. An argument refusal is the page's own fault and is never
 *  retried; a host error object travels unchanged to the error texts. */
function hostFailure(error: unknown): unknown {
  if (typeof error !== "string") return error;
  if (error.startsWith("invalid args `")) return new Error(error);
  return new Error(`api_request failed: ${error}`);
}

function toResponse(reply: unknown): Response {
  const r = reply as Partial<HostReply> | null;
  if (typeof r?.status !== "number" || !Array.isArray(r.headers) || typeof r.body !== "string") {
    throw new Error("api_request gave a reply without status, headers and body");
  }
  // The host passes on no length header, so an empty body is marked as none here:
  // a success without a body is then no data rather than broken JSON.
  const headers = new Headers(r.headers);
  if (r.body === "") headers.set("content-length", "0");
  try {
    return new Response(r.body === "" ? null : r.body, { status: r.status, headers });
  } catch (error) {
    throw new Error(`api_request gave an unusable reply: ${(error as Error).message}`);
  }
}

/** The fetch function of the desktop build: a request as the `api_request`
 *  argument, the host's {status, headers, body} back as a response. */
export function hostFetch(call: ApiRequestCall = callHost) {
  return async (request: Request): Promise<Response> => {
    const url = new URL(request.url);
    const query = [...url.searchParams] as Array<[string, string]>;
    const text = await request.text();
    // The host writes a body's content type itself; a second one of the page's
    // would make the daemon's request malformed.
    const headers = [...request.headers]
      .map(([name, value]) => [name.toLowerCase(), value] as [string, string])
      .filter(([name]) => text === "" || name !== "content-type");
    const req: ApiRequest = {
      method: request.method,
      path: url.pathname,
      ...(query.length > 0 ? { query } : {}),
      headers,
      ...(text !== "" ? { body: JSON.parse(text) } : {}),
    };
    let reply: unknown;
    try {
      reply = await call(req);
    } catch (error) {
      throw hostFailure(error);
    }
    return toResponse(reply);
  };
}

function authorization(token: string): Middleware {
  return {
    onRequest({ request }) {
      request.headers.set("authorization", `Bearer ${token}`);
      return request;
    },
  };
}

export const trimBase = (baseUrl: string) => baseUrl.replace(/\/+$/, "");

export function createDaemonClient(
  baseUrl: string,
  { token = PROXIED_TOKEN, fetch = hostFetch() }: { token?: string; fetch?: (request: Request) => Promise<Response> } = {},
): DaemonClient {
  const client = createClient<DaemonPaths>({ baseUrl: trimBase(baseUrl), fetch });
  client.use(authorization(token));
  return client;
}

// One client per daemon address for the page's lifetime: a daemon that moved gets
// a new one, and the old one is kept but no longer handed out.
const clients = new Map<string, DaemonClient>();

export function clientFor(baseUrl: string): DaemonClient {
  const key = trimBase(baseUrl);
  let client = clients.get(key);
  if (!client) {
    client = createDaemonClient(key);
    clients.set(key, client);
  }
  return client;
}

/** The client a change needs; without one the change fails at once, as a request
 *  that could not be sent. */
export function requireClient(client: DaemonClient | undefined): DaemonClient {
  if (!client) throw new TypeError("daemon not connected");
  return client;
}

/** The development server's daemon outside the host: both settings non-empty. */
export function devConnection(baseUrl: string | undefined, token: string | undefined) {
  const base = baseUrl?.trim() ?? "";
  const secret = token?.trim() ?? "";
  return base && secret ? { base_url: trimBase(base), token: secret } : undefined;
}

/** The daemon's event stream address for a direct connection (development only). */
export function eventsAddress(baseUrl: string, token: string): string {
  const url = new URL(baseUrl);
  url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
  url.pathname = `${url.pathname.replace(/\/+$/, "")}/v1/events`;
  url.search = new URLSearchParams({ token }).toString();
  url.hash = "";
  return url.toString();
}

/**
 * A read with optional boolean query flags the daemon may not know. On
 * "validation_failed" the flags named in the error are dropped (all of them when
 * none is named) and the read is repeated, until it succeeds, fails otherwise, or
 * no flag is left to drop.
 */
export async function withOptionalFlags<T>(flags: readonly string[], read: (flags: string[]) => Promise<T>): Promise<T> {
  let active = [...flags];
  for (;;) {
    try {
      return await read(active);
    } catch (error) {
      if (!isApiError(error) || error.code !== "validation_failed" || active.length === 0) throw error;
      const said = `${error.message} ${JSON.stringify(error.details ?? null)}`;
      const named = active.filter((flag) => said.includes(flag));
      active = named.length > 0 ? active.filter((flag) => !named.includes(flag)) : [];
    }
  }
}
