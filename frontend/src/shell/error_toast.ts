// The error toast: the error's sentence, and the fix its code calls for as the
// toast's action.

import { useCallback } from "react";
import { t } from "../i18n/translate";
import { useToast, type ToastAction, type ToastFunction } from "../kit/toast_center";
import { errorText } from "./error_texts";
import { navigate } from "./routes";

/** What repairs the browser sandbox that the system's confinement blocked. */
export const SANDBOX_FIX = "sudo apparmor_parser -r /etc/apparmor.d/vorn-browser";

async function copyFix(toast: ToastFunction): Promise<void> {
  try {
    await navigator.clipboard.writeText(SANDBOX_FIX);
  } catch {
    toast(t("settings.copy_failed"), "error");
    return;
  }
  toast(t("settings.copied"), "ok");
}

/** The action that fixes a failure of `code`, when there is one. */
export function fixActionFor(code: string | undefined, toast: ToastFunction): ToastAction | undefined {
  switch (code) {
    case "browser.not_installed":
      return { label: t("toast.install_engine"), onClick: () => navigate("engine") };
    case "launch.sandbox_unavailable":
      return { label: t("toast.copy_fix"), onClick: () => void copyFix(toast) };
    default:
      return undefined;
  }
}

const codeOf = (error: unknown) => {
  const code = (error as { code?: unknown } | null)?.code;
  return typeof code === "string" ? code : undefined;
};

/** Shows `error` as an error toast, with its fix when its code has one. */
export function showErrorToast(toast: ToastFunction, error: unknown): number {
  // The text first: it records the code that the toast centre attaches to the toast.
  const message = errorText(error);
  const action = fixActionFor(codeOf(error), toast);
  return toast(message, "error", action ? { action } : {});
}

export function useErrorToast(): (error: unknown) => number {
  const toast = useToast();
  return useCallback((error: unknown) => showErrorToast(toast, error), [toast]);
}
