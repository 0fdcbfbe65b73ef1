// Closing a floating layer: a pointer press outside it and its trigger, a window
// resize, or a scroll anywhere outside it.

import { useEffect, useRef } from "react";

export function useCloseOnOutside(
  open: boolean,
  layer: React.RefObject<HTMLElement | null>,
  trigger: HTMLElement | null | undefined,
  onClose: () => void,
): void {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!open) return;
    const inside = (target: EventTarget | null) =>
      target instanceof Node && (layer.current?.contains(target) || trigger?.contains(target));
    const onPress = (event: PointerEvent) => {
      if (!inside(event.target)) close.current();
    };
    const onScroll = (event: Event) => {
      if (!(event.target instanceof Node && layer.current?.contains(event.target))) close.current();
    };
    const onResize = () => close.current();
    document.addEventListener("pointerdown", onPress, true);
    document.addEventListener("scroll", onScroll, true);
    window.addEventListener("resize", onResize);
    return () => {
      document.removeEventListener("pointerdown", onPress, true);
      document.removeEventListener("scroll", onScroll, true);
      window.removeEventListener("resize", onResize);
    };
  }, [open, layer, trigger]);
}
