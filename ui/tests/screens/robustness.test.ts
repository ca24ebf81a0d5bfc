// Odd answers, long texts, right-to-left names, late answers and the keyboard.

import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { PROFILE, SESSIONS, withHarness } from "./harness";
import { openApp } from "./harness";

const h = withHarness();

const view = (page: Page) => page.locator(".card").getAttribute("data-view");
const titles = (page: Page) => page.locator(".session-title").allTextContents();
const bannerText = (page: Page) => page.locator(".banner").textContent();

/** Lets answers already released arrive: the fake shell answers on a later task. */
const settle = async (page: Page) => {
  for (let i = 0; i < 3; i++) {
    await page.evaluate(
      () =>
        new Promise<void>((resolve) => {
          const mc = new MessageChannel();
          mc.port1.onmessage = () => resolve();
          mc.port2.postMessage(null);
        }),
    );
  }
};

describe("odd answers never blank the card", () => {
  it.each<[string, unknown, string[]]>([
    ["a list of null", [null], []],
    ["a row whose task is a record", [SESSIONS[0], { ...SESSIONS[1], task: { text: "x" } }, SESSIONS[2]], [SESSIONS[0].task, SESSIONS[2].task]],
    ["rows without their flags", [{ id: "a", task: "t" }, SESSIONS[3]], [SESSIONS[3].task]],
  ])("%s: the other rows show", async (_, answer, shown) => {
    const app = await openApp(h, { rules: { list_sessions: { value: answer } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    expect(await titles(page)).toEqual(shown);
    if (shown.length === 0) expect(await page.locator(".empty-title").textContent()).toBe("No sessions yet");
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it.each<[string, unknown]>([
    ["null", null],
    ["a record", { sessions: [] }],
    ["a text", "[]"],
  ])("a poll answering %s keeps the rows shown", async (_, answer) => {
    const app = await openApp(h);
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    await app.setRule("list_sessions", { value: answer });
    const polls = (await app.calls("list_sessions")).length;
    await app.tick(3000);
    await expect.poll(async () => (await app.calls("list_sessions")).length).toBe(polls + 1);
    await settle(page);
    expect(await titles(page)).toEqual(SESSIONS.map((s) => s.task));
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("a list held by its version: the page sends it back and keeps its rows while the shell says it stands", async () => {
    const later = [{ ...SESSIONS[0], uploaded: true, upload_failed: false }, ...SESSIONS.slice(1)];
    const app = await openApp(h, {
      rules: {
        list_sessions: [
          { value: { version: "v1", sessions: SESSIONS } },
          { value: { version: "v1", sessions: null } },
          { value: { version: "v2", sessions: later } },
          { value: { version: "v2", sessions: null } },
        ],
      },
    });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    expect(await titles(page)).toEqual(SESSIONS.map((s) => s.task));
    const rowsBefore = await page.locator(".session").elementHandles();
    for (let i = 0; i < 3; i++) await app.tick(3000);
    await expect.poll(async () => (await app.calls("list_sessions")).length).toBe(4);
    await settle(page);
    expect((await app.calls("list_sessions")).map((c) => c.payload)).toEqual([{ since: "" }, { since: "v1" }, { since: "v1" }, { since: "v2" }]);
    expect(await page.locator(".session").first().getAttribute("data-kind")).toBe("submitted");
    // Rows that did not change stay the same elements.
    expect(await rowsBefore[1].evaluate((e) => e.isConnected)).toBe(true);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["a profile that is a list", { auth_status: { value: [PROFILE] } }, "login"],
    ["a permission status of texts", { permission_status: { value: { screen_recording: "yes" } } }, "idle"],
    ["a recording state that is a number", { recording_state: { value: 1 } }, "idle"],
  ])("%s counts as a failed answer", async (_, rules, expected) => {
    const app = await openApp(h, { rules: rules as never });
    await expect.poll(() => view(app.page)).toBe(expected);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("a part that fails to draw leaves the card and its content, with the error in the banner", async () => {
    const app = await openApp(h, { rules: { auth_status: { hold: true } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("loading");
    // The avatar letter is cut with the grapheme segmenter: make it fail.
    await page.evaluate(() => {
      Intl.Segmenter.prototype.segment = () => {
        throw new Error("segmenter gone");
      };
    });
    await app.release("auth_status", { value: PROFILE });
    await expect.poll(() => view(page)).toBe("idle");
    await expect.poll(() => bannerText(page)).toBe("segmenter gone");
    expect(await page.getByRole("button", { name: "Record", exact: true }).isVisible()).toBe(true);
    expect(await page.locator(".session").count()).toBe(4);
    expect(await page.locator(".product").textContent()).toBe("Olvarn"); // the header stays
    expect(await page.locator(".account").count()).toBe(0);
    await app.close();
  });
});

describe("the error banner", () => {
  const detail = `the capture helper said something very long. ${"x".repeat(9_000)}`;
  const long = `Could not start recording: video error: ${detail}`;

  it("keeps a 10,000-character error to its specific part on one line, with no tool tip, whole when opened", async () => {
    const app = await openApp(h, { rules: { start_recording: { error: long } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    await page.getByRole("button", { name: "Record", exact: true }).click();
    await expect.poll(() => bannerText(page)).toBe(detail);
    const banner = page.locator(".banner");
    const box = await banner.evaluate((e) => ({ height: e.getBoundingClientRect().height, cut: e.scrollWidth > e.clientWidth }));
    expect(box.height).toBeLessThan(40);
    expect(box.cut).toBe(true);
    // The engine's tool tip of the whole text would cover the card.
    expect(await page.locator(".card [title]").evaluateAll((els) => els.map((e) => e.getAttribute("title")))).toEqual(["Account"]);
    expect(await page.getByRole("alert").textContent()).toBe(long);

    // The window stays at the card's size, and Record stays in it to clear the error.
    const size = await app.fitWindow();
    expect(size.height).toBeLessThanOrEqual(656);
    const record = (await page.getByRole("button", { name: "Record", exact: true }).boundingBox())!;
    expect(record.y + record.height).toBeLessThanOrEqual(size.height);

    // A press opens the whole text in place, scrolling within a few lines; another closes it.
    await banner.click();
    expect(await banner.getAttribute("aria-expanded")).toBe("true");
    expect(await bannerText(page)).toBe(long);
    const open = await banner.evaluate((e) => ({ height: e.getBoundingClientRect().height, scrolls: e.scrollHeight > e.clientHeight }));
    expect(open.height).toBeLessThan(130);
    expect(open.scrolls).toBe(true);
    const opened = await app.windowSize();
    expect(opened.height).toBeGreaterThan(size.height);
    expect(await page.getByRole("button", { name: "Record", exact: true }).isVisible()).toBe(true);
    await banner.click();
    expect(await bannerText(page)).toBe(detail);
    expect(await app.windowSize()).toEqual(size);

    // Record clears it, and the live region with it.
    await app.setRule("start_recording", { value: "id" });
    await page.getByRole("button", { name: "Record", exact: true }).click();
    await expect.poll(() => view(page)).toBe("recording");
    expect(await page.locator(".banner").count()).toBe(0);
    expect(await page.getByRole("alert").textContent()).toBe("");
    await app.close();
  });
});

describe("right-to-left and composed text", () => {
  const arabic = "مراجعة فواتير شهر مارس في جدول البيانات وإرسالها إلى قسم المحاسبة";
  const hebrew = "שרה כהן";

  it("user text takes its own direction, so its beginning stays in view", async () => {
    const app = await openApp(h, {
      rules: {
        auth_status: { value: { id: "u", email: "sara@example.com", name: hebrew } },
        list_sessions: { value: [{ ...SESSIONS[1], task: arabic }, SESSIONS[0]] },
      },
    });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    const dir = (selector: string) => page.locator(selector).first().evaluate((e) => getComputedStyle(e).direction);
    expect(await dir(".session-title")).toBe("rtl");
    expect(await page.locator(".session-title").nth(1).evaluate((e) => getComputedStyle(e).direction)).toBe("ltr");
    expect(await page.locator(".avatar").textContent()).toBe("ש");
    await page.locator(".field-input").fill(arabic);
    expect(await dir(".field-input")).toBe("rtl");
    await page.getByRole("button", { name: "Account menu" }).click();
    expect(await dir(".menu-name")).toBe("rtl");
    expect(await dir(".menu-email")).toBe("ltr");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Record", exact: true }).click();
    await expect.poll(() => view(page)).toBe("recording");
    expect(await dir(".recording-name")).toBe("rtl");
    await app.close();
  });

  it.each([
    ["🇵🇹 Inês", "🇵🇹"],
    ["e\u0301mile", "E\u0301"],
  ])("the avatar of %s is %s, whole", async (name, letter) => {
    const app = await openApp(h, { rules: { auth_status: { value: { ...PROFILE, name } } } });
    await expect.poll(() => view(app.page)).toBe("idle");
    expect(await app.page.locator(".avatar").textContent()).toBe(letter);
    await app.close();
  });
});

describe("late answers", () => {
  it("a theme chosen before get_theme answers stays", async () => {
    const app = await openApp(h, { rules: { get_theme: { hold: true } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    await page.getByRole("radio", { name: "Cream" }).click();
    await app.release("get_theme", { value: "dark" });
    await expect.poll(async () => (await app.calls("set_theme")).length).toBe(1);
    await settle(page);
    expect(await page.locator(".page").getAttribute("data-theme")).toBe("cream");
    await app.close();
  });

  it("a new recording's counter starts at 00:00 from its first frame", async () => {
    const app = await openApp(h, { rules: { start_recording: [{ value: "a" }, { hold: true }] } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    await page.getByRole("button", { name: "Record", exact: true }).click();
    await expect.poll(() => view(page)).toBe("recording");
    await app.tick(5000);
    expect(await page.locator(".timer-count").textContent()).toBe("00:05");
    await page.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => view(page)).toBe("idle");
    await page.getByRole("button", { name: "Record", exact: true }).click();
    await expect.poll(() => view(page)).toBe("busy");
    // Every counter text the page ever puts up from here on.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __counts: string[] }).__counts = seen;
      new MutationObserver(() => {
        const t = document.querySelector(".timer-count")?.textContent;
        if (t && seen[seen.length - 1] !== t) seen.push(t);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await app.release("start_recording", { value: "b" });
    await expect.poll(() => view(page)).toBe("recording");
    await app.tick(1000);
    expect(await page.evaluate(() => (window as unknown as { __counts: string[] }).__counts)).toEqual(["00:00", "00:01"]);
    await app.close();
  });
});

describe("keyboard and focus", () => {
  const focused = (page: Page) => page.evaluate(() => document.activeElement?.textContent ?? null);
  const ring = (page: Page) =>
    page.evaluate(() => {
      const s = getComputedStyle(document.activeElement!);
      return s.outlineStyle === "none" ? "none" : `${s.outlineStyle} ${s.outlineColor}`;
    });

  it("the account menu opens from the keyboard and moves with the arrows; Escape returns to the button", async () => {
    const app = await openApp(h, { rules: { get_theme: { value: "dark" } } });
    const { page } = app;
    await expect.poll(() => page.locator(".page").getAttribute("data-theme")).toBe("dark");
    await expect.poll(() => view(page)).toBe("idle");
    const button = page.getByRole("button", { name: "Account menu" });
    await button.focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => focused(page)).toBe("Permissions");
    await page.keyboard.press("ArrowDown");
    expect(await focused(page)).toBe("Settings");
    expect(await ring(page)).toBe("solid rgb(154, 162, 255)"); // the dark theme's accent
    await page.keyboard.press("End");
    expect(await focused(page)).toBe("Sign out");
    await page.keyboard.press("ArrowDown");
    expect(await focused(page)).toBe("Permissions"); // wraps
    await page.keyboard.press("ArrowUp");
    expect(await focused(page)).toBe("Sign out");
    await page.keyboard.press("Home");
    expect(await focused(page)).toBe("Permissions");
    await page.keyboard.press("Escape");
    expect(await page.locator(".menu").count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Account menu");
    expect(await ring(page)).not.toBe("none");

    // ArrowUp on the button opens onto the last item; Enter there acts.
    await page.keyboard.press("ArrowUp");
    await expect.poll(() => focused(page)).toBe("Sign out");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    expect(await view(page)).toBe("settings");
    await app.close();
  });

  it("no ring stays on the avatar after Escape closes a menu opened by pointer", async () => {
    const app = await openApp(h);
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.keyboard.press("Escape");
    expect(await page.locator(".menu").count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Account menu");
    expect(await ring(page)).toBe("none");
    await app.shot("white-15-after-escape");
    await app.close();
  });

  it("the theme chooser is one tab stop whose arrows move the choice", async () => {
    const app = await openApp(h);
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    const radios = page.getByRole("radio");
    expect(await radios.evaluateAll((els) => els.map((e) => (e as HTMLElement).tabIndex))).toEqual([-1, 0, -1]);
    await page.getByRole("radio", { checked: true }).focus();
    const checked = () => page.getByRole("radio", { checked: true }).textContent();
    for (const [key, label] of [
      ["ArrowRight", "Charcoal Dark"],
      ["ArrowRight", "Cream"],
      ["ArrowLeft", "Charcoal Dark"],
      ["Home", "Cream"],
      ["ArrowDown", "Crisp White"],
    ]) {
      await page.keyboard.press(key);
      expect(await checked()).toBe(label);
      expect(await focused(page)).toBe(label);
    }
    expect(await radios.evaluateAll((els) => els.map((e) => (e as HTMLElement).tabIndex))).toEqual([-1, 0, -1]);
    await page.keyboard.press("ArrowLeft");
    await app.shot("cream-16-chooser-focus");
    await app.close();
  });

  it("endless animations hold still when less motion is asked for", async () => {
    const app = await openApp(h, { rules: { recording_state: { value: "recording" } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("recording");
    const state = () => page.locator(".rec-dot-ping").evaluate((e) => getComputedStyle(e).animationPlayState);
    expect(await state()).toBe("running");
    await page.emulateMedia({ reducedMotion: "reduce" });
    expect(await state()).toBe("paused");
    await page.emulateMedia({ reducedMotion: "no-preference" });
    await app.close();
  });
});

describe("screenshots", () => {
  const arabic = "مراجعة فواتير شهر مارس في جدول البيانات وإرسالها إلى قسم المحاسبة";
  it.each(["white", "cream", "dark"])("%s: right-to-left names, a long error, the focus ring", async (key) => {
    const app = await openApp(h, {
      rules: {
        get_theme: { value: key },
        auth_status: { value: { id: "u", email: "sara@example.com", name: "שרה כהן" } },
        list_sessions: { value: [{ ...SESSIONS[1], task: arabic }, { ...SESSIONS[0], task: "🇵🇹 Inês — relatório" }, SESSIONS[2]] },
        start_recording: { error: `Could not start recording: ${"x".repeat(300)} the end` },
      },
    });
    const { page } = app;
    await expect.poll(() => page.locator(".page").getAttribute("data-theme")).toBe(key);
    await expect.poll(() => view(page)).toBe("idle");
    await page.getByRole("button", { name: "Record", exact: true }).click();
    await expect.poll(() => page.locator(".banner").count()).toBe(1);
    await page.getByRole("button", { name: "Account menu" }).focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("ArrowDown");
    await app.shot(`${key}-13-rtl-error-focus`);
    await page.keyboard.press("Escape");
    await page.locator(".banner").click();
    await app.shot(`${key}-14-error-open`);
    await app.close();
  });
});
