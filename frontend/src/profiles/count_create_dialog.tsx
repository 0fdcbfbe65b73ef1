// "Review new profiles": the daemon's preview of the names and problems, then the
// creation in batches with a result per row. The preview belongs to the scope, the
// request and the dialog's opening it was asked under; anything else drops it.

import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { copyText } from "../kit/copy";
import { Dialog } from "../kit/dialog";
import { KitIcon } from "../kit/icons";
import { useToast } from "../kit/toast_center";
import { unwrap } from "../shell/api_error";
import { INVENTORY_CHANGED, inventoryKey, inventoryScopes, proxiesInventoryQuery } from "../shell/inventory";
import { useScreenInventory } from "../shell/inventory_root";
import { proxyLabel } from "../proxies/describe";
import { TYPE_LABELS, type ProxyType } from "../proxies/parse";
import {
  acceptPreview, CONTEXT_CHANGED, countItems, previewBody, previewDetails, progressHeading, progressHelp, submitInBatches,
  type CountCreateRequest, type CountProgress, type PreviewBody, type PreviewIssue, type PreviewReply, type ResultRow,
} from "./count_create";
import { rewordCreationError } from "./creation_errors";
import { useFolders } from "./folder_list";
import { folderErrorText } from "./folders";

export const REVIEW_WIDTH = 560;
export const PAGE_ROWS = 25;

export interface CountCreateDialogProps {
  request: CountCreateRequest;
  /** A permission or availability block of the caller. */
  block?: string;
  onBack: () => void;
  onClose: () => void;
}

type Preview = { kind: "running" } | { kind: "ready"; sent: PreviewBody; reply: PreviewReply } | { kind: "failed"; text: string };
interface Submission {
  progress: CountProgress;
  rows: readonly ResultRow[];
  settled: boolean;
}

/** Rows of one page, with the pager below them. */
function Paged<Row>({ rows, render, label }: { rows: readonly Row[]; render: (row: Row) => JSX.Element; label: string }) {
  const [page, setPage] = useState(0);
  const pages = Math.max(1, Math.ceil(rows.length / PAGE_ROWS));
  const at = Math.min(page, pages - 1);
  const shown = rows.slice(at * PAGE_ROWS, (at + 1) * PAGE_ROWS);
  return (
    <>
      <table className="count-table" aria-label={label}><tbody>{shown.map(render)}</tbody></table>
      {pages > 1 && (
        <div className="count-pager">
          <span className="muted">{t("footer.range", { from: at * PAGE_ROWS + 1, to: at * PAGE_ROWS + shown.length, total: rows.length })}</span>
          <Button variant="ghost" disabled={at === 0} onClick={() => setPage(at - 1)}>{t("footer.prev")}</Button>
          <Button variant="ghost" disabled={at === pages - 1} onClick={() => setPage(at + 1)}>{t("footer.next")}</Button>
        </div>
      )}
    </>
  );
}

const issueText = (issue: PreviewIssue) => {
  const text = t(`count_create.issue_${issue.code.replace(".", "_")}`);
  return issue.row === null ? text : `${t("count_create.row")} ${issue.row}: ${text}`;
};

/** While a batch is out, leaving the page would lose its outcome: a reload asks, and
 *  history keys and link clicks do nothing. */
function useLeaveGuard(active: boolean) {
  useEffect(() => {
    if (!active) return;
    const unload = (event: BeforeUnloadEvent) => {
      event.preventDefault();
      event.returnValue = "";
    };
    const keys = (event: KeyboardEvent) => {
      if (event.altKey && (event.key === "ArrowLeft" || event.key === "ArrowRight")) {
        event.preventDefault();
        event.stopPropagation();
      }
    };
    const clicks = (event: MouseEvent) => {
      if ((event.target as Element | null)?.closest?.("a[href]")) event.preventDefault();
    };
    addEventListener("beforeunload", unload);
    addEventListener("keydown", keys, true);
    addEventListener("click", clicks, true);
    return () => {
      removeEventListener("beforeunload", unload);
      removeEventListener("keydown", keys, true);
      removeEventListener("click", clicks, true);
    };
  }, [active]);
}

