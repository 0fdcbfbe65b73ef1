// The screen's checks: which proxies are being checked, the user's run with its
// progress, cancel and banner, single checks that toast a failed request, and the
// quiet checks of new proxies.

import { useCallback, useEffect, useRef, useState } from "react";
import type { ToastFunction } from "../kit/toast_center";
import { showErrorToast } from "../shell/error_toast";
import { checkProxy, ScopeChanged, type ProxyActionContext } from "./actions";
import { checkBanner, runChecks, type CheckBanner, type CheckProgress, type CheckRun } from "./checks";

export interface CheckRuns {
  checking: ReadonlySet<string>;
  /** The user's run while it lasts. */
  progress: CheckProgress | null;
  banner: CheckBanner | null;
  /** Checks `ids`; a run the user started ends with the banner. */
  run(ids: readonly string[], withBanner: boolean): void;
  single(id: string): void;
  cancel(): void;
  dismiss(): void;
}

export function useCheckRuns(context: () => ProxyActionContext, label: (id: string) => string, toast: ToastFunction): CheckRuns {
  const [checking, setChecking] = useState<ReadonlySet<string>>(new Set());
  const [progress, setProgress] = useState<CheckProgress | null>(null);
  const [banner, setBanner] = useState<CheckBanner | null>(null);
  const counts = useRef(new Map<string, number>());
  const userRun = useRef<CheckRun | null>(null);
  const mounted = useRef(true);
  useEffect(() => () => {
    mounted.current = false;
    userRun.current?.cancel();
  }, []);

  // An id may be checked by a run and by hand at once: it stays checking until both end.
  const mark = useCallback((id: string, by: 1 | -1) => {
    const next = (counts.current.get(id) ?? 0) + by;
    if (next > 0) counts.current.set(id, next);
    else counts.current.delete(id);
    if (mounted.current) setChecking(new Set(counts.current.keys()));
  }, []);

  const run = useCallback((ids: readonly string[], withBanner: boolean) => {
    if (ids.length === 0) return;
    const started = context();
    if (withBanner) {
      if (userRun.current) return;
      setBanner(null);
    }
    const current = runChecks(ids, {
      check: (id) => checkProxy(started, id),
      label,
      onStart: (id) => mark(id, 1),
      onFinish: (id) => mark(id, -1),
      onProgress: (next) => withBanner && mounted.current && setProgress(next),
    });
    if (!withBanner) return;
    userRun.current = current;
    void current.done.then((summary) => {
      userRun.current = null;
      if (!mounted.current) return;
      setProgress(null);
      // A run of another workspace or session tells nothing here.
      if (context().scope === started.scope && summary.total > 0) setBanner(checkBanner(summary));
    });
  }, [context, label, mark]);

  const single = useCallback((id: string) => {
    mark(id, 1);
    checkProxy(context(), id).catch((error) => {
      if (!(error instanceof ScopeChanged)) showErrorToast(toast, error);
    }).finally(() => mark(id, -1));
  }, [context, mark, toast]);

  return {
    checking, progress, banner, run, single,
    cancel: useCallback(() => userRun.current?.cancel(), []),
    dismiss: useCallback(() => setBanner(null), []),
  };
}
