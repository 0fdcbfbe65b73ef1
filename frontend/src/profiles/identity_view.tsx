// The details' Identity tab: the coherence line with the daemon's warnings, the values
// with where each comes from, and the proxy's country against the timezone.

import { useQuery } from "@tanstack/react-query";
import { useId, useMemo, useState } from "react";
import { installedQuery } from "../engines/queries";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { KitIcon } from "../kit/icons";
import { useScreenInventory } from "../shell/inventory_root";
import {
  coherence, identityContext, identityRows, mismatchWarning, readPersona, readWarnings, timezoneValue, warningText,
  type IdentityContext, type IdentityRow,
} from "./identity";
import { identityQuery, type IdentityReply } from "./profile_detail";
import type { ProfileRow } from "./rows";

const PLACEHOLDER_LINES = 6;

export interface IdentityViewProps {
  context: IdentityContext;
  reply: IdentityReply | undefined;
  loading: boolean;
  failed: boolean;
  onRetry: () => void;
  /** The last check of the profile's proxy. */
  check: { country?: unknown; timezone?: unknown } | null | undefined;
}

function Row({ row }: { row: IdentityRow }) {
  const note = row.key !== "platform" && (row.origin === "override" || row.origin === "manual") ? t(`identity.origin.${row.origin}`) : undefined;
  return (
    <div className="identity-row" data-key={row.key}>
      <dt className="muted fs-12">{row.label}</dt>
      <dd>
        <span className={`truncate${row.mono ? " mono" : ""}`} title={row.title ?? row.value}>{row.value}</span>
        {note && <span className="identity-origin muted fs-12">{note}</span>}
      </dd>
    </div>
  );
}

export function IdentityView({ context, reply, loading, failed, onRetry, check }: IdentityViewProps) {
  const [open, setOpen] = useState(false);
  const listId = useId();
  const warnings = reply ? readWarnings(reply.warnings) : undefined;
  const line = coherence(failed, loading, warnings);
  const persona = useMemo(() => readPersona(reply?.persona), [reply]);
  const shown = !failed && !loading && reply !== undefined;
  const mismatch = shown ? mismatchWarning(check, timezoneValue(context, persona)) : undefined;
  const dot = <span className={`dot dot-${line.tone}`} aria-hidden="true" />;
  return (
    <div className="identity-view">
      <div className="identity-coherence" role="status" aria-live="polite" aria-busy={line.busy || undefined}>
        {line.count > 0 ? (
          <button type="button" className="btn btn-ghost" aria-expanded={open} aria-controls={listId} onClick={() => setOpen((o) => !o)}>
            {dot}{line.text}
          </button>
        ) : <span className="identity-coherence-text">{dot}{line.text}</span>}
      </div>
      {open && warnings && warnings.length > 0 && (
        <ul id={listId} className="identity-warnings">
          {warnings.map((warning, i) => <li key={`${warning.code}:${i}`}>{warningText(warning)}</li>)}
        </ul>
      )}
      {reply && !reply.persisted && (reply.mode ?? context.mode) === "synthetic" && <p className="muted fs-12">{t("identity.not_persisted")}</p>}
      {failed && (
        <div className="banner banner-error" role="alert">
          <span className="banner-icon"><KitIcon name="error" /></span>
          <span>{t("identity.error")}</span>
          <Button variant="link" onClick={onRetry}>{t("identity.retry")}</Button>
        </div>
      )}
      {loading && (
        <div className="identity-placeholder" aria-busy="true">
          {Array.from({ length: PLACEHOLDER_LINES }, (_, i) => <div key={i} className="skeleton" />)}
          <span className="sr-only">{t("identity.loading")}</span>
        </div>
      )}
      {shown && <dl className="identity-rows">{identityRows(context, persona).map((row) => <Row key={row.key} row={row} />)}</dl>}
      {mismatch && (
        <div className="banner banner-warn identity-mismatch">
          <span className="banner-icon"><KitIcon name="warn" /></span>
          <span>{mismatch}</span>
        </div>
      )}
    </div>
  );
}

export function IdentityTab({ row, detail, allowed }: { row: ProfileRow; detail: Record<string, unknown> | undefined; allowed: boolean }) {
  const { context } = useScreenInventory();
  const identity = useQuery(identityQuery(context, row.id, allowed));
  const installed = useQuery(installedQuery(context.client));
  const identityContextValue = useMemo(() => (detail ? identityContext(detail, installed.data) : undefined), [detail, installed.data]);
  if (!allowed) return <p className="muted">{t("inventory.restricted")}</p>;
  if (!identityContextValue) return null;
  return (
    <IdentityView context={identityContextValue} reply={identity.data} loading={identity.isPending && !identity.isError}
      failed={identity.isError} onRetry={() => void identity.refetch()} check={row.proxy?.last_check} />
  );
}
