import { describe, expect, it } from "vitest";
import { bannerLine } from "./banner";

describe("bannerLine", () => {
  it.each([
    ["no lead", "recorder lock poisoned", "recorder lock poisoned"],
    ["one lead", "Retry failed: sqlite error: database is locked", "database is locked"],
    ["a chain of leads", "Sign-in failed: token exchange failed: authorize error: access_denied User denied", "access_denied User denied"],
    ["a lead with its reason in brackets", "audio block write failed (skipping block): disk full", "disk full"],
    ["a sentence lead", "Could not start recording: io error: No space left on device", "No space left on device"],
    [
      "the long permission form keeps its advice",
      "Could not start recording: permission not granted: Screen Recording. Grant Screen Recording + Accessibility to Olvarn in System Settings › Privacy & Security, then try again.",
      "permission not granted: Screen Recording. Grant Screen Recording + Accessibility to Olvarn in System Settings › Privacy & Security, then try again.",
    ],
    ["a colon that is not a lead stays", "sqlite error: unable to open database file: /data/quen-lo.db", "unable to open database file: /data/quen-lo.db"],
    ["only the first line", "Sign-in failed: http error: 502 Bad Gateway\n<html>\n<body>failed: x</body>", "502 Bad Gateway"],
    ["the first line that is not blank", "\n  \r\nRetry failed: store error: busy\nmore", "busy"],
    ["nothing after the lead: the whole line", "Sign-in failed: ", "Sign-in failed:"],
    ["nothing after the last lead: up to it", "Sign-in failed: token exchange failed: ", "token exchange failed:"],
    ["a lead word not just before the colon is no lead", "the upload failed twice: giving up", "the upload failed twice: giving up"],
    ["empty", "", ""],
  ])("%s", (_, text, line) => {
    expect(bannerLine(text)).toBe(line);
  });

  it("a 2,000-character error keeps its specific part whole for the line to cut", () => {
    const detail = "x".repeat(2_000);
    expect(bannerLine(`Could not start recording: video error: ${detail}`)).toBe(detail);
  });
});
