import { describe, expect, it } from "vitest";
import { CARD, cardVariables, cardWidth, nextWindowSize } from "./windowSize";

describe("window size", () => {
  it.each([
    [false, 344],
    [true, 300],
  ])("recording=%s: card width %i", (recording, width) => {
    expect(cardWidth(recording)).toBe(width);
  });

  it.each<[number | null, number, number, { width: number; height: number; cardHeight: number } | null]>([
    [null, 344, 412, { width: 360, height: 428, cardHeight: 412 }],
    [null, 344, 411.2, { width: 360, height: 428, cardHeight: 412 }], // rounded up
    [412, 344, 411.5, null], // same height: nothing to send
    [412, 344, 500, { width: 360, height: 516, cardHeight: 500 }],
    [null, 344, 900, { width: 360, height: 656, cardHeight: 640 }], // capped
    [640, 344, 1200, null],
    [null, 300, 412, { width: 316, height: 428, cardHeight: 412 }], // a new width forgets the last height
  ])("last %s, width %i, rendered %d", (last, width, rendered, expected) => {
    expect(nextWindowSize(last, width, rendered)).toEqual(expected);
  });

  it("hands its padding, radius and height cap to the style sheet", () => {
    expect(cardVariables()).toEqual({ "--card-pad": "8px", "--card-radius": "22px", "--card-max-height": "640px" });
    expect(CARD.maxHeight + 2 * CARD.pad).toBe(656);
  });
});
