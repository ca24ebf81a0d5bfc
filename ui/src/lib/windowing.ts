// Which rows of a long list to draw: those in or near the scrolled view.

/** Top of every row and, last, the total height: offsets[i] is the top of row i. */
export function rowOffsets(heights: readonly number[]): number[] {
  const offsets = new Array<number>(heights.length + 1);
  offsets[0] = 0;
  for (let i = 0; i < heights.length; i++) offsets[i + 1] = offsets[i] + heights[i];
  return offsets;
}

/** The first index whose row ends below y (rows.length when none does). */
function firstEndingBelow(offsets: readonly number[], y: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/**
 * The rows [start, end) that meet the view from viewTop to viewBottom (in the
 * list's own coordinates), widened by `overscan` pixels on each side so a
 * short scroll finds its rows already drawn.
 */
export function visibleRange(
  offsets: readonly number[],
  viewTop: number,
  viewBottom: number,
  overscan: number,
): { start: number; end: number } {
  const count = offsets.length - 1;
  if (count <= 0) return { start: 0, end: 0 };
  const top = Math.max(0, viewTop - overscan);
  const bottom = Math.max(top, viewBottom + overscan);
  const start = Math.min(firstEndingBelow(offsets, top), count - 1);
  let end = firstEndingBelow(offsets, bottom) + 1;
  end = Math.min(Math.max(end, start + 1), count);
  return { start, end };
}
