import { describe, expect, it } from "vitest";
import { PERMISSION_ROWS, readyToRecord, showScreenHint } from "./permissions";

const s = (screen_recording: boolean, accessibility: boolean, microphone: boolean) => ({
  screen_recording,
  accessibility,
  microphone,
});

describe("readiness", () => {
  it.each([
    [null, false],
    [s(true, true, false), true], // the microphone never blocks
    [s(true, true, true), true],
    [s(false, true, true), false],
    [s(true, false, true), false],
  ])("%j is ready: %s", (status, ready) => {
    expect(readyToRecord(status)).toBe(ready);
  });

  it.each([
    [false, s(false, true, true), false],
    [true, null, false],
    [true, s(false, false, false), true],
    [true, s(true, false, false), false],
  ])("touched=%s with %j shows the restart hint: %s", (touched, status, shown) => {
    expect(showScreenHint(touched, status)).toBe(shown);
  });

  it("rows come in order with the kinds the commands take", () => {
    expect(PERMISSION_ROWS.map((r) => [r.key, r.kind, r.title])).toEqual([
      ["screen_recording", "screen", "Screen Recording"],
      ["accessibility", "accessibility", "Accessibility"],
      ["microphone", "microphone", "Microphone"],
    ]);
  });
});
