// The help button of a screen's header and its popover: what the screen is for, its
// documentation page and the product tour.

import { useId, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { t } from "../i18n/translate";
import { Button } from "./button";
import { KitIcon } from "./icons";
import { useCloseOnOutside } from "./outside";
import { positionLayer } from "./placement";
import { useToast } from "./toast_center";
import { docsTopic, openAddress } from "./web_links";

export const HELP_TOPICS = ["profiles", "proxies", "extensions", "engine", "sync", "team"] as const;
export type HelpTopic = (typeof HELP_TOPICS)[number];
export const isHelpTopic = (page: string): page is HelpTopic => (HELP_TOPICS as readonly string[]).includes(page);

export const SHOW_TOUR_EVENT = "vorn:show-tour";
export const HELP_WIDTH = 360;

export interface HelpButtonProps {
  topic: HelpTopic;
  /** The screen's name in the labels. */
  screen: string;
  extra?: string;
}

export function HelpButton({ topic, screen, extra }: HelpButtonProps) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const layer = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const toast = useToast();
  const close = () => setOpen(false);
  useCloseOnOutside(open, layer, trigger.current, close);

  useLayoutEffect(() => {
    const el = layer.current;
    if (!open || !el || !trigger.current) return;
    positionLayer(el, trigger.current, { align: "end" });
    el.focus();
  }, [open]);

  const learnMore = async () => {
    const address = docsTopic(topic);
    const failure = await openAddress(address);
    if (failure === "host_only") toast(t("settings.host_only"), "info");
    else if (failure) toast(t("settings.open_failed", { target: address }), "error");
  };
  const showTour = () => {
    close();
    trigger.current?.focus();
    window.dispatchEvent(new Event(SHOW_TOUR_EVENT));
  };
  return (
    <>
      <button
        ref={trigger}
        type="button"
        className="btn btn-ghost btn-icon help-button"
        aria-label={t("help.open", { screen })}
        aria-expanded={open}
        aria-haspopup="dialog"
        onClick={() => setOpen((was) => !was)}
      >
        <KitIcon name="help" />
      </button>
      {open &&
        createPortal(
          <div
            ref={layer}
            role="dialog"
            aria-label={t("help.label", { screen })}
            aria-describedby={titleId}
            tabIndex={-1}
            className="layer layer-in help-popover"
            style={{ width: HELP_WIDTH }}
            onKeyDown={(event) => {
              if (event.key !== "Escape") return;
              event.stopPropagation();
              close();
              trigger.current?.focus();
            }}
          >
            <p id={titleId} className="fw-medium">{t(`help.${topic}.title`)}</p>
            <p className="muted">{t(`help.${topic}.body`)}</p>
            {extra && <p className="muted">{extra}</p>}
            <div className="help-actions">
              <Button variant="link" external onClick={learnMore}>{t("help.learn_more")}</Button>
              <Button variant="secondary" onClick={showTour}>{t("help.show_tour")}</Button>
            </div>
          </div>,
          trigger.current?.closest("dialog") ?? document.body,
        )}
    </>
  );
}
