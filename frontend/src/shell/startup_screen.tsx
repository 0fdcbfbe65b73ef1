// What fills the window while the page waits for the daemon's first connection or for
// the account state: the animated logo and a heading that appears only when the
// wait is noticeable.

import { useEffect, useState } from "react";
import { t } from "../i18n/translate";
import { prefersReducedMotion } from "../kit/motion";
import { VornLogo, type VornLogoState } from "./vorn_logo";
import "./daemon_status.css";

/** The heading stays out of sight this long, so a quick start shows no text. */
export const STARTUP_HEADING_DELAY_MS = 1500;
export const STARTUP_SLOW_MS = 10_000;
/** The logo's first drawing, before its loading loop. */
const LOGO_ENTER_MS = 1200;

export interface StartupScreenProps {
  /** The host says the start takes longer than usual. */
  slow?: boolean;
  /** What the page waits for. */
  awaiting: "daemon" | "account";
}

function useElapsed(ms: number): boolean {
  const [done, setDone] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setDone(true), ms);
    return () => clearTimeout(timer);
  }, [ms]);
  return done;
}

export function StartupScreen({ slow = false, awaiting }: StartupScreenProps) {
  const headingDue = useElapsed(STARTUP_HEADING_DELAY_MS);
  const longWait = useElapsed(STARTUP_SLOW_MS);
  const drawn = useElapsed(LOGO_ENTER_MS);
  const logo: VornLogoState = drawn && !prefersReducedMotion() ? "loading" : "enter";
  const heading =
    awaiting === "account" ? t("account.gate.loading") : slow || longWait ? t("boot.slow") : t("boot.starting");
  return (
    <div className="startup-screen" aria-busy="true">
      <VornLogo state={logo} size={56} />
      <p role="heading" aria-level={1} aria-live="polite" className={headingDue || slow ? "startup-heading" : "startup-heading sr-only"}>
        {heading}
      </p>
    </div>
  );
}
