// A daemon client over the page's own `api_request` transport, answered per request
// by a script, for the units that drive the client.

import { QueryClient } from "@tanstack/react-query";
import { createDaemonClient, hostFetch, type ApiRequest } from "../../src/shell/daemon_client";

export type Reply = { status: number; body?: unknown } | { reject: string };

/** `answer` gets each request and its number among those sent, from 1. */
export function scriptedDaemon(answer: (req: ApiRequest, n: number) => Reply | Promise<Reply>) {
  const sent: ApiRequest[] = [];
  const client = createDaemonClient("http://127.0.0.1:27100", {
    fetch: hostFetch(async (req) => {
      sent.push(req);
      const reply = await answer(req, sent.length);
      if ("reject" in reply) throw reply.reject;
      return { status: reply.status, headers: [["content-type", "application/json"]], body: reply.body === undefined ? "" : JSON.stringify(reply.body) };
    }),
  });
  const cache = new QueryClient();
  return { sent, client, cache, context: { cache, client } };
}
