// The card's geometry, the one source for both the style sheet (through
// custom properties) and the window size sent to the shell.

export const CARD = {
  width: 344,
  recordingWidth: 300,
  radius: 22,
  pad: 8,
  maxHeight: 640,
} as const;

/** The geometry as the custom properties the style sheet reads. */
export function cardVariables(): Record<string, string> {
  return {
    "--card-pad": `${CARD.pad}px`,
    "--card-radius": `${CARD.radius}px`,
    "--card-max-height": `${CARD.maxHeight}px`,
  };
}

export function cardWidth(recording: boolean): number {
  return recording ? CARD.recordingWidth : CARD.width;
}

/** The card height to report: the rendered height rounded up, capped. */
export function cardHeight(renderedHeight: number): number {
  return Math.min(Math.ceil(renderedHeight), CARD.maxHeight);
}

/**
 * What to ask of `resize_window` after a measurement, or null when the height
 * already sent still holds. `lastSent` is null after a change of width.
 */
export function nextWindowSize(
  lastSent: number | null,
  width: number,
  renderedHeight: number,
): { width: number; height: number; cardHeight: number } | null {
  const h = cardHeight(renderedHeight);
  if (lastSent === h) return null;
  return { width: width + 2 * CARD.pad, height: h + 2 * CARD.pad, cardHeight: h };
}
