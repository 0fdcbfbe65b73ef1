// A labelled segmented switch of a few choices, read out as a radio group: arrow keys
// move the choice, the thumb slides under the chosen item.

import { useId, useLayoutEffect, useRef, type KeyboardEvent } from "react";

export interface ChoiceOption<T extends string> {
  value: T;
  label: string;
  disabled?: boolean;
}

export interface ChoiceProps<T extends string> {
  label: string;
  options: readonly ChoiceOption<T>[];
  value: T;
  onChange: (value: T) => void;
  disabled?: boolean;
}

const STEP: Readonly<Record<string, number>> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

export function Choice<T extends string>({ label, options, value, onChange, disabled }: ChoiceProps<T>) {
  const labelId = useId();
  const group = useRef<HTMLDivElement>(null);
  const thumb = useRef<HTMLSpanElement>(null);

  useLayoutEffect(() => {
    const place = () => {
      const current = group.current?.querySelector<HTMLElement>('[aria-checked="true"]');
      const slider = thumb.current;
      if (!current || !slider) return;
      slider.style.setProperty("--slide-x", `${current.offsetLeft}px`);
      slider.style.setProperty("--slide-w", `${current.offsetWidth}px`);
    };
    place();
    // Moves slide once the first placement is drawn.
    const frame = requestAnimationFrame(() => thumb.current?.setAttribute("data-placed", ""));
    const resize = typeof ResizeObserver === "function" ? new ResizeObserver(place) : undefined;
    if (group.current) resize?.observe(group.current);
    return () => {
      cancelAnimationFrame(frame);
      resize?.disconnect();
    };
  }, [value]);

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    const step = STEP[event.key];
    if (step === undefined) return;
    event.preventDefault();
    const at = options.findIndex((o) => o.value === value);
    let next = options[at]!;
    for (let i = 1; i < options.length; i += 1) {
      const option = options[(at + step * i + options.length * i) % options.length]!;
      if (!option.disabled) {
        next = option;
        break;
      }
    }
    if (next.value === value) return;
    onChange(next.value);
    group.current?.querySelector<HTMLElement>(`[data-value="${next.value}"]`)?.focus();
  };

  return (
    <div className="proxy-choice">
      <span id={labelId} className="proxy-label">{label}</span>
      <div ref={group} role="radiogroup" aria-labelledby={labelId} className="segmented">
        <span ref={thumb} className="segmented-thumb" aria-hidden="true" />
        {options.map((option) => (
          <button
            key={option.value}
            type="button"
            role="radio"
            data-value={option.value}
            aria-checked={option.value === value}
            tabIndex={option.value === value ? 0 : -1}
            disabled={disabled || option.disabled}
            onClick={() => onChange(option.value)}
            onKeyDown={onKeyDown}
          >
            {option.label}
          </button>
        ))}
      </div>
    </div>
  );
}
