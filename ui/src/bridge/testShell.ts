// A stand-in for the shell's end of the transport, for the bridge's tests: it
// records every request and lets a test answer through the page functions, as
// the shell does.

import { beforeEach } from "vitest";

export interface Request {
  cmd: string;
  callback: number;
  error: number;
  payload: Record<string, unknown>;
}

const g = globalThis as unknown as Record<string, unknown> & { window: unknown };

/** The requests posted so far in the running test; `remove()` takes the shell away. */
export function withTestShell() {
  const shell = {
    posted: [] as Request[],
    /** Calls the page function `_<id>`, as the shell answers. */
    answer: (id: number, value: unknown) => (g[`_${id}`] as (v: unknown) => void)(value),
    /** Whether the page function `_<id>` is still there. */
    registered: (id: number) => g[`_${id}`] !== undefined,
    remove: () => {
      g.webkit = undefined;
    },
  };
  beforeEach(() => {
    shell.posted = [];
    g.window = globalThis;
    g.webkit = { messageHandlers: { qv: { postMessage: (m: string) => shell.posted.push(JSON.parse(m)) } } };
  });
  return shell;
}
