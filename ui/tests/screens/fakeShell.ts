// The page side of a fake native shell, installed before the page's own
// script runs. It speaks the real transport (postMessage out, window["_<id>"]
// back), so the page's bridge runs unchanged. Tests steer it through
// window.__fake: a reply rule per command, a log of every call, and calls held
// back until the test releases them.

export type Rule = { value: unknown } | { error: string } | { hold: true };

export interface FakeState {
  rules: Record<string, Rule | Rule[]>;
  calls: { cmd: string; payload: Record<string, unknown> }[];
  held: { cmd: string; callback: number; error: number }[];
}

declare global {
  interface Window {
    __fake: FakeState & {
      release: (cmd: string, rule: Rule) => boolean;
      answer: (req: { callback: number; error: number }, rule: Rule) => void;
      channelSend: (id: number, index: number, message: unknown) => void;
    };
  }
}

/** Runs in the page (serialised by Playwright): keep it self-contained. */
export function installFakeShell(rules: Record<string, Rule | Rule[]>): void {
  // The answer comes on a later task, as the native side's would; a
  // MessageChannel is not governed by the test clock.
  const later = (fn: () => void) => {
    const mc = new MessageChannel();
    mc.port1.onmessage = () => fn();
    mc.port2.postMessage(null);
  };
  const w = window as unknown as Record<string, unknown>;
  const fake = {
    rules,
    calls: [] as FakeState["calls"],
    held: [] as FakeState["held"],
    answer(req: { callback: number; error: number }, rule: Rule) {
      later(() => {
        if ("error" in rule) (w[`_${req.error}`] as (v: unknown) => void)(rule.error);
        else if ("value" in rule) (w[`_${req.callback}`] as (v: unknown) => void)(rule.value);
      });
    },
    release(cmd: string, rule: Rule) {
      const i = fake.held.findIndex((h) => h.cmd === cmd);
      if (i < 0) return false;
      const [req] = fake.held.splice(i, 1);
      fake.answer(req, rule);
      return true;
    },
    channelSend(id: number, index: number, message: unknown) {
      (w[`_${id}`] as (v: unknown) => void)({ index, message });
    },
  };
  w.__fake = fake;
  w.webkit = {
    messageHandlers: {
      qv: {
        postMessage(text: string) {
          const req = JSON.parse(text) as { cmd: string; callback: number; error: number; payload: Record<string, unknown> };
          fake.calls.push({ cmd: req.cmd, payload: req.payload });
          const entry = fake.rules[req.cmd];
          let rule: Rule | undefined;
          if (Array.isArray(entry)) rule = entry.length > 1 ? entry.shift() : entry[0];
          else rule = entry;
          if (!rule) rule = { error: `Command ${req.cmd} not found` };
          if ("hold" in rule) fake.held.push({ cmd: req.cmd, callback: req.callback, error: req.error });
          else fake.answer(req, rule);
        },
      },
    },
  };
}
