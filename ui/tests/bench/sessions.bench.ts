// The idle screen with 5,000 sessions in headless Chromium, against the built
// page and the fake shell, on the real clock. Prints medians; asserts nothing:
//   first render: from the list answer's arrival to the frame that shows the rows
//   unchanged poll: main-thread work of a poll answer whose rows did not change
//   keystroke: main-thread work of one key typed in the name field
// Run with `npm run bench` after `npm run build`.

import { describe, it } from "vitest";
import { chromium } from "playwright-core";
import type { CDPSession, Page } from "playwright-core";
import { installFakeShell } from "../screens/fakeShell";
import { defaultRules, startServer } from "../screens/harness";

const ROWS = Number(process.env.BENCH_ROWS ?? 5000);
const LOADS = 5;
const POLLS = 7;
const KEYS = 25;

const TARGETS = { firstRender: 250, unchangedPoll: 16, keystroke: 16 };

function sessions(n: number) {
  const states = ["Submitted", "Stopped"];
  return Array.from({ length: n }, (_, i) => ({
    id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
    task: `Session ${n - i}: ${["Book a flight", "Reconcile invoices", "Rename photos", "Draft a reply"][i % 4]}`,
    state: states[i % 2],
    duration_ms: 1000 + i * 997,
    uploaded: i % 3 === 0,
    upload_failed: i % 7 === 0,
  }));
}

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function taskMs(cdp: CDPSession): Promise<number> {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return metrics.find((m) => m.name === "TaskDuration")!.value * 1000;
}

/** Takes the next held list_sessions request off the fake shell, once the poll has made one. */
async function nextPoll(page: Page): Promise<number> {
  await page.waitForFunction(() => window.__fake.held.some((h) => h.cmd === "list_sessions"), undefined, { timeout: 10_000 });
  return page.evaluate(() => {
    const i = window.__fake.held.findIndex((h) => h.cmd === "list_sessions");
    return window.__fake.held.splice(i, 1)[0].callback;
  });
}

/**
 * Answers a held request with the rows as JSON text (put in the page
 * beforehand, so its transfer is not counted), as the shell does, and
 * resolves with the milliseconds until the page has drawn them (`untilRows`)
 * or until the work the answer queued has run.
 */
function answer(page: Page, callback: number, untilRows: boolean): Promise<number> {
  return page.evaluate(
    ([id, rows]) =>
      new Promise<number>((resolve) => {
        const w = window as unknown as Record<string, (v: unknown) => void>;
        const text = (window as unknown as { __json: string }).__json;
        const ping = (fn: () => void) => {
          const mc = new MessageChannel();
          mc.port1.onmessage = fn;
          mc.port2.postMessage(null);
        };
        const t0 = performance.now();
        w[`_${id}`](JSON.parse(text));
        const check = () => {
          if (!rows) {
            // The reply runs on the next task; React's work, if any, on tasks after it.
            ping(() => ping(() => ping(() => resolve(performance.now() - t0))));
            return;
          }
          if (document.querySelector(".session")) {
            requestAnimationFrame(() => {
              document.body.getBoundingClientRect();
              resolve(performance.now() - t0);
            });
          } else ping(check);
        };
        check();
      }),
    [callback, untilRows] as const,
  );
}

describe("5,000 sessions", () => {
  it("first render, unchanged poll, keystroke", async () => {
    const server = await startServer();
    const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox", "--disable-gpu"] });
    const context = await browser.newContext({ viewport: { width: 360, height: 656 } });
    const rules = { ...defaultRules(), list_sessions: [{ value: [] }, { hold: true }] };
    await context.addInitScript(`(${installFakeShell.toString()})(${JSON.stringify(rules)})`);
    const json = JSON.stringify(sessions(ROWS));
    const first: number[] = [];
    const firstWork: number[] = [];
    const polls: number[] = [];
    const pollWork: number[] = [];
    const keys: number[] = [];
    const keyWork: number[] = [];
    try {
      for (let load = 0; load < LOADS; load++) {
        const page = await context.newPage();
        const cdp = await context.newCDPSession(page);
        await cdp.send("Performance.enable");
        await page.goto(server.url);
        await page.waitForFunction(() => document.querySelector(".card")?.getAttribute("data-view") === "idle");
        await page.evaluate((text) => {
          (window as unknown as { __json: string }).__json = text;
        }, json);

        let before = await taskMs(cdp);
        first.push(await answer(page, await nextPoll(page), true));
        firstWork.push((await taskMs(cdp)) - before);

        if (load === 0) {
          for (let i = 0; i < POLLS; i++) {
            const id = await nextPoll(page);
            before = await taskMs(cdp);
            polls.push(await answer(page, id, false));
            pollWork.push((await taskMs(cdp)) - before);
          }
          await page.locator(".field-input").click();
          await page.evaluate(() => {
            const w = window as unknown as { __keys: number[] };
            w.__keys = [];
            let t0 = 0;
            document.addEventListener("keydown", () => (t0 = performance.now()), true);
            document.addEventListener("input", () => {
              const mc = new MessageChannel();
              mc.port1.onmessage = () => w.__keys.push(performance.now() - t0);
              mc.port2.postMessage(null);
            });
          });
          for (let i = 0; i < KEYS; i++) {
            before = await taskMs(cdp);
            await page.keyboard.press(String.fromCharCode(97 + (i % 26)));
            await page.waitForFunction((n) => (window as unknown as { __keys: number[] }).__keys.length >= n, i + 1);
            keyWork.push((await taskMs(cdp)) - before);
          }
          keys.push(...(await page.evaluate(() => (window as unknown as { __keys: number[] }).__keys)));
          const drawn = await page.locator(".session").count();
          process.stdout.write(`rows in the list: ${ROWS}, rows drawn: ${drawn}\n`);
        }
        await page.close();
      }
    } finally {
      await browser.close();
      server.close();
    }
    const line = (name: string, wall: number[], work: number[], target: number, measured: "wall" | "work") => {
      const m = measured === "wall" ? median(wall) : median(work);
      return `${name.padEnd(16)} median ${median(wall).toFixed(1).padStart(7)} ms in page, ${median(work).toFixed(1).padStart(7)} ms main-thread task time (n=${wall.length}); target ${target} ms (${measured}): ${m <= target ? "met" : "MISSED"}\n`;
    };
    process.stdout.write(
      "\n" +
        line("first render", first, firstWork, TARGETS.firstRender, "wall") +
        line("unchanged poll", polls, pollWork, TARGETS.unchangedPoll, "work") +
        line("keystroke", keys, keyWork, TARGETS.keystroke, "work"),
    );
  });
});
