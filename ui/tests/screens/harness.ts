// Headless Chromium against the built page, served from a loopback static
// server under the application's content security policy, with a fake shell.

import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve } from "node:path";
import { chromium } from "playwright-core";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, expect } from "vitest";
import { installFakeShell } from "./fakeShell";
import type { FakeState, Rule } from "./fakeShell";

const UI = join(import.meta.dirname, "..", "..");
// The build's output: QV_UI_DIST (set by CMake to its build tree), else ui/dist.
const DIST = resolve(UI, process.env.QV_UI_DIST || "dist");
export const RESULTS = join(UI, "test-results");

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
};

const POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; media-src 'self' asset: http://asset.localhost";

export function startServer(): Promise<{ url: string; close: () => void }> {
  if (!existsSync(join(DIST, "index.html"))) {
    throw new Error(`${DIST} is missing: run \`npm run build\` first`);
  }
  const script = readdirSync(join(DIST, "assets")).find((f) => f.endsWith(".js"))!;
  const hash = createHash("sha256").update(readFileSync(join(DIST, "assets", script))).digest("base64");
  const policy = `${POLICY}; script-src 'self' 'sha256-${hash}'`;
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
    let file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file) || path.endsWith("/")) file = join(DIST, "index.html");
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const headers: Record<string, string> = { "content-type": type };
    if (type === "text/html") headers["content-security-policy"] = policy;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as AddressInfo;
      resolve({ url: `http://127.0.0.1:${port}/`, close: () => server.close() });
    });
  });
}

export const PROFILE = { id: "user-1", email: "ada@example.com", name: "Ada Lovelace" };
export const GRANTED = { screen_recording: true, accessibility: true, microphone: true };

export const SESSIONS = [
  { id: "s-4", task: "Book a flight to Lisbon", state: "Submitted", duration_ms: 119_450, uploaded: false, upload_failed: false },
  { id: "s-3", task: "Reconcile the March invoices in the spreadsheet and file them", state: "Submitted", duration_ms: 42_500, uploaded: false, upload_failed: true },
  { id: "s-2", task: "Rename photos", state: "Submitted", duration_ms: 4_503_000, uploaded: true, upload_failed: false },
  { id: "s-1", task: "Draft", state: "Stopped", duration_ms: 59_940, uploaded: false, upload_failed: false },
];

/** A signed-in user with every permission, four sessions, nothing to update. */
export function defaultRules(): Record<string, Rule | Rule[]> {
  return {
    "plugin:app|version": { value: "0.1.1-beta.8" },
    auth_status: { value: PROFILE },
    recording_state: { value: "idle" },
    list_sessions: { value: SESSIONS },
    permission_status: { value: GRANTED },
    get_theme: { value: null },
    set_theme: { value: null },
    resize_window: { value: null },
    "plugin:updater|check": { value: null },
    start_recording: { value: "0b9f8e2c-6a43-4c8e-9a0d-2f1e5d7c3b11" },
    stop_recording: { value: null },
    login: { value: PROFILE },
    logout: { value: null },
    retry_failed_uploads: { value: 1 },
    request_permission: { value: null },
    open_permission_settings: { value: null },
    open_url: { value: null },
  };
}

export interface Harness {
  browser: Browser;
  url: string;
  /** One tab per file, loaded afresh for every test: a new tab costs a renderer process. */
  context: BrowserContext;
  page: Page;
  errors: string[];
}

/** One browser (with a fresh profile of its own), one tab and one server per test file. */
export function withHarness(): Harness {
  const h = {} as Harness;
  let close = () => {};
  beforeAll(async () => {
    const server = await startServer();
    h.url = server.url;
    close = server.close;
    h.browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
    h.context = await h.browser.newContext({ viewport: { width: 400, height: 676 } });
    // The fake shell reads its rules and the local storage to start with from
    // the page address, so each load starts from a clean, known state.
    await h.context.addInitScript(`(${installFromAddress.toString()})(${installFakeShell.toString()})`);
    h.page = await h.context.newPage();
    h.errors = [];
    h.page.on("pageerror", (e) => h.errors.push(e.message));
    h.page.on("console", (m) => {
      if (m.type() === "error" && /Content Security Policy|Refused/.test(m.text())) h.errors.push(m.text());
    });
    // The page's clock moves only when a test moves it (each page load sets its time).
    await h.page.clock.install({ time: new Date(2026, 5, 2, 14, 30, 0) });
    await h.page.clock.pauseAt(new Date(2026, 5, 2, 15, 0, 0));
  });
  afterAll(async () => {
    await h.browser?.close();
    close();
  });
  return h;
}

