// Removing a library extension: the confirmation names every profile that uses it,
// and a removal from profiles is never sent for a profile it did not name.

import { useQueryClient } from "@tanstack/react-query";
import { useRef, useState } from "react";
import { t } from "../i18n/translate";
import { ConfirmDialog } from "../kit/confirm_dialog";
import type { ToastFunction } from "../kit/toast_center";
import { isApiError } from "../shell/api_error";
import { errorText } from "../shell/error_texts";
import { profileInventoriesKey } from "../shell/inventory";
import {
  IN_USE, inUseProfileIds, removedText, removeExtension, rereadLibrary, userName, type LibraryExtension,
  type RemovalContext,
} from "./extension_library";

interface Removal {
  id: string;
  name: string;
  /** The profiles the confirmation names: a removal from them is what it confirms. */
  users: string[];
  busy: boolean;
  /** Profiles began to use it since the confirmation first opened. */
  stale?: boolean;
  error?: string;
}

const newUsers = (now: readonly string[], named: readonly string[]) => now.some((id) => !named.includes(id));

/** The confirmation's state and what confirming does. */
export function useExtensionRemoval(context: RemovalContext, toast: ToastFunction) {
  const cache = useQueryClient();
  const [removal, setRemoval] = useState<Removal | null>(null);
  const latest = useRef(context);
  latest.current = context;

  const ask = (entry: LibraryExtension) => setRemoval({ id: entry.id, name: entry.name, users: entry.used_by, busy: false });
  const rereadProfiles = () =>
    cache.refetchQueries({ queryKey: profileInventoriesKey(latest.current.scope) }).catch(() => undefined);
  const askAgain = async (current: Removal, users: string[]) => {
    await rereadProfiles();
    setRemoval({ ...current, users, busy: false, stale: true, error: undefined });
  };

  const confirm = async () => {
    if (!removal || removal.busy) return;
    const current = removal;
    setRemoval({ ...current, busy: true, stale: false, error: undefined });
    const force = current.users.length > 0;
    try {
      if (force) {
        // The daemon cannot refuse a forced removal: a profile that took the extension
        // up since the confirmation opened is named and confirmed first.
        const fresh = (await rereadLibrary(cache, latest.current.client)).find((entry) => entry.id === current.id);
        if (!fresh) {
          setRemoval(null);
          return;
        }
        if (newUsers(fresh.used_by, current.users)) {
          await askAgain(current, fresh.used_by);
          return;
        }
      }
      const updated = await removeExtension(latest.current, current.id, force);
      toast(removedText(current.name, updated.length), "ok");
      setRemoval(null);
    } catch (error) {
      if (isApiError(error) && error.code === IN_USE) await askAgain(current, inUseProfileIds(error.details));
      else setRemoval({ ...current, busy: false, stale: false, error: errorText(error) });
    }
  };

  return { removal, ask, confirm, cancel: () => setRemoval((open) => (open?.busy ? open : null)) };
}

export interface RemoveConfirmProps {
  removal: Removal;
  names: ReadonlyMap<string, string>;
  /** Why it cannot be confirmed now. */
  blockedReason?: string;
  onCancel: () => void;
  onConfirm: () => void;
}

export function RemoveConfirm({ removal, names, blockedReason, onCancel, onConfirm }: RemoveConfirmProps) {
  const users = removal.users.map((id) => userName(id, names));
  const body = users.length === 0 ? t("extensions.confirm.body")
    : t("extensions.confirm.body_in_use", { count: users.length, name: users[0] });
  const error = removal.stale ? t("extensions.in_use.stale", { list: users.join(", ") }) : removal.error;
  return (
    <ConfirmDialog open title={t("extensions.confirm.title", { name: removal.name })} body={body} items={users}
      actionLabel={t("extensions.confirm.action")} busy={removal.busy} busyLabel={t("confirm.remove.busy")}
      blockedReason={blockedReason} error={error} onCancel={onCancel} onConfirm={onConfirm} />
  );
}
