// Opening web addresses in the user's browser through the host, in the reader's
// language, and the product's named links.

import { localizedLink } from "../i18n/links";
import { t } from "../i18n/translate";
import { invoke, isCommandUnavailable, isHost } from "../shell/host_bridge";
import { pageConfig } from "../shell/page_config";
import type { ToastFunction } from "./toast_center";

const site = (path: string) => pageConfig.homePage.replace(/\/+$/, "") + path;
const docs = (path: string) => pageConfig.docsSite.replace(/\/+$/, "") + path;

export const webLinks = {
  account: () => site("/account"),
  signup: () => site("/account?mode=signup"),
  security: () => site("/account?view=security"),
  privacy: () => site("/legal/privacy"),
  help: () => docs("/getting-started"),
  privacyGuide: () => docs("/privacy-and-network"),
} as const;

export type WebLinkName = keyof typeof webLinks;

/** A help topic's page on the documentation site. */
export const docsTopic = (topic: string) => docs(`/${topic}`);

/** Why opening failed: the host has no such command, or it refused. */
export type OpenFailure = "host_only" | "failed";

/** Opens a path or address as it stands through the host's `open_path`; a refusal
 *  other than a missing command comes back as the error. */
export async function openHostPath(path: string): Promise<{ failure: OpenFailure; error?: unknown } | undefined> {
  if (!isHost()) return { failure: "host_only" };
  try {
    await invoke("open_path", { path });
    return undefined;
  } catch (error) {
    return isCommandUnavailable(error) ? { failure: "host_only" } : { failure: "failed", error };
  }
}

/** Opens `address` (localised) through the host's `open_path`. */
export async function openAddress(address: string): Promise<OpenFailure | undefined> {
  return (await openHostPath(localizedLink(address)))?.failure;
}

/** Opens a web address; a failure toasts that the browser could not be opened. */
export async function openWebLink(toast: ToastFunction, address: string): Promise<boolean> {
  const failure = await openAddress(address);
  if (failure) toast(t("web.open_failed"), "error");
  return failure === undefined;
}

export const openNamedLink = (toast: ToastFunction, name: WebLinkName) => openWebLink(toast, webLinks[name]());
