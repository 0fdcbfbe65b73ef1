// The kit's small icon set: 16 px line icons drawn in the current text colour.

import type { ReactNode, SVGProps } from "react";

/** A 16 px line icon around the given drawing. */
export function Icon({ children, size = 16, ...rest }: SVGProps<SVGSVGElement> & { size?: number }) {
  return (
    <svg
      width={size} height={size} viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth={1.5}
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false" {...rest}
    >
      {children}
    </svg>
  );
}

const paths: Record<string, ReactNode> = {
  info: <><circle cx="8" cy="8" r="6.25" /><path d="M8 7.25V11M8 5h.01" /></>,
  ok: <><circle cx="8" cy="8" r="6.25" /><path d="m5.5 8.25 1.75 1.75 3.25-3.5" /></>,
  warn: <><path d="M8 2.25 14.25 13.5H1.75z" /><path d="M8 6.5v3M8 11.5h.01" /></>,
  error: <><circle cx="8" cy="8" r="6.25" /><path d="M8 4.75v3.75M8 11h.01" /></>,
  close: <path d="m4.5 4.5 7 7m0-7-7 7" />,
  external: <path d="M9.5 2.75h3.75V6.5M13 3 7.5 8.5M6.5 4H3.25v8.75H12V9.5" />,
  chevron: <path d="m4.5 6.25 3.5 3.5 3.5-3.5" />,
  help: <><circle cx="8" cy="8" r="6.25" /><path d="M6.25 6.25a1.75 1.75 0 1 1 2.5 1.6c-.5.25-.75.6-.75 1.15M8 11.25h.01" /></>,
  copy: <><rect x="5.25" y="5.25" width="8" height="8" rx="1.5" /><path d="M10.75 5.25V3.5a.75.75 0 0 0-.75-.75H3.5a.75.75 0 0 0-.75.75V10c0 .41.34.75.75.75h1.75" /></>,
  more: <path d="M3.5 8h.01M8 8h.01M12.5 8h.01" strokeWidth={2.5} />,
};

export type IconName = keyof typeof paths;

export function KitIcon({ name, size }: { name: IconName; size?: number }) {
  return <Icon size={size}>{paths[name]}</Icon>;
}

/** The spinner look: a ring open at the inline end, turned by the style sheet. */
export function Spinner({ size = 14 }: { size?: number }) {
  return <span className="spinner" aria-hidden="true" style={{ width: size, height: size }} />;
}