/** Runs in the page before its own script. */
function installFromAddress(install: (rules: Record<string, unknown>) => void): void {
  const q = new URLSearchParams(location.search);
  const fake = q.get("fake");
  if (fake === null) return;
  const { rules, storage, shellTheme } = JSON.parse(fake) as {
    rules: Record<string, unknown>;
    storage: Record<string, string>;
    shellTheme?: unknown;
  };
  window.localStorage.clear();
  for (const [k, v] of Object.entries(storage)) window.localStorage.setItem(k, v);
  // As the shell names the stored theme before the page runs.
  if (shellTheme !== undefined) Object.defineProperty(window, "__qvTheme", { value: shellTheme });
  // The theme of the card's first frame, for tests of what shows before get_theme answers.
  const w = window as unknown as { __firstTheme?: string | null };
  const seen = new MutationObserver(() => {
    const first = document.querySelector(".page");
    if (!first) return;
    w.__firstTheme = first.getAttribute("data-theme");
    seen.disconnect();
  });
  seen.observe(document, { subtree: true, childList: true });
  install(rules);
}

export interface OpenOptions {
  rules?: Record<string, Rule | Rule[]>;
  storage?: Record<string, string>;
  /** The stored theme as the shell gives it to the page before its scripts run. */
  shellTheme?: unknown;
  /** Local time the page clock starts at. */
  time?: Date;
}

export interface App {
  page: Page;
  context: BrowserContext;
  errors: string[];
  calls: (cmd?: string) => Promise<{ cmd: string; payload: Record<string, unknown> }[]>;
  release: (cmd: string, rule: Rule) => Promise<void>;
  setRule: (cmd: string, rule: Rule | Rule[]) => Promise<void>;
  tick: (ms: number) => Promise<void>;
  /**
   * Runs the page clock, sizing the viewport to each resize_window call as the
   * shell sizes the window, until the last call fits the card as it now
   * stands; answers that call's size.
   */
  windowSize: () => Promise<{ width: number; height: number }>;
  /** Sizes the viewport to the card's window size, as the shell would. */
  fitWindow: () => Promise<{ width: number; height: number }>;
  shot: (name: string) => Promise<void>;
  close: () => Promise<void>;
}

export async function openApp(h: Harness, opts: OpenOptions = {}): Promise<App> {
  const { context, page } = h;
  await context.setOffline(false);
  await page.setViewportSize({ width: 400, height: 676 });
  await page.goto("about:blank");
  await page.clock.setSystemTime(opts.time ?? new Date(2026, 5, 2, 14, 30, 0));
  const errors = h.errors;
  errors.length = 0;
  const fake = JSON.stringify({ rules: { ...defaultRules(), ...(opts.rules ?? {}) }, storage: opts.storage ?? {}, shellTheme: opts.shellTheme });
  await page.goto(`${h.url}?fake=${encodeURIComponent(fake)}`);

  const app: App = {
    page,
    context,
    errors,
    calls: async (cmd) => {
      const all = await page.evaluate(() => window.__fake.calls as FakeState["calls"]);
      return cmd ? all.filter((c) => c.cmd === cmd) : all;
    },
    release: async (cmd, rule) => {
      await page.waitForFunction((c) => window.__fake.held.some((x) => x.cmd === c), cmd);
      await page.evaluate(([c, r]) => window.__fake.release(c as string, r as Rule), [cmd, rule] as const);
    },
    setRule: async (cmd, rule) => {
      await page.evaluate(([c, r]) => {
        window.__fake.rules[c as string] = r as Rule;
      }, [cmd, rule] as const);
    },
    tick: async (ms) => {
      await page.clock.runFor(ms);
    },
    windowSize: async () => {
      const step = async () => {
        // The size is asked for in the frame after the card's new size painted.
        await page.clock.runFor(20);
        return page.evaluate(() => {
          const sizes = window.__fake.calls.filter((c) => c.cmd === "resize_window");
          const last = sizes[sizes.length - 1]?.payload as { width: number; height: number } | undefined;
          const rect = (selector: string) => document.querySelector(selector)!.getBoundingClientRect();
          // The card's height with its whole body shown, as the page measures it.
          const card = rect(".card");
          const natural = card.height - rect(".body").height + rect(".body-content").height;
          const want = { width: Math.round(card.width) + 16, height: Math.min(Math.ceil(natural), 640) + 16 };
          const fits = last !== undefined && last.width === want.width && last.height === want.height;
          return { last: last ?? null, fits };
        });
      };
      let size: { width: number; height: number } | null = null;
      await expect
        .poll(async () => {
          const { last, fits } = await step();
          // The shell sizes the window to each request; the page may ask for a
          // larger size first and cut it to the card once it has drawn there.
          const viewport = page.viewportSize();
          if (last && (viewport?.width !== last.width || viewport?.height !== last.height)) {
            await page.setViewportSize(last);
          }
          size = fits ? last : null;
          return size;
        })
        .not.toBeNull();
      return size!;
    },
    fitWindow: async () => {
      const size = await app.windowSize();
      await page.setViewportSize(size);
      return size;
    },
    shot: async (name) => {
      mkdirSync(RESULTS, { recursive: true });
      await app.fitWindow();
      await page.evaluate(() => document.fonts.ready.then(() => undefined));
      await page.screenshot({ path: join(RESULTS, `${name}.png`), omitBackground: true, animations: "disabled" });
    },
    close: async () => {
      await page.goto("about:blank");
    },
  };
  return app;
}
