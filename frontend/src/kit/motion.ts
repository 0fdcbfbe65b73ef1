// Whether the user's system asks for reduced motion.

export const REDUCED_MOTION_QUERY = "(prefers-reduced-motion: reduce)";

export function prefersReducedMotion(): boolean {
  try {
    return typeof matchMedia === "function" && matchMedia(REDUCED_MOTION_QUERY).matches;
  } catch {
    return false;
  }
}

/** Whether the page reads right to left. */
export const isRtl = (): boolean => document.documentElement.getAttribute("dir") === "rtl";
