import { describe, expect, it } from "vitest";
import { rowStatus } from "./sessions";

describe("row status", () => {
  it.each([
    [true, false, "Submitted", "submitted", "Submitted"],
    [true, true, "Submitted", "submitted", "Submitted"], // uploaded wins over the failure flag
    [false, true, "Submitted", "failed", "Upload failed"], // failure wins over the state
    [false, true, "Stopped", "failed", "Upload failed"],
    [false, false, "Submitted", "uploading", "Uploading"],
    [false, false, "Stopped", "local", "Local"],
    [false, false, "Recording", "local", "Local"],
    [false, false, "submitted", "local", "Local"], // state names compare exactly
  ])("uploaded=%s failed=%s state=%s is %s", (uploaded, upload_failed, state, kind, text) => {
    expect(rowStatus({ uploaded, upload_failed, state })).toEqual({ kind, text });
  });
});
