// A profile's cookies: imported from a file into one or several profiles, read from
// a running profile for export, and cleared. The daemon reads and writes the cookie
// formats; the page only tells a cookie file from another file and passes its text
// on. Every action checks the profiles' cookie permission before it starts and
// again before each request, and drops an answer whose scope has changed.

import { t } from "../i18n/translate";
import { UserFacingError, isApiError, unwrap } from "../shell/api_error";
import { requireClient } from "../shell/daemon_client";
import type { CookieFormat, CookieImportResult } from "../shell/daemon_paths";
import { errorText } from "../shell/error_texts";
import { showErrorToast } from "../shell/error_toast";
import { openTextFile, type FileFilter } from "../shell/file_access";
import { profileKey } from "../shell/inventory";
import { checkAfterReading } from "../shell/run_states";
import { scopeHolds, type ScopedContext } from "./actions";
import { exclusive, report, type BulkContext } from "./bulk_actions";
import type { OutcomeFailure } from "./bulk_outcome";
import type { ProfileRow } from "./rows";

export type { CookieFormat };

export const COOKIE_PERMISSION = "cdp";
const EXPORT_NAME_MAX = 80;

/** The format of a cookie file's text, or nothing when it is no cookie file. */
export function detectCookieFormat(text: string): CookieFormat | undefined {
  const body = text.replace(/^\uFEFF/, "").trim();
  if (body === "") return undefined;
  if (body.startsWith("[") || body.startsWith("{")) {
    try {
      const value: unknown = JSON.parse(body);
      return typeof value === "object" && value !== null ? "json" : undefined;
    } catch {
      return undefined;
    }
  }
  const lines = body.split(/\r?\n/);
  if (/^# *(netscape|http cookie file)/i.test(lines[0]!)) return "netscape";
  const cookies = lines.filter((line) => line.trim() !== "" && !line.startsWith("#"));
  return cookies.length > 0 && cookies.every((line) => line.split("\t").length >= 6) ? "netscape" : undefined;
}

/** The name an export is offered under: the profile's name made safe as a file name. */
export function exportFileName(name: string, format: CookieFormat): string {
  const safe = name
    .trim()
    // eslint-disable-next-line no-control-regex
    .replace(/[<>:"/\\|?*\u0000-\u001f]/g, "_")
    .replace(/\s+/g, " ")
    .replace(/^\.+/, "");
  const cut = Array.from(safe).slice(0, EXPORT_NAME_MAX).join("").trim();
  return `${cut || "profile"}-cookies.${format === "json" ? "json" : "txt"}`;
}

export const importFilters = (): FileFilter[] => [{ name: t("cookies.filter.cookies"), extensions: ["json", "txt"] }];
export const exportFilters = (format: CookieFormat): FileFilter[] =>
  format === "json" ? [{ name: t("cookies.filter.json"), extensions: ["json"] }] : [{ name: t("cookies.filter.netscape"), extensions: ["txt"] }];

/** None when the cookie action may go ahead on `ids` under the scope it began in,
 *  else why not. The list is read again first when it is stale. */
export async function cookieGate(context: ScopedContext, ids: readonly string[], mustRun = false): Promise<string | undefined> {
  if (!scopeHolds(context)) return t("inventory.unavailable");
  const refused = await checkAfterReading(context.cache, context.scope, ids, COOKIE_PERMISSION, mustRun);
  return scopeHolds(context) ? refused : t("inventory.unavailable");
}

/** Why `rows` may not have their cookies changed: one row restricted, or the first
 *  of several without the permission by name. */
export function cookieReason(rows: readonly Pick<ProfileRow, "name" | "permissions">[]): string | undefined {
  const denied = rows.find((row) => row.permissions[COOKIE_PERMISSION] !== true);
  if (!denied) return undefined;
  return rows.length > 1 && denied.name !== "" ? t("inventory.restricted_profile", { name: denied.name }) : t("inventory.restricted");
}

/** Why the export is not offered for `rows`: it reads one running profile. */
export function exportReason(rows: readonly Pick<ProfileRow, "name" | "permissions" | "status">[]): string | undefined {
  if (rows.length !== 1) return t("cookies.export.one_only");
  if (rows[0]!.status !== "running") return t("cookies.export.not_running");
  return cookieReason(rows);
}

export type ImportResult =
  | { row: Pick<ProfileRow, "id" | "name">; reply: CookieImportResult }
  | { row: Pick<ProfileRow, "id" | "name">; error: unknown };

const imported = (reply: CookieImportResult) => (Number.isSafeInteger(reply.imported) && reply.imported >= 0 ? reply.imported : 0);

/** What an import tells the user: one profile's toast, or the summary over several
 *  as a toast, or as the banner when some failed. */
export function reportImport(context: BulkContext, results: readonly ImportResult[]): void {
  const only = results.length === 1 ? results[0] : undefined;
  if (only && "error" in only) {
    showErrorToast(context.toast, only.error);
    return;
  }
  if (only) {
    const key = only.reply.applied === "now" ? "cookies.import.done" : "cookies.import.queued";
    report(context, { toast: t(key, { count: imported(only.reply), name: only.row.name }) });
    return;
  }
  const done = results.flatMap((r) => ("reply" in r ? [r.reply] : []));
  const failures: OutcomeFailure[] = results.flatMap((r) => ("error" in r ? [{ id: r.row.id, name: r.row.name, message: errorText(r.error) }] : []));
  const queued = done.filter((reply) => reply.applied !== "now").length;
  let title = t("cookies.import.done_many", { cookies: done.reduce((sum, reply) => sum + imported(reply), 0), profiles: done.length });
  if (queued > 0) title += ` ${t("cookies.import.queued_many", { count: queued })}`;
  if (failures.length === 0) {
    report(context, { toast: title });
    return;
  }
  title += ` ${t("cookies.import.failed_count", { count: failures.length })}`;
  context.setBanner({ title, tone: done.length === 0 ? "error" : "warn", failures });
}

/** Imports one cookie file into `rows`, in their order, holding the screen's busy
 *  flag throughout. A profile the gate now refuses fails with every later one, and
 *  nothing more is sent. */
export function importCookies(context: BulkContext, rows: readonly Pick<ProfileRow, "id" | "name">[]): Promise<void> {
  return exclusive(context, async () => {
    const refused = await cookieGate(context, rows.map((row) => row.id));
    if (refused) {
      context.toast(refused, "info");
      return;
    }
    let file;
    try {
      file = await openTextFile(t("cookies.import.pick_title"), importFilters());
    } catch {
      context.toast(t("cookies.import.read_failed"), "error");
      return;
    }
    if (!file || !scopeHolds(context)) return;
    if (!detectCookieFormat(file.text)) {
      context.toast(t("cookies.import.unrecognized", { file: file.name }), "error");
      return;
    }
    const results: ImportResult[] = [];
    let stop: UserFacingError | undefined;
    for (const row of rows) {
      if (!stop) {
        const reason = await cookieGate(context, [row.id]);
        if (reason) stop = new UserFacingError(reason);
      }
      if (stop) {
        results.push({ row, error: stop });
        continue;
      }
      try {
        const client = requireClient(context.client);
        const reply = unwrap(await client.POST("/v1/profiles/{id}/cookies", {
          params: { path: { id: row.id } }, body: { format: "auto", data: file.text },
        }))!;
        results.push({ row, reply });
      } catch (error) {
        results.push({ row, error });
      }
    }
    if (scopeHolds(context)) reportImport(context, results);
  });
}

/** The cookies of a running profile as the text to save, or why there is none. */
export async function readCookies(context: ScopedContext, id: string, format: CookieFormat): Promise<{ text: string } | { error: string }> {
  const refused = await cookieGate(context, [id], true);
  if (refused) return { error: refused };
  let data: unknown;
  try {
    const client = requireClient(context.client);
    data = unwrap(await client.GET("/v1/profiles/{id}/cookies", {
      params: { path: { id }, query: { format } },
      headers: { accept: format === "json" ? "application/json" : "text/plain" },
      parseAs: "text",
    }));
  } catch (error) {
    return { error: scopeHolds(context) ? errorText(error) : t("inventory.unavailable") };
  }
  // The access or the workspace may have changed while the browser was read.
  const after = await cookieGate(context, [id], true);
  if (after) return { error: after };
  return { text: typeof data === "string" ? data : data === undefined ? "" : JSON.stringify(data, null, 2) };
}

/** Clears a profile's cookies: none on success, else the sentence to show. The
 *  profile's detail is read again either way. */
export async function clearCookies(context: ScopedContext, id: string): Promise<string | undefined> {
  const refused = await cookieGate(context, [id]);
  if (refused) return refused;
  try {
    unwrap(await requireClient(context.client).DELETE("/v1/profiles/{id}/cookies", { params: { path: { id } } }));
    return undefined;
  } catch (error) {
    if (!scopeHolds(context)) return t("inventory.unavailable");
    return isApiError(error) && error.code === "profile.not_running" ? t("cookies.clear.nothing") : errorText(error);
  } finally {
    if (scopeHolds(context)) void context.cache.invalidateQueries({ queryKey: profileKey(context.scope, id) });
  }
}
