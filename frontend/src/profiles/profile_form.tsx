// The dialog that creates a profile or edits one: every field with its rules, the
// proxy picker and test, the folder field, the extensions of the library, the canvas
// choice and, for an edit that changes platform or browser, the identity choice.
// A quantity above 1 hands the values to the review of new profiles instead.

import { useQuery } from "@tanstack/react-query";
import { useId, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { Dialog } from "../kit/dialog";
import { KitIcon } from "../kit/icons";
import { Select } from "../kit/select";
import { useToast } from "../kit/toast_center";
import { extensionsQuery } from "../engines/extension_library";
import { foreignPaths, selectedLibraryIds, toggleExtensionPath } from "../engines/extension_paths";
import { installedQuery } from "../engines/queries";
import { isApiError, unwrap } from "../shell/api_error";
import type { ProxyRecord } from "../shell/daemon_paths";
import { errorText } from "../shell/error_texts";
import { inventoryKey, profileKey, proxiesInventoryQuery } from "../shell/inventory";
import { useScreenInventory } from "../shell/inventory_root";
import { runStateOverlay } from "../shell/run_states";
import { Choice } from "../proxies/choice";
import { describedBy, Field } from "../proxies/entry_fields";
import { ProxyEntryDialog } from "../proxies/entry_dialog";
import { applySaved, checkProxy } from "../proxies/actions";
import "../proxies/proxies.css";
import { inScope, startRow } from "./actions";
import { useCloseWhenGone } from "./bulk_flows";
import { countCreateRequest, type CountCreateRequest } from "./count_create";
import { FolderNameDialog } from "./folder_panel";
import { saveFolder, useFolders } from "./folder_list";
import { folderErrorText } from "./folders";
import {
  ADVANCED_FIELDS, canvasEngine, canvasHelp, creationBody, editPlan, FORM_FIELDS, formErrors, fieldError, identityChanged, LANGUAGE_MAX,
  NAME_MAX, NOTES_MAX, several, TIMEZONE_MAX, type FieldContext, type FormErrors, type FormField, type IdentityChoice,
} from "./form_rules";
import { BROWSERS, browserFor, CUSTOM_CHOICE, LANGUAGE_CHOICES, PLATFORMS, type ProfileFormValues } from "./form_values";
import { ProxyPicker, type ProxyTest } from "./proxy_picker";
import { TIMEZONE_CHOICES } from "./zones";
import "./profile_form.css";

export const FORM_WIDTH = 560;

export type ProfileFormTarget =
  | { mode: "create"; values: ProfileFormValues; /** The quantity "Back" from the review returns with. */ quantity?: string }
  | { mode: "edit"; id: string; values: ProfileFormValues; detail: Record<string, unknown> };

export interface ProfileFormProps {
  target: ProfileFormTarget;
  /** A permission or availability block: shown as a warning, every input disabled. */
  block?: string;
  /** Why "Create and start" cannot start now. */
  startBlocked?: string;
  /** Whether a creation asks how many profiles to make. */
  withQuantity: boolean;
  /** The listed profiles: an edited one that leaves closes the form. */
  rowIds: ReadonlySet<string> | undefined;
  onClose: () => void;
  /** A creation of several profiles, for the review. */
  onCountCreate: (request: CountCreateRequest, values: ProfileFormValues, quantity: string) => void;
}

const NAME_TAKEN = "profile.name_taken";

/** A select that also takes free text: its value when offered, else "__custom__". */
const choiceOf = (value: string, offered: readonly string[]) => (value === "" ? "" : offered.includes(value) ? value : CUSTOM_CHOICE);

export function ProfileForm({ target, block, startBlocked, withQuantity, rowIds, onClose, onCountCreate }: ProfileFormProps) {
  const { context } = useScreenInventory();
  const { cache, client, scope } = context;
  const toast = useToast();
  const editing = target.mode === "edit";
  const initial = target.values;
  const [values, setValues] = useState(initial);
  const [quantity, setQuantity] = useState((target.mode === "create" && target.quantity) || "1");
  const [errors, setErrors] = useState<FormErrors>({});
  const [edited, setEdited] = useState<ReadonlySet<FormField>>(new Set());
  const [advanced, setAdvanced] = useState(false);
  const [choice, setChoice] = useState<IdentityChoice>("new");
  const [test, setTest] = useState<ProxyTest>();
  const [saving, setSaving] = useState<"save" | "start" | null>(null);
  const [banner, setBanner] = useState<string>();
  const [announce, setAnnounce] = useState("");
  const [tzCustom, setTzCustom] = useState(() => choiceOf(initial.timezone, TIMEZONE_CHOICES) === CUSTOM_CHOICE);
  const [langCustom, setLangCustom] = useState(() => choiceOf(initial.acceptLanguage, LANGUAGE_CHOICES.map((l) => l.value)) === CUSTOM_CHOICE);
  const [addingProxy, setAddingProxy] = useState(false);
  const [namingFolder, setNamingFolder] = useState(false);
  const [creatingFolder, setCreatingFolder] = useState(false);
  const [focusField, setFocusField] = useState<{ field: FormField }>();
  const inputs = useRef(new Map<FormField, HTMLElement>());
  const bannerRef = useRef<HTMLDivElement>(null);
  const base = useId();
  const id = (field: string) => `${base}-${field}`;

  const proxies = useQuery(proxiesInventoryQuery(context, false));
  const folders = useFolders();
  const library = useQuery(extensionsQuery(client));
  const installed = useQuery(installedQuery(client));
  const fields: FieldContext = { quantity: !editing && withQuantity, quantityText: quantity };
  const many = several(fields);
  const disabled = block !== undefined;
  const busy = saving !== null;
  useCloseWhenGone(editing ? [target.id] : null, rowIds, busy, onClose);

  useLayoutEffect(() => {
    if (!focusField) return;
    const el = inputs.current.get(focusField.field);
    el?.focus();
    el?.scrollIntoView?.({ block: "center" });
  }, [focusField]);
  useLayoutEffect(() => {
    if (banner) bannerRef.current?.focus();
  }, [banner]);

  const refOf = (field: FormField) => (el: HTMLElement | null) => (el ? inputs.current.set(field, el) : inputs.current.delete(field));
  const change = (patch: Partial<ProfileFormValues>, field?: FormField) => {
    const next = { ...values, ...patch };
    setValues(next);
    if (field) {
      setEdited((current) => new Set(current).add(field));
      if (errors[field]) setErrors((current) => ({ ...current, [field]: fieldError(field, next, fields) }));
    }
  };
  const leave = (field: FormField) => {
    if (edited.has(field)) setErrors((current) => ({ ...current, [field]: fieldError(field, values, fields) }));
  };
  const errorFor = (field: FormField) => (errors[field] ? t(errors[field]!) : undefined);

  // Platform and browser.
  const browsers = BROWSERS[values.platform];
  const identityWarning = editing && identityChanged(initial, values);
  const engine = canvasEngine(editing ? (target.detail.browser as { version?: unknown } | undefined)?.version : undefined, installed.data);
  const canvas = canvasHelp(engine, values.canvas, editing ? initial.canvas : undefined);

  // Folders.
  const listing = folders.query.data;
  const folderFailed = folders.query.isError ? folderErrorText(folders.query.error) : undefined;
  const folderMissing = values.localFolderId !== null && listing !== undefined && !listing.folders.some((f) => f.id === values.localFolderId);
  const folderOptions = useMemo(() => [
    { value: "", label: t("folders.ungrouped") },
    ...(listing?.folders ?? []).map((folder) => ({ value: folder.id, label: folders.labels.get(folder.id) ?? folder.name })),
    ...(folderMissing ? [{ value: values.localFolderId!, label: t("folders.error.missing"), disabled: true }] : []),
  ], [listing, folders.labels, folderMissing, values.localFolderId]);

  // Extensions.
  const entries = library.data ?? [];
  const chosenIds = new Set(selectedLibraryIds(values.extensions, entries));
  const outside = foreignPaths(values.extensions, entries).length;

  const now = Date.now();

  /** Why nothing may be sent now, as the banner shows it. */
  const folderBlock = (): string | undefined => {
    const checked = !editing || values.localFolderId !== initial.localFolderId;
    if (!checked || values.localFolderId === null) return undefined;
    if (listing === undefined) return folderFailed ?? t("inventory.unavailable");
    return folderMissing ? t("folders.error.missing") : undefined;
  };

  const close = () => {
    if (!busy) onClose();
  };

  const submit = async (start: boolean) => {
    if (busy || disabled || creatingFolder) return;
    const found = formErrors(values, fields);
    const first = FORM_FIELDS.find((field) => found[field]);
    setErrors(found);
    if (first) {
      if (ADVANCED_FIELDS.has(first)) setAdvanced(true);
      setFocusField({ field: first });
      setAnnounce(t("dialog.error_first"));
      return;
    }
    const blocked = folderBlock();
    if (blocked) {
      setBanner(blocked);
      return;
    }
    if (many) {
      onCountCreate(countCreateRequest(values, quantity, window.devicePixelRatio), values, quantity);
      return;
    }
    setBanner(undefined);
    if (editing) await saveEdit();
    else await create(start);
  };

  const failed = (error: unknown) => {
    const text = folderErrorText(error);
    if (isApiError(error) && error.code === NAME_TAKEN) {
      setErrors((current) => ({ ...current, name: undefined }));
      setNameTaken(text);
      setFocusField({ field: "name" });
    } else {
      setBanner(text);
    }
  };
  const [nameTaken, setNameTaken] = useState<string>();

  const create = async (start: boolean) => {
    setSaving(start ? "start" : "save");
    const outcome = await inScope(context, async (api) => unwrap(await api.POST("/v1/profiles", { body: { ...creationBody(values, window.devicePixelRatio) } }))!);
    setSaving(null);
    if (!outcome) return;
    if (!outcome.ok) {
      failed(outcome.error);
      return;
    }
    const created = outcome.value;
    const name = typeof created.name === "string" ? created.name : values.name.trim();
    void cache.invalidateQueries({ queryKey: inventoryKey });
    toast(t("toast.created", { name }), "ok");
    onClose();
    if (start) void startRow({ cache, client, scope, toast, overlay: runStateOverlay }, { id: created.id, name });
  };

  const saveEdit = async () => {
    if (target.mode !== "edit") return;
    const plan = editPlan(initial, values, false, choice);
    if (!plan.reclaim && !plan.patch) {
      onClose();
      return;
    }
    setSaving("save");
    const path = { params: { path: { id: target.id } } };
    const outcome = await inScope(context, async (api) => {
      let reply: { name?: unknown } | undefined;
      if (plan.reclaim) reply = unwrap(await api.POST("/v1/profiles/{id}/identity/reclaim", { ...path, body: plan.reclaim })) ?? undefined;
      if (plan.patch) reply = unwrap(await api.PATCH("/v1/profiles/{id}", { ...path, body: { ...plan.patch } })) ?? reply;
      return reply;
    });
    setSaving(null);
    if (!outcome) return;
    void cache.invalidateQueries({ queryKey: inventoryKey });
    void cache.invalidateQueries({ queryKey: profileKey(scope, target.id) });
    if (!outcome.ok) {
      failed(outcome.error);
      return;
    }
    const name = typeof outcome.value?.name === "string" ? outcome.value.name : values.name.trim();
    toast(t("toast.updated", { name }), "ok");
    onClose();
  };

  const runTest = async () => {
    const proxyId = values.proxyId;
    setTest({ running: true });
    try {
      const reply = await checkProxy(context, proxyId);
      setTest((current) => (current?.running ? { running: false, reply } : current));
    } catch (error) {
      setTest((current) => (current?.running ? { running: false, error: errorText(error) } : current));
    }
  };

  const onEnter = (event: KeyboardEvent<HTMLElement>) => {
    const el = event.target as HTMLElement;
    if (event.key !== "Enter" || event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return;
    if (!(el instanceof HTMLInputElement) || el.type === "checkbox" || el.type === "radio") return;
    event.preventDefault();
    void submit(false);
  };

  const text = (field: FormField & keyof ProfileFormValues, help?: ReactNode) => ({
    id: id(field),
    ref: refOf(field),
    className: "proxy-input",
    value: values[field] as string,
    disabled,
    "aria-invalid": errors[field] || (field === "name" && nameTaken) ? true : undefined,
    "aria-describedby": describedBy(id(field), help, errorFor(field) ?? (field === "name" ? nameTaken : undefined)),
    onChange: (event: { target: { value: string } }) => {
      if (field === "name") setNameTaken(undefined);
      change({ [field]: event.target.value }, field);
    },
    onBlur: () => leave(field),
  });

  const macosMany = many && values.platform === "macos" ? t("form.many_macos_unsupported") : undefined;
  const primaryLabel = editing ? t("dialog.save") : many ? t("dialog.create_many", { count: Number(quantity) }) : t("dialog.create");
  const footer = (
    <>
      <Button variant="secondary" disabled={busy} onClick={close}>{t("dialog.cancel")}</Button>
      {!editing && !many && (
        <Button variant="secondary" busy={saving === "start"} busyLabel={t("dialog.saving")} disabled={busy && saving !== "start"}
          disabledReason={block ?? startBlocked} onClick={() => void submit(true)}>{t("dialog.create_start")}</Button>
      )}
      <Button variant="primary" busy={saving === "save"} busyLabel={t("dialog.saving")} disabled={busy && saving !== "save"}
        disabledReason={block ?? macosMany} onClick={() => void submit(false)}>{primaryLabel}</Button>
    </>
  );
  const notices = (
    <>
      {block && <div className="banner banner-warn" role="status"><span className="banner-icon"><KitIcon name="warn" /></span>{block}</div>}
      {banner && (
        <div ref={bannerRef} tabIndex={-1} className="banner banner-error" role="alert">
          <span className="banner-icon"><KitIcon name="error" /></span>{banner}
        </div>
      )}
    </>
  );

  const timezoneValue = tzCustom ? CUSTOM_CHOICE : choiceOf(values.timezone, TIMEZONE_CHOICES);
  const languageValue = langCustom ? CUSTOM_CHOICE : choiceOf(values.acceptLanguage, LANGUAGE_CHOICES.map((l) => l.value));

  return (
    <>
      <Dialog open onClose={close} width={FORM_WIDTH} className="profile-form" footer={footer} notice={block || banner ? notices : undefined}
        title={t(editing ? "dialog.edit.title" : "dialog.create.title")}>
        <div className="proxy-fields" onKeyDown={onEnter}>
          <span className="sr-only" role="status" aria-live="assertive">{announce}</span>
          <div className="profile-form-row">
            <Field id={id("name")} label={t("form.name")} error={errorFor("name") ?? nameTaken} className="profile-form-name">
              <input {...text("name")} data-autofocus maxLength={NAME_MAX} placeholder={t("form.name_placeholder")} />
            </Field>
            {fields.quantity && (
              <Field id={id("quantity")} label={t("form.quantity")} error={errorFor("quantity")} className="profile-form-quantity">
                <input id={id("quantity")} ref={refOf("quantity")} className="proxy-input" type="number" min={1} max={1000} value={quantity}
                  disabled={disabled} aria-invalid={errors.quantity ? true : undefined}
                  aria-describedby={describedBy(id("quantity"), undefined, errorFor("quantity"))}
                  onChange={(event) => {
                    setQuantity(event.target.value);
                    setEdited((current) => new Set(current).add("quantity"));
                    if (errors.quantity) setErrors((current) => ({ ...current, quantity: fieldError("quantity", values, { ...fields, quantityText: event.target.value }) }));
                  }}
                  onBlur={() => leave("quantity")} />
              </Field>
            )}
          </div>
          <ProxyPicker value={values.proxyId} items={proxies.data} failed={proxies.isError && proxies.data === undefined} now={now}
            disabled={disabled || busy} test={test}
            onChange={(proxyId) => {
              setTest(undefined);
              change({ proxyId });
            }}
            onAddNew={() => setAddingProxy(true)} onRetry={() => void proxies.refetch()} onTest={() => void runTest()} />
          <div className="proxy-field">
            <span className="proxy-label">{t("form.folder")}</span>
            <div className="profile-proxy-row">
              <Select label={t("form.folder")} options={folderOptions} value={listing ? values.localFolderId ?? "" : undefined}
                placeholder={folderFailed ?? t("folders.loading")} disabled={disabled || listing === undefined}
                onChange={(folder) => change({ localFolderId: folder === "" ? null : folder })} />
              <Button variant="secondary" disabled={disabled || creatingFolder} onClick={() => setNamingFolder(true)}>{t("folders.create")}</Button>
            </div>
            {(folderFailed || folderMissing) && (
              <p className="proxy-help err-ink">
                {folderFailed ?? t("folders.error.missing")} <Button variant="ghost" onClick={() => void folders.query.refetch()}>{t("error.retry")}</Button>
              </p>
            )}
          </div>
          <Choice label={t("form.os")} value={values.platform} disabled={disabled}
            options={PLATFORMS.map((platform) => ({ value: platform, label: t(`form.os_${platform}`) }))}
            onChange={(platform) => change({ platform, browser: browserFor(platform, values.browser) })} />
          {browsers.length > 1 && (
            <Choice label={t("form.browser")} value={values.browser ?? "chrome"} disabled={disabled}
              options={browsers.map((browser) => ({ value: browser, label: t(`form.browser_${browser}`) }))}
              onChange={(browser) => change({ browser })} />
          )}
          {identityWarning && (
            <div className="profile-identity">
              <p className="proxy-note warn-ink" role="note">{t("form.identity_change_warning")}</p>
              <fieldset className="profile-identity-choice" disabled={disabled}>
                <legend className="proxy-label">{t("form.identity_choice")}</legend>
                {(["new", "keep"] as const).map((option) => (
                  <div key={option} className="proxy-check">
                    <label>
                      <input type="radio" name={id("identity")} checked={choice === option} onChange={() => setChoice(option)}
                        aria-describedby={`${id(option)}-help`} />
                      <span>{t(`form.identity_choice_${option}`)}</span>
                    </label>
                    <p id={`${id(option)}-help`} className="proxy-help muted">{t(`form.identity_choice_${option}_help`)}</p>
                  </div>
                ))}
              </fieldset>
            </div>
          )}
          <div>
            <Choice label={t("form.canvas")} value={values.canvas} disabled={disabled}
              options={[{ value: "real", label: t("form.canvas_real") }, { value: "noise", label: t("form.canvas_noise"), disabled: canvas.noiseDisabled }]}
              onChange={(value) => change({ canvas: value })} />
            {canvas.help && <p className="proxy-help muted">{canvas.help}</p>}
          </div>
          <button type="button" className="btn btn-ghost proxy-advanced-toggle" aria-expanded={advanced} aria-controls={id("advanced")}
            onClick={() => setAdvanced(!advanced)}>
            <span>{t("form.advanced")}</span>
            <span className="proxy-advanced-mark"><KitIcon name="chevron" size={14} /></span>
          </button>
          {advanced && (
            <div id={id("advanced")} className="proxy-advanced">
              <label className="proxy-check">
                <input type="checkbox" className="check" checked={values.headless} disabled={disabled} onChange={(event) => change({ headless: event.target.checked })} />
                <span>{t("form.headless")}</span>
              </label>
              <Field id={id("timezone")} label={t("form.timezone_override")} error={errorFor("timezone")}>
                <Select label={t("form.timezone_override")} value={timezoneValue} disabled={disabled} searchable
                  options={[{ value: "", label: t("form.timezone_auto") }, ...TIMEZONE_CHOICES.map((zone) => ({ value: zone, label: zone })),
                    { value: CUSTOM_CHOICE, label: t("form.timezone_custom") }]}
                  onChange={(zone) => {
                    setTzCustom(zone === CUSTOM_CHOICE);
                    change({ timezone: zone === CUSTOM_CHOICE ? "" : zone }, "timezone");
                  }} />
                {tzCustom && <input {...text("timezone")} maxLength={TIMEZONE_MAX} placeholder={t("form.timezone_custom_placeholder")} />}
              </Field>
              <Field id={id("acceptLanguage")} label={t("form.language_override")} error={errorFor("acceptLanguage")}>
                <Select label={t("form.language_override")} value={languageValue} disabled={disabled}
                  options={[{ value: "", label: t("form.language_auto") }, ...LANGUAGE_CHOICES, { value: CUSTOM_CHOICE, label: t("form.timezone_custom") }]}
                  onChange={(language) => {
                    setLangCustom(language === CUSTOM_CHOICE);
                    change({ acceptLanguage: language === CUSTOM_CHOICE ? "" : language }, "acceptLanguage");
                  }} />
                {langCustom && <input {...text("acceptLanguage")} maxLength={LANGUAGE_MAX} placeholder={t("form.language_custom_placeholder")} />}
              </Field>
              <Field id={id("startUrls")} label={t("form.start_urls")} error={errorFor("startUrls")}>
                <textarea {...text("startUrls")} rows={3} spellCheck={false} className="proxy-input mono" />
              </Field>
              <div className="proxy-field">
                <span className="proxy-label">{t("form.extensions")}</span>
                {entries.length === 0 ? <p className="proxy-help muted">{t("form.extensions_empty")}</p> : (
                  <ul className="profile-extensions">
                    {entries.map((entry) => (
                      <li key={entry.id}>
                        <label className="proxy-check">
                          <input type="checkbox" className="check" checked={chosenIds.has(entry.id)} disabled={disabled}
                            aria-label={t("form.extensions_toggle", { name: entry.name })}
                            onChange={(event) => change({ extensions: toggleExtensionPath(values.extensions, entry, event.target.checked) })} />
                          <span>{entry.name}</span>
                          <span className="muted fs-12">{t("form.extensions_version", { version: entry.version })}</span>
                        </label>
                      </li>
                    ))}
                  </ul>
                )}
                {outside > 0 && <p className="proxy-help muted">{t("form.extensions_foreign", { count: outside })}</p>}
              </div>
              <Field id={id("tags")} label={t("form.tags")} help={t("form.tags_help")} error={errorFor("tags")}>
                <input {...text("tags", t("form.tags_help"))} />
              </Field>
              <Field id={id("notes")} label={t("form.notes")}>
                <textarea id={id("notes")} className="proxy-input" rows={2} maxLength={NOTES_MAX} value={values.notes} disabled={disabled}
                  onChange={(event) => change({ notes: event.target.value })} />
              </Field>
            </div>
          )}
        </div>
      </Dialog>
      <ProxyEntryDialog open={addingProxy} mode="create" onClose={() => setAddingProxy(false)}
        onCreated={(created: ProxyRecord[]) => {
          for (const record of created) applySaved(context, record, false);
          const first = created[0];
          if (!first) return;
          setTest(undefined);
          setValues((current) => ({ ...current, proxyId: first.id }));
        }} />
      {namingFolder && (
        <FolderNameDialog onClose={() => setNamingFolder(false)} onSave={async (name) => {
          setCreatingFolder(true);
          try {
            return await saveFolder({ ...folders.context, toast }, name, undefined, (folderId) => {
              setValues((current) => ({ ...current, localFolderId: folderId }));
              void folders.query.refetch();
            });
          } finally {
            setCreatingFolder(false);
          }
        }} />
      )}
    </>
  );
}

