// Counts that change roll from the old value to the new one.

import { useEffect, useRef, useState } from "react";
import { formatNumber } from "../i18n/format";
import { prefersReducedMotion } from "./motion";

export const COUNT_FIRST_MS = 500;
export const COUNT_LATER_MS = 300;
export const COUNT_MAX = 99999;

export const countEasing = (t: number) => (t >= 1 ? 1 : 1 - 2 ** (-10 * t));

const animatable = (n: number) => Number.isInteger(n) && n >= 0 && n <= COUNT_MAX;

/** How long the change from `from` to `to` animates: 0 when it does not. */
export function countDuration(from: number, to: number, animatedBefore: boolean, reducedMotion: boolean): number {
  if (reducedMotion || from === to || !animatable(from) || !animatable(to)) return 0;
  return animatedBefore ? COUNT_LATER_MS : COUNT_FIRST_MS;
}

/** The shown value `elapsed` ms into an animation from `from` to `to`. */
export const countAt = (from: number, to: number, elapsed: number, duration: number) =>
  Math.round(from + (to - from) * countEasing(duration === 0 ? 1 : elapsed / duration));

export function useAnimatedCount(value: number): number {
  const [shown, setShown] = useState(value);
  const shownRef = useRef(value);
  const animated = useRef(false);
  useEffect(() => {
    const from = shownRef.current;
    const duration = countDuration(from, value, animated.current, prefersReducedMotion());
    const set = (n: number) => {
      shownRef.current = n;
      setShown(n);
    };
    if (duration === 0) {
      set(value);
      return;
    }
    animated.current = true;
    const start = performance.now();
    let frame = 0;
    const step = (now: number) => {
      const elapsed = Math.max(0, now - start);
      set(countAt(from, value, elapsed, duration));
      if (elapsed < duration) frame = requestAnimationFrame(step);
      else set(value);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [value]);
  return shown;
}

export function AnimatedCount({ value, className }: { value: number; className?: string }) {
  const shown = useAnimatedCount(value);
  return <span className={`tnum ${className ?? ""}`.trim()}>{formatNumber(shown)}</span>;
}
