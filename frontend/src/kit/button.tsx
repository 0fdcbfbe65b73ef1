// The kit's button: busy without changing width, disabled with a reason that stays
// focusable and shows as its tooltip, external links marked, command shortcuts shown.
// "secondary" is the plain `btn` look.

import { forwardRef, useLayoutEffect, useRef, type ButtonHTMLAttributes, type ReactNode } from "react";
import { t } from "../i18n/translate";
import { commandShortcut } from "./commands";
import { KitIcon, Spinner } from "./icons";
import { Tooltip } from "./tooltip";

export type ButtonVariant = "primary" | "secondary" | "danger" | "ghost" | "link";

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "title"> {
  variant?: ButtonVariant;
  busy?: boolean;
  /** Shown in place of the text while busy. */
  busyLabel?: string;
  /** Why the button does nothing now. */
  disabledReason?: string;
  icon?: ReactNode;
  /** Opens an address in the user's browser. */
  external?: boolean;
  commandId?: string;
  tooltip?: string;
  "data-autofocus"?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(props, forwarded) {
  const {
    variant = "secondary", busy = false, busyLabel, disabledReason, icon, external, commandId, tooltip,
    className, children, onClick, type = "button", style, ...rest
  } = props;
  const own = useRef<HTMLButtonElement | null>(null);
  const width = useRef<number>();
  // The width it had before turning busy, so the row around it does not move.
  useLayoutEffect(() => {
    if (!busy && own.current) width.current = own.current.offsetWidth;
  });
  const blocked = busy || disabledReason !== undefined;
  const tip = disabledReason ?? tooltip ?? (commandShortcut(commandId) !== undefined ? String(children ?? "") : undefined);
  const button = (
    <button
      {...rest}
      ref={(el) => {
        own.current = el;
        if (typeof forwarded === "function") forwarded(el);
        else if (forwarded) forwarded.current = el;
      }}
      type={type}
      className={`btn${variant === "secondary" ? "" : ` btn-${variant}`} ${className ?? ""}`.trim()}
      style={busy && width.current ? { ...style, minWidth: width.current } : style}
      aria-disabled={disabledReason !== undefined ? true : undefined}
      aria-busy={busy || undefined}
      onClick={(event) => {
        if (blocked) {
          event.preventDefault();
          return;
        }
        onClick?.(event);
      }}
    >
      {busy ? <Spinner /> : icon}
      <span>{busy && busyLabel ? busyLabel : children}</span>
      {external && (
        <>
          <span className="btn-trail"><KitIcon name="external" size={12} /></span>
          <span className="sr-only">{t("kit.external")}</span>
        </>
      )}
    </button>
  );
  return <Tooltip text={tip} commandId={disabledReason ? undefined : commandId}>{button}</Tooltip>;
});