export function CountCreateDialog({ request, block, onBack, onClose }: CountCreateDialogProps) {
  const { context } = useScreenInventory();
  const { cache, scope } = context;
  const toast = useToast();
  const folders = useFolders();
  const proxies = useQuery(proxiesInventoryQuery(context, false));
  const [preview, setPreview] = useState<Preview>();
  const [submission, setSubmission] = useState<Submission>();
  const generation = useRef(0);
  const cancelled = useRef(false);
  const open = useRef(true);
  useEffect(() => () => {
    open.current = false;
    generation.current += 1;
    cancelled.current = true;
  }, []);

  const listing = folders.query.data;
  const proxyItems = proxies.data;
  const chosenProxy = request.proxyId === "" ? undefined : proxyItems?.find((p) => p.id === request.proxyId);
  const blocked = block
    ?? (folders.query.isError ? folderErrorText(folders.query.error) : undefined)
    ?? (request.proxyId !== "" && proxies.isError && !proxyItems ? t("proxy_picker.error") : undefined)
    ?? (request.localFolderId !== null && listing && !listing.folders.some((f) => f.id === request.localFolderId) ? t("folders.error.missing") : undefined)
    ?? (request.proxyId !== "" && proxyItems && !chosenProxy ? t("api.proxy.not_found") : undefined);
  const waiting = (request.localFolderId !== null && !listing) || (request.proxyId !== "" && !proxyItems);
  const current = (mine: number) => open.current && generation.current === mine && inventoryScopes(cache).current() === scope;

  useEffect(() => {
    if (blocked || waiting) return;
    const mine = (generation.current += 1);
    const controller = new AbortController();
    const sent = previewBody(request);
    setPreview({ kind: "running" });
    void (async () => {
      try {
        if (!current(mine) || !context.client) return;
        const reply = unwrap(await context.client.POST("/v1/profiles/bulk/preview", { body: { ...sent }, signal: controller.signal }));
        if (!current(mine)) return;
        const accepted = acceptPreview(reply, sent);
        setPreview(accepted ? { kind: "ready", sent, reply: accepted } : { kind: "failed", text: folderErrorText(new Error(INVENTORY_CHANGED)) });
      } catch (error) {
        if (current(mine)) setPreview({ kind: "failed", text: folderErrorText(error) });
      }
    })();
    return () => controller.abort();
  }, [blocked, waiting, request]);

  const pending = submission !== undefined && submission.progress.pending > 0;
  useLeaveGuard(pending);

  const submit = async (ready: Extract<Preview, { kind: "ready" }>) => {
    const items = countItems(request, ready.sent, ready.reply);
    const startScope = scope;
    const mine = generation.current;
    cancelled.current = false;
    let attempted = false;
    await submitInBatches(items, {
      send: async (batch) => {
        attempted = true;
        if (inventoryScopes(cache).current() !== startScope) throw new Error(CONTEXT_CHANGED);
        return unwrap(await context.client!.POST("/v1/profiles/bulk", { body: { items: batch } }));
      },
      cancelled: () => cancelled.current,
      current: () => current(mine),
      report: (progress, rows) => {
        if (open.current) setSubmission({ progress, rows, settled: false });
      },
    }).then((result) => {
      if (open.current) setSubmission({ ...result, settled: true });
    });
    if (attempted && current(mine)) void cache.invalidateQueries({ queryKey: inventoryKey });
  };

  const closeable = submission === undefined || (!pending && (submission.settled || submission.progress.cancelled));
  const close = () => {
    if (!closeable) return;
    cancelled.current = true;
    onClose();
  };

  const ready = preview?.kind === "ready" ? preview : undefined;
  const proxyText = request.proxyId === ""
    ? t("proxy.none")
    : chosenProxy ? proxyLabel(chosenProxy) : ready?.reply.proxy ? TYPE_LABELS[ready.reply.proxy.type as ProxyType] ?? ready.reply.proxy.type : "";
  const folderName = request.localFolderId === null ? t("folders.ungrouped") : ready?.reply.local_folder?.name ?? folders.labels.get(request.localFolderId) ?? "";
  const count = Number(request.count);

  const footer = submission ? (
    <>
      {!submission.settled && <Button variant="secondary" disabled={cancelled.current} onClick={() => {
        cancelled.current = true;
        setSubmission({ ...submission });
      }}>{t("count_create.cancel_remaining")}</Button>}
      <Button variant="primary" disabled={!closeable} onClick={close}>{t("dialog.close")}</Button>
    </>
  ) : (
    <>
      <Button variant="secondary" onClick={onBack}>{t("count_create.back")}</Button>
      <Button variant="primary" disabled={!ready?.reply.allowed || blocked !== undefined} onClick={() => ready && void submit(ready)}>
        {t("count_create.submit", { count })}
      </Button>
    </>
  );
  const banner = blocked ?? (preview?.kind === "failed" ? preview.text : undefined);

  return (
    <Dialog open onClose={close} width={REVIEW_WIDTH} className="count-create" title={t("count_create.title")} footer={footer}
      notice={banner && <div className="banner banner-error" role="alert"><span className="banner-icon"><KitIcon name="error" /></span>{banner}</div>}>
      {submission ? <Results submission={submission} cancelling={cancelled.current} /> : (
        <div className="count-review">
          {preview?.kind === "running" && <p role="status" className="muted">{t("count_create.previewing")}</p>}
          {ready && (
            <>
              <h3 className="fs-16 fw-semibold">{t(ready.reply.allowed ? "count_create.allowed" : "count_create.blocked")}</h3>
              <p>{t("count_create.creates", { count: ready.reply.requested })}</p>
              <dl className="count-summary">
                <dt>{t("form.os")}</dt><dd>{t(`form.os_${request.os}`)}</dd>
                <dt>{t("form.folder")}</dt><dd>{folderName}</dd>
                <dt>{t("form.tags")}</dt><dd>{ready.sent.tags.join(", ")}</dd>
                <dt>{t("form.proxy")}</dt><dd>{proxyText}</dd>
              </dl>
              {ready.reply.errors.map((issue, i) => <p key={`e${i}`} className="err-ink">{issueText(issue)}</p>)}
              {ready.reply.warnings.map((issue, i) => <p key={`w${i}`} className="warn-ink">{issueText(issue)}</p>)}
              <Paged label={t("count_create.names")} rows={ready.reply.names} render={(entry) => (
                <tr key={entry.row}>
                  <td>{entry.row}</td><td>{entry.name}</td>
                  <td>{t(entry.available ? "count_create.name_available" : "count_create.name_unavailable")}</td>
                </tr>
              )} />
              <Button variant="ghost" onClick={() => void copyText(toast, previewDetails(ready.reply), t("count_create.details"))}>
                {t("count_create.copy_details")}
              </Button>
            </>
          )}
        </div>
      )}
    </Dialog>
  );
}

