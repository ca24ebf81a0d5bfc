import { describe, expect, it } from "vitest";
import { defaultName, formatDuration, formatElapsed, recordingName } from "./format";

describe("formatDuration", () => {
  it.each([
    [0, "0.0s"],
    [42_500, "42.5s"],
    [42_449, "42.4s"],
    [42_450, "42.5s"], // tenths round half up
    [59_940, "59.9s"],
    [59_949, "59.9s"],
    [59_950, "1:00"], // 59.95 rounds to 60.0, past the one-decimal form
    [59_960, "1:00"],
    [60_000, "1:00"],
    [119_000, "1:59"],
    [119_449, "1:59"],
    [119_450, "2:00"], // 119.5 s rounds up to whole seconds
    [120_000, "2:00"],
    [4_503_000, "75:03"],
    [36_000_000, "600:00"],
    [-40, "0.0s"], // no "-0.0s"
    [-1_500, "-1.5s"],
  ])("%i ms reads %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe("formatElapsed", () => {
  it.each([
    [0, "00:00"],
    [9, "00:09"],
    [59, "00:59"],
    [60, "01:00"],
    [61, "01:01"],
    [3599, "59:59"],
    [6000, "100:00"],
  ])("%i s reads %s", (s, text) => {
    expect(formatElapsed(s)).toBe(text);
  });
});

describe("default name", () => {
  it.each([
    [new Date(2026, 5, 2, 14, 30, 59), "2026-06-02 14:30"], // seconds dropped
    [new Date(2026, 0, 9, 0, 5), "2026-01-09 00:05"],
    [new Date(2026, 11, 31, 23, 59), "2026-12-31 23:59"],
  ])("%s reads %s", (date, text) => {
    expect(defaultName(date)).toBe(text);
  });

  it.each([
    ["  Fix login  ", "Fix login"],
    ["Task", "Task"],
    ["", "2026-06-02 14:30"],
    [" \t ", "2026-06-02 14:30"],
  ])("the recording screen names %j as %j", (typed, shown) => {
    expect(recordingName(typed, new Date(2026, 5, 2, 14, 30))).toBe(shown);
  });
});
