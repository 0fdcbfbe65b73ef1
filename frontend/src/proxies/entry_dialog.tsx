// The dialog that adds proxies (pasted lines or the fields form) or edits one. Its
// controller lives only while the dialog is open: the paste text, the daemon's line
// errors and the partial-add notice go when it closes.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { Dialog } from "../kit/dialog";
import { KitIcon } from "../kit/icons";
import { requireClient } from "../shell/daemon_client";
import type { ProxyRecord } from "../shell/daemon_paths";
import { useDaemonLink } from "../shell/daemon_state";
import { errorText } from "../shell/error_texts";
import { Choice } from "./choice";
import { FieldsEntry } from "./entry_fields";
import { PasteEntry } from "./entry_paste";
import {
  advancedInUse, CHECKED_FIELDS, createBody, fieldErrorKey, formValuesOf, NEW_PROXY, patchBody,
  type CheckedField, type FormErrors, type ProxyFormValues,
} from "./form";
import { linesToSend, parsePastedText, remapLineErrors, type DaemonLineMessage } from "./paste";
import { createProxiesFromLines, createProxy, updateProxy } from "./requests";
import "./proxies.css";

export const ENTRY_WIDTH = 560;
export const LOADING_LINES = 5;

export type EntryMode = "paste" | "fields";

export interface ProxyEntryDialogProps {
  open: boolean;
  mode: "create" | "edit";
  /** The saved proxy to edit; while it is still loading, none. */
  record?: ProxyRecord;
  onClose: () => void;
  /** The proxies the daemon created; `staysOpen` when other lines failed and the
   *  dialog says so itself. */
  onCreated?: (created: ProxyRecord[], staysOpen: boolean) => void;
  /** The saved proxy after an edit. */
  onUpdated?: (record: ProxyRecord) => void;
}

export function ProxyEntryDialog(props: ProxyEntryDialogProps) {
  return props.open ? <OpenEntryDialog {...props} /> : null;
}

interface FormState {
  values: ProxyFormValues;
  errors: FormErrors;
  changed: ReadonlySet<CheckedField>;
  advanced: boolean;
}

const formFor = (record: ProxyRecord | undefined): FormState => {
  const values = record ? formValuesOf(record) : { ...NEW_PROXY };
  return { values, errors: {}, changed: new Set(), advanced: record !== undefined && advancedInUse(values) };
};

function checkAll(values: ProxyFormValues): FormErrors {
  const errors: FormErrors = {};
  for (const field of CHECKED_FIELDS) {
    const key = fieldErrorKey(field, values);
    if (key) errors[field] = key;
  }
  return errors;
}