const STATUS_TEXT: Readonly<Record<ResultRow["status"], string>> = {
  succeeded: "count_create.progress_succeeded", failed: "count_create.progress_failed", unconfirmed: "count_create.unconfirmed",
  not_submitted: "count_create.not_submitted", pending: "count_create.pending",
};

function Results({ submission, cancelling }: { submission: Submission; cancelling: boolean }) {
  const progress = { ...submission.progress, cancelled: submission.progress.cancelled || cancelling };
  const counts: Array<[string, number]> = [
    ["count_create.progress_succeeded", progress.succeeded], ["count_create.progress_failed", progress.failed],
    ["count_create.progress_remaining", progress.remaining],
    ...(progress.pending > 0 ? [["count_create.progress_pending", progress.pending] as [string, number]] : []),
    ...(progress.unconfirmed > 0 ? [["count_create.progress_unconfirmed", progress.unconfirmed] as [string, number]] : []),
  ];
  return (
    <div className="count-results">
      <div role="status"><h3 className="fs-16 fw-semibold">{t(`count_create.${progressHeading(progress)}`)}</h3></div>
      <dl className="count-summary">{counts.map(([key, value]) => <div key={key}><dt>{t(key)}</dt><dd>{value}</dd></div>)}</dl>
      <p className="muted">{t(`count_create.${progressHelp(progress)}`)}</p>
      <h4 className="fw-semibold">{t("count_create.results")}</h4>
      <Paged label={t("count_create.results")} rows={submission.rows} render={(row) => (
        <tr key={row.row} data-status={row.status}>
          <td>{row.row}</td><td>{row.name || "—"}</td>
          <td>{t(STATUS_TEXT[row.status])}{row.status === "failed" && row.message !== undefined ? `: ${rewordCreationError(row.message)}` : ""}</td>
        </tr>
      )} />
    </div>
  );
}
