// Keeps the window sized to the card: the card plus its margin on every side.

import { useLayoutEffect, useRef } from "react";
import type { RefObject } from "react";
import { shell } from "./bridge";
import { Frames } from "./frames";
import { growFirst, nextWindowSize } from "./lib/windowSize";
import type { WindowSize } from "./lib/windowSize";

/**
 * Measures the card in `cardRef` (with its `.body` and `.body-content`)
 * whenever it changes size, and asks the shell for the window that fits it at
 * `width`.
 */
export function useWindowFit(cardRef: RefObject<HTMLDivElement | null>, width: number, opaque: boolean) {
  const lastSent = useRef<number | null>(null);

  useLayoutEffect(() => {
    const card = cardRef.current;
    const body = card?.querySelector<HTMLElement>(":scope > .body");
    const content = body?.querySelector<HTMLElement>(":scope > .body-content");
    if (!card || !body || !content) return;
    lastSent.current = null;
    const pending = new Frames();
    // The size last asked of the shell: a grow that is still the latest request and not yet
    // taken is not asked again, while every other size is, even one the window had before.
    let asked: WindowSize | null = null;
    const ask = (size: WindowSize) => {
      asked = size;
      resize(size);
    };
    const measure = () => {
      // The height the card would take with the whole body shown: while the
      // window is smaller, the card is held to it and its body scrolls.
      const rendered = card.getBoundingClientRect().height;
      const natural = rendered - body.getBoundingClientRect().height + content.getBoundingClientRect().height;
      const next = nextWindowSize(lastSent.current, width, natural, opaque);
      if (!next) return;
      lastSent.current = next.cardHeight;
      const size = { width: next.width, height: next.height };
      pending.cancel();
      const grow = growFirst({ width: window.innerWidth, height: window.innerHeight }, size);
      if (!grow) {
        // Smaller: asked for in the frame after the one that paints the card at
        // its new size, so the window is cut around content already drawn.
        pending.frame(() => pending.frame(() => ask(size)));
        return;
      }
      // Larger: asked for before this frame is painted, so the shell keeps the
      // window's last image until the page has drawn at the larger size and a
      // card laid out for it is never shown cut to the old one. A window that
      // must also shrink the other way is cut to the card once that is drawn.
      const inFlight = sameSize(asked, grow) && (window.innerWidth < grow.width || window.innerHeight < grow.height);
      if (!inFlight) ask(grow);
      if (!sameSize(grow, size)) {
        pending.afterViewport(grow, () => pending.frame(() => pending.frame(() => ask(size))));
      }
    };
    measure();
    const observer = new ResizeObserver(measure);
    // The body as well: a banner that grows under a card held to the window
    // shrinks the body alone.
    observer.observe(card);
    observer.observe(body);
    observer.observe(content);
    return () => {
      observer.disconnect();
      pending.cancel();
    };
  }, [cardRef, width, opaque]);
}

function sameSize(a: WindowSize | null, b: WindowSize) {
  return a !== null && a.width === b.width && a.height === b.height;
}

function resize(size: WindowSize) {
  shell.resizeWindow(size.width, size.height).catch(() => {});
}
