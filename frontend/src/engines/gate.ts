// The start gate as the profile screens use it: a start-blocker function over the
// installed versions and the install, for the profiles the screen shows.

import { useQuery } from "@tanstack/react-query";
import { useCallback } from "react";
import type { ProfileInventoryItem } from "../shell/daemon_paths";
import { useDaemon } from "../shell/daemon_state";
import { useInstallProgress } from "./install";
import { installedQuery } from "./queries";
import { gateProfiles } from "./rules";

export function useStartGate(items: readonly ProfileInventoryItem[]) {
  const client = useDaemon()?.client;
  const installed = useQuery(installedQuery(client));
  const progress = useInstallProgress();
  return useCallback((ids: readonly string[]) => {
    const byId = new Map(items.map((item) => [item.profile.id, item]));
    return gateProfiles(ids, (id) => byId.get(id), installed.data, progress);
  }, [items, installed.data, progress]);
}
