import { describe, expect, it } from "vitest";
import { Channel, invoke } from "./transport";
import { withTestShell } from "./testShell";

const shell = withTestShell();
const settled = async () => {
  await Promise.resolve();
  await Promise.resolve();
};

describe("invoke", () => {
  it("posts the command with its payload and resolves through the callback", async () => {
    const reply = invoke("retry_failed_uploads", { sessionId: "s1" });
    expect(shell.posted).toHaveLength(1);
    const r = shell.posted[0];
    expect(r.cmd).toBe("retry_failed_uploads");
    expect(r.payload).toEqual({ sessionId: "s1" });
    expect(r.callback).not.toBe(r.error);
    shell.answer(r.callback, 3);
    await expect(reply).resolves.toBe(3);
    expect(shell.registered(r.callback)).toBe(false);
    expect(shell.registered(r.error)).toBe(false);
  });

  it("rejects with the error text and removes both functions", async () => {
    const reply = invoke("login");
    const r = shell.posted[0];
    expect(r.payload).toEqual({});
    shell.answer(r.error, 'he said "no"\nand left');
    await expect(reply).rejects.toBe('he said "no"\nand left');
    expect(shell.registered(r.callback)).toBe(false);
    expect(shell.registered(r.error)).toBe(false);
  });

  it("rejects when there is no shell", async () => {
    shell.remove();
    await expect(invoke("auth_status")).rejects.toMatch(/not available/);
  });
});

describe("channel", () => {
  const listen = () => {
    const ch = new Channel<string>();
    const seen: string[] = [];
    ch.onmessage = (m) => seen.push(m);
    return { ch, seen };
  };

  it("serialises as the shell's channel reference", () => {
    const ch = new Channel();
    expect(JSON.parse(JSON.stringify({ onEvent: ch }))).toEqual({ onEvent: `__qv_channel__:${ch.id}` });
    ch.close();
    expect(shell.registered(ch.id)).toBe(false);
  });

  it("hands messages on in index order, fetching the ones delivered by reference", async () => {
    const { ch, seen } = listen();
    shell.answer(ch.id, { index: 1, fetch: true });
    shell.answer(ch.id, { index: 2, message: "c" });
    expect(seen).toEqual([]);
    shell.answer(ch.id, { index: 0, message: "a" });
    expect(seen).toEqual(["a"]);
    const fetch = shell.posted.find((r) => r.cmd === "plugin:__channel__|fetch")!;
    expect(fetch.payload).toEqual({ channel: ch.id, index: 1 });
    shell.answer(fetch.callback, "b");
    await settled();
    expect(seen).toEqual(["a", "b", "c"]);
    shell.answer(ch.id, { index: 1, message: "again" }); // a repeat is not delivered twice
    expect(seen).toEqual(["a", "b", "c"]);
    ch.close();
  });

  it("a message that cannot be fetched does not hold back the rest", async () => {
    const { ch, seen } = listen();
    shell.answer(ch.id, { index: 0, fetch: true });
    shell.answer(ch.id, { index: 1, message: "b" });
    shell.answer(shell.posted[0].error, "gone");
    await settled();
    expect(seen).toEqual(["b"]);
    ch.close();
  });
});
