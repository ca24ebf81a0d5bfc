// The card's geometry, the one source for both the style sheet (through
// custom properties) and the window size sent to the shell.

export const CARD = {
  width: 344,
  recordingWidth: 300,
  radius: 22,
  pad: 8,
  maxHeight: 640,
} as const;

function margin(opaque: boolean): number {
  return opaque ? 0 : CARD.pad;
}

/** The geometry as the custom properties the style sheet reads. */
export function cardVariables(opaque = false): Record<string, string> {
  return {
    "--card-pad": `${margin(opaque)}px`,
    "--card-radius": `${opaque ? 0 : CARD.radius}px`,
    "--card-max-height": `${CARD.maxHeight}px`,
  };
}

export function cardWidth(recording: boolean): number {
  return recording ? CARD.recordingWidth : CARD.width;
}

/** The card height to report: the natural height rounded up, capped. */
export function cardHeight(naturalHeight: number): number {
  return Math.min(Math.ceil(naturalHeight), CARD.maxHeight);
}

export interface WindowSize {
  width: number;
  height: number;
}

/**
 * What to ask of `resize_window` after a measurement, or null when the height
 * already sent still holds. `lastSent` is null after a change of width.
 */
export function nextWindowSize(
  lastSent: number | null,
  width: number,
  naturalHeight: number,
  opaque = false,
): (WindowSize & { cardHeight: number }) | null {
  const h = cardHeight(naturalHeight);
  if (lastSent === h) return null;
  const m = margin(opaque);
  return { width: width + 2 * m, height: h + 2 * m, cardHeight: h };
}

/**
 * The size to ask for first when the window must grow in either direction:
 * large enough for both the content already drawn and the new card, so the
 * new card is drawn whole before the window is cut to it. Null when the
 * window can take the new size at once (it only shrinks).
 */
export function growFirst(current: WindowSize, next: WindowSize): WindowSize | null {
  if (next.width <= current.width && next.height <= current.height) return null;
  return { width: Math.max(current.width, next.width), height: Math.max(current.height, next.height) };
}
