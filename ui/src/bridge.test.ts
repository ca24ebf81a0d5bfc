import { beforeEach, describe, expect, it, vi } from "vitest";
import { Channel, call as command, invoke } from "./bridge";

// A stand-in for the shell's end of the transport: it records every request
// and lets the test answer through the page functions, as the shell does.
interface Request {
  cmd: string;
  callback: number;
  error: number;
  payload: Record<string, unknown>;
}
const g = globalThis as unknown as Record<string, unknown> & { window: unknown };
let posted: Request[] = [];

beforeEach(() => {
  posted = [];
  g.window = globalThis;
  g.webkit = { messageHandlers: { qv: { postMessage: (m: string) => posted.push(JSON.parse(m)) } } };
});

const call = (id: number, value: unknown) => (g[`_${id}`] as (v: unknown) => void)(value);

describe("invoke", () => {
  it("posts the command with its payload and resolves through the callback", async () => {
    const reply = invoke("retry_failed_uploads", { sessionId: "s1" });
    expect(posted).toHaveLength(1);
    const r = posted[0];
    expect(r.cmd).toBe("retry_failed_uploads");
    expect(r.payload).toEqual({ sessionId: "s1" });
    expect(r.callback).not.toBe(r.error);
    call(r.callback, 3);
    await expect(reply).resolves.toBe(3);
    expect(g[`_${r.callback}`]).toBeUndefined();
    expect(g[`_${r.error}`]).toBeUndefined();
  });

  it("rejects with the error text and removes both functions", async () => {
    const reply = invoke("login");
    const r = posted[0];
    expect(r.payload).toEqual({});
    call(r.error, 'he said "no"\nand left');
    await expect(reply).rejects.toBe('he said "no"\nand left');
    expect(g[`_${r.callback}`]).toBeUndefined();
    expect(g[`_${r.error}`]).toBeUndefined();
  });

  it("rejects when there is no shell", async () => {
    g.webkit = undefined;
    await expect(invoke("auth_status")).rejects.toMatch(/not available/);
  });
});

describe("channel", () => {
  it("serialises as the shell's channel reference", () => {
    const ch = new Channel();
    expect(JSON.parse(JSON.stringify({ onEvent: ch }))).toEqual({ onEvent: `__qv_channel__:${ch.id}` });
    ch.close();
    expect(g[`_${ch.id}`]).toBeUndefined();
  });

  it("hands messages on in index order, fetching the ones delivered by reference", async () => {
    const ch = new Channel<string>();
    const seen: string[] = [];
    ch.onmessage = (m) => seen.push(m);
    call(ch.id, { index: 1, fetch: true });
    call(ch.id, { index: 2, message: "c" });
    expect(seen).toEqual([]);
    call(ch.id, { index: 0, message: "a" });
    expect(seen).toEqual(["a"]);
    const fetch = posted.find((r) => r.cmd === "plugin:__channel__|fetch")!;
    expect(fetch.payload).toEqual({ channel: ch.id, index: 1 });
    call(fetch.callback, "b");
    await Promise.resolve();
    await Promise.resolve();
    expect(seen).toEqual(["a", "b", "c"]);
    call(ch.id, { index: 1, message: "again" }); // a repeat is not delivered twice
    expect(seen).toEqual(["a", "b", "c"]);
    ch.close();
  });

  it("a message that cannot be fetched does not hold back the rest", async () => {
    const ch = new Channel<string>();
    const seen: string[] = [];
    ch.onmessage = (m) => seen.push(m);
    call(ch.id, { index: 0, fetch: true });
    call(ch.id, { index: 1, message: "b" });
    call(posted[0].error, "gone");
    await Promise.resolve();
    await Promise.resolve();
    expect(seen).toEqual(["b"]);
    ch.close();
  });
});

describe("typed commands", () => {
  const answer = async <T>(reply: Promise<T>, value: unknown) => {
    call(posted[posted.length - 1].callback, value);
    return reply;
  };
  const quiet = () => vi.spyOn(console, "error").mockImplementation(() => {});

  it("checks answers: the wrong shape fails like an error text", async () => {
    const log = quiet();
    await expect(answer(command("list_sessions", {}), { rows: [] })).rejects.toBe("list_sessions: unexpected answer");
    await expect(answer(command("auth_status", {}), { id: 1 })).rejects.toBe("auth_status: unexpected answer");
    await expect(answer(command("auth_status", {}), null)).resolves.toBeNull();
    await expect(answer(command("login", {}), null)).rejects.toBe("login: unexpected answer");
    await expect(answer(command("permission_status", {}), { screen_recording: "yes" })).rejects.toMatch(/unexpected/);
    await expect(answer(command("recording_state", {}), 1)).rejects.toMatch(/unexpected/);
    await expect(answer(command("plugin:updater|check", {}), { rid: "7", version: "1" })).rejects.toMatch(/unexpected/);
    await expect(answer(command("plugin:updater|check", {}), { rid: 7, version: "1.2.0", body: null })).resolves.toEqual({ rid: 7, version: "1.2.0" });
    expect(log).toHaveBeenCalled();
    log.mockRestore();
  });

  it("leaves out rows that are not session records, and says so", async () => {
    const log = quiet();
    const good = { id: "s", task: "t", state: "Stopped", duration_ms: 5, uploaded: false, upload_failed: false };
    await expect(answer(command("list_sessions", {}), [null, good, { ...good, id: "b", task: {} }])).resolves.toEqual([good]);
    expect(log).toHaveBeenCalledWith("list_sessions: left out 2 rows that are not session records");
    log.mockRestore();
  });

  it("takes unused results as they come", async () => {
    await expect(answer(command("start_recording", { name: "x" }), "0b9f")).resolves.toBeNull();
    expect(posted[posted.length - 1].payload).toEqual({ name: "x" });
  });
});
