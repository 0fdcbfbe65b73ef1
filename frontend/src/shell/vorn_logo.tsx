// The product's mark: a head with two feelers and mandibles. The style sheet animates
// it by its state: drawn on its first appearance, tapping while loading, a ring when
// a step is done.

import type { CSSProperties } from "react";

export type VornLogoState = "enter" | "loading" | "done";

const HEAD = "M24 14c7.2 0 13 5.8 13 13s-5.8 13-13 13-13-5.8-13-13 5.8-13 13-13z";
const HEAD_LENGTH = 82;

export function VornLogo({ state = "enter", size = 48 }: { state?: VornLogoState; size?: number }) {
  return (
    <svg
      className="vorn-logo" data-state={state} width={size} height={size} viewBox="0 0 48 48" fill="none"
      stroke="currentColor" strokeWidth={2.25} strokeLinecap="round" strokeLinejoin="round"
      aria-hidden="true" focusable="false"
    >
      <circle className="vorn-ring" cx="24" cy="27" r="13" strokeWidth={1.5} />
      <path className="vorn-feeler-l" d="M19.5 15.5C18 10.5 15 8 11 7" />
      <path className="vorn-feeler-r" d="M28.5 15.5C30 10.5 33 8 37 7" />
      <path className="vorn-head" d={HEAD} style={{ "--len": HEAD_LENGTH } as CSSProperties} />
      <path
        className="vorn-track" d={HEAD} stroke="var(--leaf)"
        style={{ "--len": HEAD_LENGTH, strokeDashoffset: HEAD_LENGTH * 2 } as CSSProperties}
      />
      <path className="vorn-mandibles" d="M19.5 38.5 17 43M28.5 38.5 31 43" />
    </svg>
  );
}
