// The trash's two reads under the current scope: the listing page by page, and the
// count the sidebar shows. Both stay fresh for 30 s and are read again every 60 s
// while the daemon is connected.

import { useInfiniteQuery, useQuery } from "@tanstack/react-query";
import { useMemo } from "react";
import { unwrap } from "../shell/api_error";
import type { TrashPage } from "../shell/daemon_paths";
import { carryOver, inventoryScopes, trashCountKey, trashListKey } from "../shell/inventory";
import { useScreenInventory } from "../shell/inventory_root";
import { mergeTrashPages, TRASH_PAGE_LIMIT } from "./trash_rows";

export const TRASH_FRESH_MS = 30_000;
export const TRASH_REFRESH_MS = 60_000;

const connectedOf = (daemon: ReturnType<typeof useScreenInventory>["daemon"]) => daemon?.state.state === "connected";

/** The listing: the first page at once, each next one when `loadMore` asks. */
export function useTrashListing() {
  const { context, daemon } = useScreenInventory();
  const { client, scope } = context;
  const connected = connectedOf(daemon);
  const query = useInfiniteQuery({
    queryKey: trashListKey(scope),
    queryFn: async ({ pageParam, signal }): Promise<TrashPage> =>
      unwrap(await client!.GET("/v1/trash", { params: { query: { limit: TRASH_PAGE_LIMIT, offset: pageParam } }, signal }))!,
    initialPageParam: 0,
    getNextPageParam: (_last: TrashPage, pages: TrashPage[]) => {
      const merged = mergeTrashPages(pages);
      return merged.more ? merged.rows.length : undefined;
    },
    enabled: client !== undefined,
    staleTime: TRASH_FRESH_MS,
    refetchInterval: connected ? TRASH_REFRESH_MS : (false as const),
    placeholderData: carryOver(inventoryScopes(context.cache), trashListKey(scope)),
  });
  const listing = useMemo(() => (query.data ? mergeTrashPages(query.data.pages) : undefined), [query.data]);
  return { context, daemon, connected, query, listing };
}

/** How many profiles the trash holds, read only while the daemon is connected. */
export function useTrashCount(): number {
  const { context, daemon } = useScreenInventory();
  const connected = connectedOf(daemon);
  const count = useQuery({
    queryKey: trashCountKey(context.scope),
    queryFn: async () => unwrap(await context.client!.GET("/v1/trash", { params: { query: { limit: 1 } } }))?.total ?? 0,
    enabled: context.client !== undefined && connected,
    staleTime: TRASH_FRESH_MS,
    refetchInterval: connected ? TRASH_REFRESH_MS : (false as const),
  });
  return connected && typeof count.data === "number" ? count.data : 0;
}
