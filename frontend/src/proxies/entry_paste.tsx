// The paste entry: the lines field and the live preview of what each line makes.

import { forwardRef, useId } from "react";
import { t } from "../i18n/translate";
import { daemonMessageOf, type DaemonLineMessage, type ParsedPaste, type ParsedProxyLine } from "./paste";
import { TYPE_LABELS } from "./parse";

/** Rows shown before the preview list scrolls, and takes the focus to do so. */
export const PREVIEW_ROWS = 6;

export interface PasteEntryProps {
  text: string;
  parsed: ParsedPaste;
  /** The field's own error: nothing to add. */
  error?: string;
  messages: ReadonlyMap<number, DaemonLineMessage>;
  onText: (text: string) => void;
}

function PreviewRow({ row, said }: { row: ParsedProxyLine; said: string | undefined }) {
  const lineNumber = <span className="proxy-preview-line tnum muted">{row.line}</span>;
  if (!row.ok || said !== undefined) {
    return (
      <li data-line={row.line} data-ok="false">
        {lineNumber}
        <span className="proxy-preview-error err-ink">{said ?? (row.ok ? "" : row.error)}</span>
      </li>
    );
  }
  const { proxy } = row;
  return (
    <li data-line={row.line} data-ok="true">
      {lineNumber}
      <span className="proxy-preview-type">{TYPE_LABELS[proxy.type]}</span>
      <span className="proxy-preview-name mono truncate">{proxy.name}</span>
      <span className="proxy-preview-user mono truncate">{proxy.username ?? ""}</span>
      <span className="proxy-preview-password">
        {proxy.password !== undefined && <span aria-hidden="true">••••••</span>}
        <span className="sr-only">{t(proxy.password !== undefined ? "proxies.paste.password_set" : "proxies.paste.password_none")}</span>
      </span>
    </li>
  );
}

export const PasteEntry = forwardRef<HTMLTextAreaElement, PasteEntryProps>(function PasteEntry(props, ref) {
  const { text, parsed, error, messages, onText } = props;
  const id = useId();
  const summary = parsed.invalid === 0
    ? t("proxies.paste.summary_ok", { count: parsed.valid })
    : t("proxies.paste.summary_mixed", { valid: parsed.valid, invalid: parsed.invalid });
  return (
    <div className="proxy-paste">
      <div className="proxy-field">
        <label className="proxy-label" htmlFor={id}>{t("proxies.paste.label")}</label>
        <textarea
          ref={ref}
          id={id}
          data-autofocus
          className="proxy-input mono"
          rows={5}
          spellCheck={false}
          placeholder={t("proxies.paste.placeholder")}
          value={text}
          aria-invalid={error ? true : undefined}
          aria-describedby={`${id}-help${error ? ` ${id}-error` : ""}`}
          onChange={(event) => onText(event.target.value)}
        />
        <p id={`${id}-help`} className="proxy-help muted">{t("proxies.paste.help")}</p>
        {error && <p id={`${id}-error`} className="proxy-error err-ink">{error}</p>}
      </div>
      {parsed.rows.length > 0 && (
        <section className="proxy-preview" aria-labelledby={`${id}-preview`}>
          <header className="proxy-preview-head">
            <h3 id={`${id}-preview`} className="fw-medium">{t("proxies.paste.preview")}</h3>
            <span className="muted" aria-live="polite">{summary}</span>
          </header>
          <ol className="proxy-preview-list" tabIndex={parsed.rows.length > PREVIEW_ROWS ? 0 : undefined} aria-labelledby={`${id}-preview`}>
            {parsed.rows.map((row) => <PreviewRow key={row.line} row={row} said={daemonMessageOf(messages, row)} />)}
          </ol>
        </section>
      )}
    </div>
  );
});
