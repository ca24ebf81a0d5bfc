// The transport to the native shell: requests, their one-shot answers, and
// progress channels.
//
// A request is posted to the shell's message handler as JSON
// {cmd, callback, error, payload}; the shell answers by calling the page
// function window["_<callback>"] with the result or window["_<error>"] with the
// error text. Both are one-shot and removed as soon as either runs. A channel
// is a persistent window["_<id>"] that receives {index, message} (or
// {index, fetch: true}, whose message is then fetched by command) and hands
// the messages on in index order.

type Callback = (value: unknown) => void;
type CallbackTable = Record<string, Callback | undefined>;

interface MessageHandler {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { qv?: MessageHandler } };
  }
}

const CHANNEL_PREFIX = "__qv_channel__:";
const CHANNEL_FETCH = "plugin:__channel__|fetch";

function callbacks(): CallbackTable {
  return window as unknown as CallbackTable;
}

function freshId(): number {
  const table = callbacks();
  const buf = new Uint32Array(1);
  for (;;) {
    crypto.getRandomValues(buf);
    if (table[`_${buf[0]}`] === undefined) return buf[0];
  }
}

function register(fn: Callback): number {
  const id = freshId();
  callbacks()[`_${id}`] = fn;
  return id;
}

function unregister(id: number): void {
  delete callbacks()[`_${id}`];
}

/** Turns a rejection value into the text the interface shows. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/**
 * Calls a shell command by its full name. Resolves with its JSON result and
 * rejects with its error text.
 */
export function invoke<T = unknown>(cmd: string, payload: object = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const handler = window.webkit?.messageHandlers?.qv;
    if (!handler) {
      reject("the application shell is not available");
      return;
    }
    let okId = 0;
    let errId = 0;
    const settle = () => {
      unregister(okId);
      unregister(errId);
    };
    okId = register((value) => {
      settle();
      resolve(value as T);
    });
    errId = register((error) => {
      settle();
      reject(error);
    });
    try {
      handler.postMessage(JSON.stringify({ cmd, callback: okId, error: errId, payload }));
    } catch (e) {
      settle();
      reject(errorText(e));
    }
  });
}

/** A progress channel the shell streams messages into, delivered in order. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};
  private next = 0;
  private readonly ready = new Map<number, { message?: T; skip?: boolean }>();

  constructor() {
    this.id = register((delivery) => this.receive(delivery));
  }

  /** The form the shell expects in a command's arguments. */
  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }

  close(): void {
    unregister(this.id);
  }

  private receive(delivery: unknown): void {
    const d = delivery as { index?: unknown; message?: T; fetch?: unknown };
    if (typeof d?.index !== "number") return;
    const index = d.index;
    if (d.fetch === true) {
      invoke<T>(CHANNEL_FETCH, { channel: this.id, index }).then(
        (message) => this.arrive(index, { message }),
        // A lost message must not hold back the ones after it.
        () => this.arrive(index, { skip: true }),
      );
      return;
    }
    this.arrive(index, { message: d.message as T });
  }

  private arrive(index: number, entry: { message?: T; skip?: boolean }): void {
    if (index < this.next) return;
    this.ready.set(index, entry);
    for (let e = this.ready.get(this.next); e !== undefined; e = this.ready.get(this.next)) {
      this.ready.delete(this.next);
      this.next += 1;
      if (!e.skip) this.onmessage(e.message as T);
    }
  }
}
