// Moves the keyboard focus into each new screen, which would otherwise fall to
// the document when the control that had it goes with the old screen.

import { useEffect } from "react";
import type { RefObject } from "react";

const CONTROLS = 'button:not(:disabled), input:not(:disabled), a[href], [tabindex]:not([tabindex="-1"])';

/**
 * Whenever `view` changes, focuses the element of `content` marked
 * `data-screen-focus` (a heading, where a screen opens with text to read or
 * has no control), else its first control.
 */
export function useScreenFocus(content: RefObject<HTMLElement | null>, view: string) {
  useEffect(() => {
    const root = content.current;
    const target = root?.querySelector<HTMLElement>("[data-screen-focus]") ?? root?.querySelector<HTMLElement>(CONTROLS);
    target?.focus();
  }, [content, view]);
}
