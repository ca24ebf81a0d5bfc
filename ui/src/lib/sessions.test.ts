import { describe, expect, it } from "vitest";
import { decodeSessionList, decodeSessions, mergeSessions, rowStatus } from "./sessions";
import type { SessionSummary } from "./sessions";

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

const row = (id: string, extra: Partial<SessionSummary> = {}): SessionSummary => ({
  id,
  task: `Task ${id}`,
  state: "Stopped",
  duration_ms: 1000,
  uploaded: false,
  upload_failed: false,
  ...extra,
});

describe("the two shapes of a list_sessions answer", () => {
  it.each<[string, unknown, ReturnType<typeof decodeSessionList>]>([
    ["the plain list", [row("a")], { version: null, rows: [row("a")], dropped: 0 }],
    ["rows with their version", { version: "v2", sessions: [row("a"), null] }, { version: "v2", rows: [row("a")], dropped: 1 }],
    ["unchanged", { version: "v1", sessions: null }, { version: "v1", rows: null, dropped: 0 }],
    ["an empty list with its version", { version: "v0", sessions: [] }, { version: "v0", rows: [], dropped: 0 }],
    ["no version", { sessions: [] }, null],
    ["a version that is a number", { version: 1, sessions: null }, null],
    ["sessions missing", { version: "v1" }, null],
    ["sessions that are not a list", { version: "v1", sessions: {} }, null],
    ["null", null, null],
  ])("%s", (_, answer, expected) => {
    expect(decodeSessionList(answer)).toEqual(expected);
  });
});

describe("decoding a list_sessions answer", () => {
  it.each<[string, unknown, number | null, number]>([
    ["not a list", { rows: [] }, null, 0],
    ["null", null, null, 0],
    ["a list of null", [null], 0, 1],
    ["a task that is an object", [row("a"), { ...row("b"), task: { text: "x" } }], 1, 1],
    ["a duration that is text", [{ ...row("a"), duration_ms: "12" }], 0, 1],
    ["an infinite duration", [{ ...row("a"), duration_ms: Infinity }], 0, 1],
    ["a missing flag", [{ id: "a", task: "t", state: "Stopped", duration_ms: 0, uploaded: false }], 0, 1],
    ["a repeated id", [row("a"), row("a", { task: "again" })], 1, 1],
    ["good rows with extra keys", [{ ...row("a"), extra: 1 }, row("b")], 2, 0],
  ])("%s", (_, answer, kept, dropped) => {
    const decoded = decodeSessions(answer);
    if (kept === null) {
      expect(decoded).toBeNull();
      return;
    }
    expect(decoded!.rows).toHaveLength(kept);
    expect(decoded!.dropped).toBe(dropped);
  });
});

describe("merging a new answer into the rows shown", () => {
  const prev = [row("c"), row("b"), row("a")];

  it("an unchanged answer keeps the very same list", () => {
    const copy = prev.map((r) => ({ ...r }));
    expect(mergeSessions(prev, copy)).toBe(prev);
  });

  it("keeps unchanged rows by identity and takes changed and new ones", () => {
    const next = [row("d"), row("c"), { ...row("b"), uploaded: true }, row("a")];
    const merged = mergeSessions(prev, next);
    expect(merged).not.toBe(prev);
    expect(merged[0]).toBe(next[0]);
    expect(merged[1]).toBe(prev[0]);
    expect(merged[2]).toBe(next[2]);
    expect(merged[3]).toBe(prev[2]);
  });

  it.each<[string, SessionSummary[]]>([
    ["a row removed", [row("c"), row("b")]],
    ["the order changed", [row("a"), row("b"), row("c")]],
    ["an empty answer", []],
  ])("%s gives a new list", (_, next) => {
    const merged = mergeSessions(prev, next);
    expect(merged).not.toBe(prev);
    expect(merged.map((r) => r.id)).toEqual(next.map((r) => r.id));
  });
});
