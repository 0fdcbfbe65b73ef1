// The page's one model of a failed daemon call: the error class built from the
// daemon's envelope, the redaction of secrets in messages, and the test that tells a
// passing outage (worth a retry and a re-check of the daemon) from a real refusal.

/** A daemon call that ended in an HTTP failure. */
export class VornApiError extends Error {
  override readonly name = "VornApiError";
  readonly status: number;
  readonly code: string;
  declare readonly details?: unknown;

  constructor(status: number, code: string, message: string, details?: unknown) {
    super(message);
    this.status = status;
    this.code = code;
    // Present only when the envelope carries it.
    if (details !== undefined) Object.defineProperty(this, "details", { value: details, enumerable: true });
  }
}

/** An error whose message a screen composed for the user: shown as written. */
export class UserFacingError extends Error {
  override readonly name = "UserFacingError";
}

/** A failed inventory read, as the lists show it: restricted when the daemon refused
 *  the workspace, otherwise unavailable. It keeps its cause's code and transience. */
export class InventoryReadError extends Error {
  override readonly name = "InventoryReadError";
  readonly code: string | undefined;
  readonly restricted: boolean;
  readonly transient: boolean;

  /** `transient` marks a read that may succeed again though its cause was no outage. */
  constructor(cause: unknown, transient = isTransient(cause)) {
    super("Inventory read unavailable", { cause });
    const code = (cause as { code?: unknown } | null)?.code;
    this.code = typeof code === "string" ? code : undefined;
    this.restricted = this.code === "team.forbidden";
    this.transient = transient;
  }
}

export function isApiError(value: unknown): value is VornApiError {
  return value instanceof VornApiError;
}

/** The error of a failed reply from its body: the daemon's envelope
 *  {error, message, details}, a plain-text body, or nothing usable. */
export function apiErrorFromEnvelope(status: number, body: unknown, fallback = ""): VornApiError {
  const generic = `http_${status}`;
  const fallbackText = fallback || `HTTP ${status}`;
  if (typeof body === "object" && body !== null) {
    const envelope = body as { error?: unknown; message?: unknown; details?: unknown };
    const code = typeof envelope.error === "string" ? envelope.error : generic;
    const message =
      typeof envelope.message === "string"
        ? envelope.message
        : typeof envelope.error === "string"
          ? envelope.error
          : fallbackText;
    return new VornApiError(status, code, message, envelope.details);
  }
  if (typeof body === "string" && body.trim() !== "") return new VornApiError(status, generic, body.trim());
  return new VornApiError(status, generic, fallbackText);
}

export interface ApiReply<T> {
  data?: T;
  error?: unknown;
  response: Response;
}

/** The data of a reply, or its failure raised as a `VornApiError`. A success
 *  without a body gives no data. */
export function unwrap<T>(reply: ApiReply<T>): T | undefined {
  const { response } = reply;
  if (reply.error !== undefined) throw apiErrorFromEnvelope(response.status, reply.error, response.statusText);
  if (reply.data === undefined && !response.ok) throw apiErrorFromEnvelope(response.status, undefined, response.statusText);
  return reply.data;
}

function messageOf(error: unknown): string {
  if (typeof error === "string") return error;
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === "string" ? message : String(error);
}

const SECRET_RUN = /\b[0-9a-f]{64}\b/gi;

/** The error's message with every whole 64-digit hexadecimal run (the length of the
 *  daemon's tokens and keys) replaced, so it can be shown or logged. */
export function redact(error: unknown): string {
  return messageOf(error).replace(SECRET_RUN, "<redacted>");
}

const TRANSIENT_CODES = new Set(["http_502", "http_503", "http_504"]);
const TRANSIENT_WORDS = new RegExp(
  `\\b(?:${[
    "bad gateway",
    "gateway timeout",
    "service unavailable",
    "failed to fetch",
    "fetch failed",
    "networkerror",
    "load failed",
    "connection refused",
    "ECONNREFUSED",
    "ECONNRESET",
    "socket hang up",
    "error sending request",
    "api_request failed",
  ].join("|")})\\b`,
  "i",
);

/** Whether a failure is a passing outage: a request that could not be sent, a
 *  gateway failure, or a transport text of the browser or of the host. */
export function isTransient(error: unknown): boolean {
  if (error instanceof InventoryReadError) return error.transient;
  if (error instanceof TypeError) return true;
  const code = (error as { code?: unknown } | null)?.code;
  if (typeof code === "string" && TRANSIENT_CODES.has(code)) return true;
  return TRANSIENT_WORDS.test(redact(error));
}