function OpenEntryDialog({ mode, record: given, onClose, onCreated, onUpdated }: ProxyEntryDialogProps) {
  const { client } = useDaemonLink();
  const editing = mode === "edit";
  const record = editing ? given : undefined;
  const loading = editing && record === undefined;
  const [entry, setEntry] = useState<EntryMode>(editing ? "fields" : "paste");
  const [pasteText, setPasteText] = useState("");
  const [pasteError, setPasteError] = useState<string>();
  const [lineMessages, setLineMessages] = useState<ReadonlyMap<number, DaemonLineMessage>>(new Map());
  const [notice, setNotice] = useState<string>();
  const [requestError, setRequestError] = useState<string>();
  const [saving, setSaving] = useState(false);
  const [form, setForm] = useState(() => formFor(record));

  const parsed = useMemo(() => parsePastedText(pasteText), [pasteText]);
  const pasteField = useRef<HTMLTextAreaElement>(null);
  const inputs = useRef(new Map<CheckedField, HTMLInputElement>());
  const inputRef = useMemo(() => {
    const refs = new Map<CheckedField, (el: HTMLInputElement | null) => void>();
    return (field: CheckedField) => {
      let ref = refs.get(field);
      if (!ref) {
        ref = (el) => (el ? inputs.current.set(field, el) : inputs.current.delete(field));
        refs.set(field, ref);
      }
      return ref;
    };
  }, []);
  // A field to focus once the next render has drawn it (the advanced section may
  // have to open first); "entry" is the first field of the chosen entry.
  const body = useRef<HTMLDivElement>(null);
  const [focusRequest, setFocusRequest] = useState<{ field: CheckedField | "paste" | "entry" } | undefined>();
  // The record the form was reset for: a record that arrives after loading resets it
  // and its first field takes the focus.
  const [formRecord, setFormRecord] = useState(record);
  if (formRecord !== record) {
    setFormRecord(record);
    setForm(formFor(record));
    setFocusRequest({ field: "entry" });
  }
  useLayoutEffect(() => {
    if (!focusRequest) return;
    const { field } = focusRequest;
    const el = field === "paste" ? pasteField.current
      : field === "entry" ? body.current?.querySelector<HTMLElement>("[data-autofocus]")
      : inputs.current.get(field);
    el?.focus();
    if (field !== "entry") el?.scrollIntoView?.({ block: "center" });
  }, [focusRequest]);

  const banners = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (requestError || notice) banners.current?.scrollIntoView?.({ block: "nearest" });
  }, [requestError, notice]);

  const close = () => {
    if (!saving) onClose();
  };

  const updateValues = (change: Partial<ProxyFormValues>, field?: CheckedField) =>
    setForm((current) => {
      const values = { ...current.values, ...change };
      if (!field) return { ...current, values };
      const changed = new Set(current.changed).add(field);
      const errors = current.errors[field] ? { ...current.errors, [field]: fieldErrorKey(field, values) } : current.errors;
      return { ...current, values, changed, errors };
    });

  const leave = (field: CheckedField) =>
    setForm((current) =>
      current.changed.has(field) ? { ...current, errors: { ...current.errors, [field]: fieldErrorKey(field, current.values) } } : current,
    );

  const run = async (work: () => Promise<void>) => {
    setSaving(true);
    setRequestError(undefined);
    try {
      await work();
    } catch (error) {
      setRequestError(errorText(error));
    } finally {
      setSaving(false);
    }
  };

  const submitPaste = () => {
    if (parsed.valid === 0) {
      setPasteError(t(parsed.rows.length === 0 ? "proxies.paste.none" : "proxies.paste.none_valid"));
      setFocusRequest({ field: "paste" });
      return;
    }
    const sent = linesToSend(parsed);
    return run(async () => {
      const answer = await createProxiesFromLines(requireClient(client), sent.lines);
      if (answer.created.length > 0) onCreated?.(answer.created, answer.errors.length > 0);
      if (answer.errors.length === 0) {
        onClose();
        return;
      }
      const remapped = remapLineErrors(answer.errors, sent, parsed);
      setPasteText(remapped.text);
      setLineMessages(remapped.messages);
      setNotice(answer.created.length > 0 ? t("proxies.paste.partial", { count: answer.created.length }) : undefined);
    });
  };

  const submitFields = () => {
    const errors = checkAll(form.values);
    const first = CHECKED_FIELDS.find((field) => errors[field]);
    if (first) {
      setForm((current) => ({ ...current, errors, advanced: current.advanced || errors.changeIpUrl !== undefined }));
      setFocusRequest({ field: first });
      return;
    }
    setForm((current) => ({ ...current, errors: {} }));
    return run(async () => {
      if (!editing) {
        const created = await createProxy(requireClient(client), createBody(form.values));
        onCreated?.([created], false);
      } else if (record) {
        const patch = patchBody(record, form.values);
        if (Object.keys(patch).length > 0) {
          const saved = await updateProxy(requireClient(client), record.id, patch);
          onUpdated?.(saved ?? record);
        }
      }
      onClose();
    });
  };

  const submit = () => {
    if (saving || loading) return;
    void (entry === "paste" ? submitPaste() : submitFields());
  };

  const submitLabel = entry === "paste"
    ? (parsed.valid > 0 ? t("proxies.dialog.add_n", { count: parsed.valid }) : t("proxies.dialog.add_none"))
    : t(editing ? "dialog.save" : "proxies.dialog.create");

  const footer = (
    <>
      <Button variant="secondary" disabled={saving} onClick={close}>{t("dialog.cancel")}</Button>
      <Button variant="primary" className="proxy-submit" busy={saving} busyLabel={t("dialog.saving")}
        disabledReason={loading ? t("proxies.dialog.loading") : undefined} onClick={submit}>
        {submitLabel}
      </Button>
    </>
  );

  const topBanners = (requestError || notice) && (
    <div ref={banners} className="proxy-banners">
      {requestError && (
        <div className="banner banner-error" role="alert"><span className="banner-icon"><KitIcon name="error" /></span>{requestError}</div>
      )}
      {notice && (
        <div className="banner banner-warn" role="status"><span className="banner-icon"><KitIcon name="warn" /></span>{notice}</div>
      )}
    </div>
  );

  const switchEntry = (next: EntryMode) => {
    setEntry(next);
    setFocusRequest({ field: "entry" });
  };

  return (
    <Dialog open onClose={close} width={ENTRY_WIDTH} className="proxy-entry" footer={footer} notice={topBanners || undefined}
      title={t(editing ? "proxies.dialog.edit" : "proxies.dialog.add")}>
      <div ref={body} className="proxy-entry-body" aria-busy={loading || undefined}>
        {!editing && (
          <>
            <p className="proxy-first-check muted">{t("proxies.dialog.first_check")}</p>
            <Choice label={t("proxies.dialog.entry")} value={entry} onChange={switchEntry} disabled={saving} options={[
              { value: "paste", label: t("proxies.dialog.entry_paste") },
              { value: "fields", label: t("proxies.dialog.entry_fields") },
            ]} />
          </>
        )}
        {loading ? (
          <div className="proxy-loading" aria-label={t("proxies.dialog.loading")}>
            {Array.from({ length: LOADING_LINES }, (_, i) => <span key={i} className="skeleton" />)}
          </div>
        ) : entry === "paste" ? (
          <PasteEntry
            ref={pasteField}
            text={pasteText}
            parsed={parsed}
            error={pasteError}
            messages={lineMessages}
            onText={(text) => {
              setPasteText(text);
              setPasteError(undefined);
            }}
          />
        ) : (
          <FieldsEntry
            values={form.values}
            errors={form.errors}
            record={record}
            advanced={form.advanced}
            onAdvanced={(advanced) => setForm((current) => ({ ...current, advanced }))}
            onText={(field, value) => updateValues({ [field]: value }, (CHECKED_FIELDS as readonly string[]).includes(field) ? field as CheckedField : undefined)}
            onType={(type) => updateValues(type === "socks4" ? { type, password: "", udp: false } : { type })}
            onUdp={(udp) => updateValues({ udp })}
            onLeave={leave}
            inputRef={inputRef}
          />
        )}
      </div>
    </Dialog>
  );
}
