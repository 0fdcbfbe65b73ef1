// Adding an extension by its typed path, where the page has no file pickers (outside
// the desktop program).

import { useId, useState, type FormEvent } from "react";
import { t } from "../i18n/translate";
import { Button } from "../kit/button";
import { Dialog } from "../kit/dialog";
import { KitIcon } from "../kit/icons";
import { isAbsolutePath } from "../shell/file_access";
import { platformOf } from "../shell/startup";

export type ExtensionSource = "folder" | "archive";

export const PATH_DIALOG_WIDTH = 440;

const EXAMPLES = {
  windows: { folder: "C:\\Users\\you\\Extensions\\dark-reader", archive: "C:\\Users\\you\\Downloads\\dark-reader.zip" },
  mac: { folder: "/Users/you/Extensions/dark-reader", archive: "/Users/you/Downloads/dark-reader.zip" },
  linux: { folder: "/home/you/extensions/dark-reader", archive: "/home/you/Downloads/dark-reader.zip" },
} as const;

/** An example path in the shape of the page's platform. */
export function examplePath(source: ExtensionSource, userAgent = navigator.userAgent): string {
  const platform = platformOf(userAgent);
  return EXAMPLES[platform === "unknown" ? "linux" : platform][source];
}

export interface ExtensionPathDialogProps {
  source: ExtensionSource;
  busy: boolean;
  /** The last request's failure. */
  error?: string;
  onCancel: () => void;
  /** Gets the trimmed full path. */
  onSubmit: (path: string) => void;
}

export function ExtensionPathDialog({ source, busy, error, onCancel, onSubmit }: ExtensionPathDialogProps) {
  const [path, setPath] = useState("");
  // Shown once a send was refused, until the path is a full one.
  const [refused, setRefused] = useState(false);
  const id = useId();
  const valid = isAbsolutePath(path);
  const notAbsolute = refused && !valid;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    if (!valid) setRefused(true);
    else onSubmit(path.trim());
  };
  return (
    <Dialog
      open
      width={PATH_DIALOG_WIDTH}
      title={t(source === "folder" ? "extensions.add_dialog.title_folder" : "extensions.add_dialog.title_archive")}
      onClose={() => !busy && onCancel()}
      notice={error ? (
        <div className="banner banner-error" role="alert"><span className="banner-icon"><KitIcon name="error" /></span>{error}</div>
      ) : undefined}
      footer={(
        <>
          <Button variant="secondary" disabled={busy} onClick={onCancel}>{t("dialog.cancel")}</Button>
          <Button variant="primary" type="submit" form={id} busy={busy} busyLabel={t("extensions.add_dialog.adding")}>
            {t("extensions.add_dialog.add")}
          </Button>
        </>
      )}
    >
      <form id={id} className="extension-path-form" onSubmit={submit} noValidate>
        <label className="extension-path-label" htmlFor={`${id}-path`}>
          {t(source === "folder" ? "extensions.add_dialog.path_folder" : "extensions.add_dialog.path_archive")}
        </label>
        <input id={`${id}-path`} className="extension-path-input mono" type="text" spellCheck={false} autoComplete="off"
          placeholder={examplePath(source)} value={path} aria-invalid={notAbsolute || undefined}
          aria-describedby={`${id}-help${notAbsolute ? ` ${id}-error` : ""}`}
          onChange={(event) => {
            setPath(event.target.value);
            if (isAbsolutePath(event.target.value)) setRefused(false);
          }} />
        <p id={`${id}-help`} className="extension-path-note muted">{t("extensions.add_dialog.desktop_only")}</p>
        {notAbsolute && <p id={`${id}-error`} className="extension-path-note err-ink">{t("extensions.add_dialog.not_absolute")}</p>}
      </form>
    </Dialog>
  );
}
