import { describe, expect, it } from "vitest";
import { CARD, cardVariables, cardWidth, growFirst, nextWindowSize } from "./windowSize";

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

  it("an opaque window is just the card: no margin", () => {
    expect(nextWindowSize(null, 344, 412, true)).toEqual({ width: 344, height: 412, cardHeight: 412 });
    expect(nextWindowSize(null, 300, 900, true)).toEqual({ width: 300, height: 640, cardHeight: 640 });
  });

  it.each<[string, [number, number], [number, number], [number, number] | null]>([
    ["shrinks at once", [360, 428], [316, 300], null],
    ["the same size", [360, 428], [360, 428], null],
    ["grows both ways at once", [316, 300], [360, 428], [360, 428]],
    ["wider but lower: wide and high first", [316, 500], [360, 428], [360, 500]],
    ["higher but narrower: wide and high first", [360, 300], [316, 428], [360, 428]],
  ])("%s", (_, [cw, ch], [nw, nh], expected) => {
    const grow = growFirst({ width: cw, height: ch }, { width: nw, height: nh });
    expect(grow).toEqual(expected && { width: expected[0], height: expected[1] });
  });

  it("hands its padding, radius and height cap to the style sheet", () => {
    expect(cardVariables()).toEqual({ "--card-pad": "8px", "--card-radius": "22px", "--card-max-height": "640px" });
    expect(cardVariables(true)).toEqual({ "--card-pad": "0px", "--card-radius": "0px", "--card-max-height": "640px" });
    expect(CARD.maxHeight + 2 * CARD.pad).toBe(656);
  });
});
