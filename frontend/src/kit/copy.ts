// Copying a text to the clipboard, with the toast that says whether it worked.

import { useCallback, useEffect, useRef, useState } from "react";
import { t } from "../i18n/translate";
import { useToast, type ToastFunction } from "./toast_center";

export const COPIED_MS = 1600;

/** Writes `text` to the clipboard and toasts the outcome; `what` names the text. */
export async function copyText(toast: ToastFunction, text: string, what?: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    toast(t("kit.copy.failed"), "error");
    return false;
  }
  toast(what ? t("kit.copy.done_named", { what }) : t("kit.copy.done"), "ok");
  return true;
}

/** `copy(text, what)` and the `copied` flag, set for 1600 ms after each success. */
export function useCopy(): { copy: (text: string, what?: string) => Promise<boolean>; copied: boolean } {
  const toast = useToast();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = useCallback(
    async (text: string, what?: string) => {
      const done = await copyText(toast, text, what);
      if (done) {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      }
      return done;
    },
    [toast],
  );
  return { copy, copied };
}
