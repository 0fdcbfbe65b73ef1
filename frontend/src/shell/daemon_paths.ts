// The daemon routes the page calls, in the shape the typed client reads. Each screen
// adds the routes it uses.

/** The daemon's failure body. */
export interface ErrorEnvelope {
  error: string;
  message?: string;
  details?: unknown;
}

type Json<T> = { headers: Record<string, unknown>; content: { "application/json": T } };
type NoContent = { headers: Record<string, unknown>; content?: never };
type NoParameters = { query?: never; header?: never; path?: never; cookie?: never };

interface Responses<Reply> {
  responses: { 200: Reply extends void ? NoContent : Json<Reply>; 204: NoContent; default: Json<ErrorEnvelope> };
}

/** A read: no body. */
type Read<Reply> = Responses<Reply> & { parameters: NoParameters; requestBody?: never };

/** A write with a JSON body. */
type Write<Body, Reply> = Responses<Reply> & {
  parameters: NoParameters;
  requestBody: { content: { "application/json": Body } };
};

type Route<Methods> = { parameters: NoParameters } & {
  [M in "get" | "put" | "post" | "delete" | "options" | "head" | "patch" | "trace"]: M extends keyof Methods
    ? Methods[M]
    : never;
};

export interface Health {
  version: string;
  home?: string;
}

export interface DisplayMetrics {
  width: number;
  height: number;
  scale?: number;
}

export interface DaemonPaths {
  "/v1/health": Route<{ get: Read<Health> }>;
  "/v1/display": Route<{ put: Write<DisplayMetrics, void> }>;
}
