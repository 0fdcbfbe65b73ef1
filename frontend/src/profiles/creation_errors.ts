// How a row's failure from a bulk creation reads: the daemon's validation texts are
// meant for developers, so the common ones are put in the user's terms.

import { t } from "../i18n/translate";

const INVALID = ["validation", "must be", "must have", "must match", "expected"];

export function rewordCreationError(message: string): string {
  const text = message.toLowerCase();
  if (text.includes("is in the trash")) return t("api.profile.name_in_trash");
  if (text.includes("already exists")) return t("api.profile.name_taken");
  if (text.includes("network.proxy")) return t("import.fail.proxy", { reason: message });
  if (INVALID.some((word) => text.includes(word))) return t("import.fail.invalid", { message });
  return message;
}
