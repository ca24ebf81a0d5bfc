import { describe, expect, it, vi } from "vitest";
import { call as command } from "./commands";
import { withTestShell } from "./testShell";

const shell = withTestShell();
const answer = async <T>(reply: Promise<T>, value: unknown) => {
  shell.answer(shell.posted[shell.posted.length - 1].callback, value);
  return reply;
};
const quiet = () => vi.spyOn(console, "error").mockImplementation(() => {});

describe("typed commands", () => {
  it("checks answers: the wrong shape fails like an error text", async () => {
    const log = quiet();
    await expect(answer(command("list_sessions", { since: "" }), { rows: [] })).rejects.toBe("list_sessions: unexpected answer");
    await expect(answer(command("auth_status", {}), { id: 1 })).rejects.toBe("auth_status: unexpected answer");
    await expect(answer(command("auth_status", {}), null)).resolves.toBeNull();
    await expect(answer(command("login", {}), null)).rejects.toBe("login: unexpected answer");
    await expect(answer(command("permission_status", {}), { screen_recording: "yes" })).rejects.toMatch(/unexpected/);
    await expect(answer(command("recording_state", {}), 1)).rejects.toMatch(/unexpected/);
    await expect(answer(command("start_recording", { name: "x" }), null)).rejects.toMatch(/unexpected/);
    await expect(answer(command("plugin:updater|check", {}), { rid: "7", version: "1" })).rejects.toMatch(/unexpected/);
    await expect(answer(command("plugin:updater|check", {}), { rid: 7, version: "1.2.0", body: null })).resolves.toEqual({ rid: 7, version: "1.2.0" });
    expect(log).toHaveBeenCalled();
    log.mockRestore();
  });

  it("start_recording sends the name and answers the new session's id", async () => {
    await expect(answer(command("start_recording", { name: "x" }), "0b9f")).resolves.toBe("0b9f");
    expect(shell.posted[shell.posted.length - 1].payload).toEqual({ name: "x" });
  });

  it("leaves out rows that are not session records, and says so", async () => {
    const log = quiet();
    const good = { id: "s", task: "t", state: "Stopped", duration_ms: 5, uploaded: false, upload_failed: false };
    await expect(answer(command("list_sessions", { since: "" }), [null, good, { ...good, id: "b", task: {} }])).resolves.toEqual({
      version: null,
      rows: [good],
      dropped: 2,
    });
    expect(log).toHaveBeenCalledWith("list_sessions: left out 2 rows that are not session records");
    log.mockRestore();
  });

  it("takes unused results as they come", async () => {
    await expect(answer(command("retry_failed_uploads", { sessionId: "s1" }), 1)).resolves.toBeNull();
    await expect(answer(command("stop_recording", {}), true)).resolves.toBeNull();
  });
});
