import { describe, expect, it } from "vitest";
import { rowOffsets, visibleRange } from "./windowing";

describe("row offsets", () => {
  it.each<[number[], number[]]>([
    [[], [0]],
    [[50], [0, 50]],
    [[50, 63, 50], [0, 50, 113, 163]],
  ])("%j", (heights, offsets) => {
    expect(rowOffsets(heights)).toEqual(offsets);
  });
});

describe("visible rows", () => {
  // Ten rows of 50 px: 0..500.
  const offsets = rowOffsets(new Array(10).fill(50));
  it.each<[string, number, number, number, { start: number; end: number }]>([
    ["the top of the list", 0, 120, 0, { start: 0, end: 3 }],
    ["a view ending on a row edge", 0, 100, 0, { start: 0, end: 3 }],
    ["the middle", 160, 240, 0, { start: 3, end: 5 }],
    ["with overscan", 160, 240, 60, { start: 2, end: 7 }],
    ["the end", 450, 700, 0, { start: 9, end: 10 }],
    ["scrolled past the end", 900, 1000, 0, { start: 9, end: 10 }],
    ["a view above the list", -300, -100, 0, { start: 0, end: 1 }],
    ["overscan past both ends", 0, 500, 1000, { start: 0, end: 10 }],
  ])("%s", (_, top, bottom, overscan, range) => {
    expect(visibleRange(offsets, top, bottom, overscan)).toEqual(range);
  });

  it("an empty list draws nothing", () => {
    expect(visibleRange([0], 0, 500, 100)).toEqual({ start: 0, end: 0 });
  });

  it("rows of different heights", () => {
    const mixed = rowOffsets([50, 63, 50, 63]); // 0, 50, 113, 163, 226
    expect(visibleRange(mixed, 114, 162, 0)).toEqual({ start: 2, end: 3 });
    expect(visibleRange(mixed, 112, 164, 0)).toEqual({ start: 1, end: 4 });
  });
});
