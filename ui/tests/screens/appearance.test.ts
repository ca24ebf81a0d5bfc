import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { GRANTED, openApp, PROFILE, SESSIONS, withHarness } from "./harness";
import type { App } from "./harness";
import { PALETTES } from "../../src/lib/theme";

const h = withHarness();

const view = (page: Page) => page.locator(".card").getAttribute("data-view");
const theme = (page: Page) => page.locator(".page").getAttribute("data-theme");
const cardBg = (page: Page) => page.locator(".card").evaluate((e) => getComputedStyle(e).backgroundColor);
// Moves the page clock a frame on, since the size is asked for in the next frame.
const lastResize = async (app: App) => {
  await app.tick(20);
  const calls = await app.calls("resize_window");
  return calls.length ? calls[calls.length - 1].payload : null;
};

describe("theme", () => {
  it.each<[string, object, Record<string, string> | undefined, string]>([
    ["first start is Crisp White", {}, undefined, "white"],
    ["a stored native theme wins over local storage", { get_theme: { value: "dark" } }, { "qv.theme": "cream" }, "dark"],
    ["a failed get_theme falls back to local storage", { get_theme: { error: "sqlite error" } }, { "qv.theme": "cream" }, "cream"],
    ["an unknown native value falls back to local storage", { get_theme: { value: "sepia" } }, { "qv.theme": "dark" }, "dark"],
    ["an unknown stored value falls back to white", { get_theme: { value: null } }, { "qv.theme": "Dark" }, "white"],
  ])("%s", async (_, rules, storage, expected) => {
    const app = await openApp(h, { rules: rules as never, storage });
    await expect.poll(() => view(app.page)).toBe("idle");
    await app.tick(10);
    expect(await theme(app.page)).toBe(expected);
    await app.close();
  });

  it("is Crisp White until get_theme answers, then switches", async () => {
    const app = await openApp(h, { rules: { get_theme: { hold: true } }, storage: { "qv.theme": "cream" } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    expect(await theme(page)).toBe("white");
    expect(await cardBg(page)).toBe("rgb(255, 255, 255)");
    // The shell fills an opaque window with the page's theme colour.
    const themeColour = () => page.locator('meta[name="theme-color"]').getAttribute("content");
    expect(await themeColour()).toBe(PALETTES.white.surface);
    await app.release("get_theme", { value: "dark" });
    await expect.poll(() => theme(page)).toBe("dark");
    await expect.poll(themeColour).toBe(PALETTES.dark.surface);
    expect(await cardBg(page)).toBe("rgb(24, 24, 29)");
    await app.close();
  });

  it.each<[string, unknown, string, string]>([
    ["dark", "dark", "dark", "cream"],
    ["cream", "cream", "cream", "dark"],
    ["an unknown key", "sepia", "white", "dark"],
  ])("a page the shell gives %s draws its first frame in it until get_theme answers", async (_, given, first, answered) => {
    const app = await openApp(h, { rules: { get_theme: { hold: true } }, shellTheme: given });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    expect(await page.evaluate(() => (window as unknown as { __firstTheme?: string }).__firstTheme)).toBe(first);
    expect(await theme(page)).toBe(first);
    expect(await cardBg(page)).toBe(await page.evaluate((c) => {
      const probe = document.createElement("div");
      probe.style.color = c;
      document.body.appendChild(probe);
      const rgb = getComputedStyle(probe).color;
      probe.remove();
      return rgb;
    }, PALETTES[first as "white"].surface));
    // get_theme stays the word that counts.
    await app.release("get_theme", { value: answered });
    await expect.poll(() => theme(page)).toBe(answered);
    await app.close();
  });

  it("the chooser switches at once and keeps the key in local storage and natively, failures ignored", async () => {
    const app = await openApp(h, { rules: { set_theme: { error: "sqlite error: readonly database" } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    const group = page.getByRole("radiogroup", { name: "Color theme" });
    expect(await group.getByRole("radio").allTextContents()).toEqual(["Cream", "Crisp White", "Charcoal Dark"]);
    expect(await group.getByRole("radio", { checked: true }).textContent()).toBe("Crisp White");
    await group.getByRole("radio", { name: "Charcoal Dark" }).click();
    expect(await theme(page)).toBe("dark");
    expect(await group.getByRole("radio", { checked: true }).textContent()).toBe("Charcoal Dark");
    expect(await page.evaluate(() => localStorage.getItem("qv.theme"))).toBe("dark");
    await expect.poll(async () => (await app.calls("set_theme")).map((c) => c.payload)).toEqual([{ theme: "dark" }]);
    expect(await theme(page)).toBe("dark");
    await app.close();
  });

  it("only colours change between themes, never sizes", async () => {
    const geometry = async (key: string) => {
      const app = await openApp(h, { rules: { get_theme: { value: key } } });
      await expect.poll(() => theme(app.page)).toBe(key);
      await expect.poll(() => view(app.page)).toBe("idle");
      // Text drawn in a fallback face until the web fonts arrive has other sizes.
      await app.page.evaluate(() => document.fonts.ready.then(() => undefined));
      const boxes = await app.page.locator(".card *").evaluateAll((els) =>
        els.map((e) => {
          const r = e.getBoundingClientRect();
          return `${e.className}:${r.x},${r.y},${r.width},${r.height}`;
        }),
      );
      await app.close();
      return boxes;
    };
    const white = await geometry("white");
    expect(await geometry("dark")).toEqual(white);
    expect(await geometry("cream")).toEqual(white);
  });
});

describe("window sizing", () => {
  it("sizes the window to the card plus 8 on each side, 316 wide while recording and back to 360", async () => {
    const app = await openApp(h, { rules: { recording_state: { value: "recording" }, list_sessions: { value: [] } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("recording");
    const sized = await app.windowSize();
    const card = await page.locator(".card").boundingBox();
    expect(card!.width).toBe(300);
    expect(sized).toEqual({ width: 316, height: Math.ceil(card!.height) + 16 });

    const before = (await app.calls("resize_window")).length;
    await page.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => view(page)).toBe("idle");
    const resized = await app.windowSize();
    const idle = await page.locator(".card").boundingBox();
    expect(idle!.width).toBe(344);
    expect(resized).toEqual({ width: 360, height: Math.ceil(idle!.height) + 16 });
    expect((await app.calls("resize_window")).length).toBeGreaterThan(before);
    await app.close();
  });

  it("a window that must grow one way and shrink the other grows first, then is cut to the card", async () => {
    const app = await openApp(h, { rules: { recording_state: { value: "recording" }, list_sessions: { value: [] } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("recording");
    await app.windowSize();
    // Narrower and taller than the idle card will be.
    await page.setViewportSize({ width: 316, height: 660 });
    const before = (await app.calls("resize_window")).length;
    await page.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => view(page)).toBe("idle");
    const idle = await app.windowSize();
    expect(idle.height).toBeLessThan(660);
    const asked = (await app.calls("resize_window")).slice(before).map((c) => c.payload);
    expect(asked).toEqual([{ width: 360, height: 660 }, idle]);
    await app.close();
  });

  it("a change of mode resizes even when the height stays", async () => {
    const app = await openApp(h, { rules: { list_sessions: { value: [] } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    // Pin the header and the body's content so only the width changes between modes.
    await page.addStyleTag({ content: ".header { height: 50px; } .body-content { height: 250px; overflow: hidden; }" });
    await expect.poll(() => lastResize(app)).toEqual({ width: 360, height: 318 });
    await page.getByRole("button", { name: "Record" }).click();
    await expect.poll(() => lastResize(app)).toEqual({ width: 316, height: 318 });
    await page.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => lastResize(app)).toEqual({ width: 360, height: 318 });
    await app.close();
  });

  it("every screen sizes the window to its card, whatever screen came before", async () => {
    const error = `Could not start recording: ${"the capture helper said something long. ".repeat(50)}`;
    const app = await openApp(h, { rules: { list_sessions: { value: [] }, start_recording: [{ error }, { value: "id" }] } });
    const { page } = app;
    const menu = async (item: string) => {
      await page.getByRole("button", { name: "Account menu" }).click();
      await page.getByRole("menuitem", { name: item }).click();
    };
    await expect.poll(() => view(page)).toBe("idle");
    const idle = await app.windowSize();

    // Each step: what leads to the screen, the screen, and how the window compares with the idle one.
    const steps: [string, () => Promise<unknown>, string, "smaller" | "same" | "larger"][] = [
      ["menu open", () => page.getByRole("button", { name: "Account menu" }).click(), "idle", "same"],
      ["menu closed", () => page.keyboard.press("Escape"), "idle", "same"],
      ["Settings", () => menu("Settings"), "settings", "smaller"],
      ["Back", () => page.getByRole("button", { name: "Back" }).click(), "idle", "same"],
      ["Permissions", () => menu("Permissions"), "onboarding", "larger"],
      ["Continue", () => page.getByRole("button", { name: "Continue" }).click(), "idle", "same"],
      ["an error", () => page.getByRole("button", { name: "Record" }).click(), "idle", "larger"],
      ["Settings with the error", () => menu("Settings"), "settings", "smaller"],
      ["Back with the error", () => page.getByRole("button", { name: "Back" }).click(), "idle", "larger"],
      ["the error cleared", () => page.getByRole("button", { name: "Record" }).click(), "recording", "smaller"],
      ["Stop", () => page.getByRole("button", { name: "Stop" }).click(), "idle", "same"],
    ];
    for (const [step, act, screen, compared] of steps) {
      await act();
      await expect.poll(() => view(page), { message: step }).toBe(screen);
      const size = await app.windowSize().catch((e: Error) => {
        throw new Error(`${step}: the window is not sized to the card (${e.message})`);
      });
      const sign = Math.sign(size.height - idle.height);
      expect({ step, compared: sign < 0 ? "smaller" : sign > 0 ? "larger" : "same" }).toEqual({ step, compared });
    }
    await app.close();
  });

  it("stops at 656 high and scrolls the card body; a failing resize changes nothing else", async () => {
    const many = Array.from({ length: 30 }, (_, i) => ({ ...SESSIONS[2], id: `s-${i}`, task: `Session ${i}` }));
    const app = await openApp(h, { rules: { list_sessions: { value: many }, resize_window: { error: "window gone" } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    await expect.poll(() => lastResize(app)).toEqual({ width: 360, height: 656 });
    const body = await page.locator(".body").evaluate((e) => ({ scroll: e.scrollHeight, client: e.clientHeight }));
    expect(body.scroll).toBeGreaterThan(body.client);
    expect((await page.locator(".card").boundingBox())!.height).toBe(640);
    expect(app.errors).toEqual([]);
    await app.close();
  });
});

describe("header", () => {
  it("marks the row and its left group as drag regions, not the tile, texts or account button", async () => {
    const app = await openApp(h);
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    const marked = await page.locator("[data-qv-drag-region]").evaluateAll((els) => els.map((e) => e.className));
    expect(marked).toEqual(["header", "header-left"]);
    expect(await page.locator(".header").evaluate((e) => getComputedStyle(e).cursor)).toBe("default");
    await app.close();
  });

  it("shows names, e-mails and errors as text, never as markup", async () => {
    const evil = { id: "x", email: "<i>mail</i>@example.com", name: '<img src=x onerror="window.__pwned=1">' };
    const app = await openApp(h, {
      rules: {
        auth_status: { value: evil },
        list_sessions: { value: [{ ...SESSIONS[3], task: "<b>bold</b> & <script>x</script>" }] },
        start_recording: { error: '<a href="https://evil">click</a>' },
      },
    });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    expect(await page.locator(".session-title").textContent()).toBe("<b>bold</b> & <script>x</script>");
    await page.getByRole("button", { name: "Record" }).click();
    await expect.poll(() => page.locator(".banner").textContent()).toBe('<a href="https://evil">click</a>');
    await page.getByRole("button", { name: "Account menu" }).click();
    expect(await page.locator(".menu-name").textContent()).toBe(evil.name);
    expect(await page.locator(".menu-email").textContent()).toBe(evil.email);
    expect(await page.locator(".card img, .card b, .card i, .card script, .banner a").count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await app.close();
  });
});

describe("updates", () => {
  const update = { rid: 7, currentVersion: "0.1.1-beta.8", version: "0.2.0", date: null, body: null };

  it("offers the update, installs it with a progress channel and relaunches", async () => {
    const app = await openApp(h, {
      rules: { "plugin:updater|check": { value: update }, "plugin:updater|download_and_install": { hold: true }, "plugin:process|restart": { value: null } },
    });
    const { page } = app;
    await expect.poll(() => page.locator(".update-title").count()).toBe(1);
    expect(await page.locator(".update-title").textContent()).toBe("Update available");
    expect(await page.locator(".update-version").textContent()).toBe("v0.2.0");
    const button = page.locator(".update-button");
    expect(await button.textContent()).toBe("Install & relaunch");
    await button.click();
    await expect.poll(() => button.textContent()).toBe("Updating…");
    expect(await button.isDisabled()).toBe(true);
    const [install] = await app.calls("plugin:updater|download_and_install");
    expect(install.payload.rid).toBe(7);
    const channel = String(install.payload.onEvent);
    expect(channel).toMatch(/^__qv_channel__:\d+$/);
    const id = Number(channel.split(":")[1]);
    await page.evaluate((cid) => {
      window.__fake.channelSend(cid, 0, { event: "Started", data: { contentLength: 100 } });
      window.__fake.channelSend(cid, 1, { event: "Progress", data: { chunkLength: 100 } });
      window.__fake.channelSend(cid, 2, { event: "Finished" });
    }, id);
    await app.release("plugin:updater|download_and_install", { value: null });
    await expect.poll(async () => (await app.calls("plugin:process|restart")).length).toBe(1);
    expect(await page.evaluate((cid) => `_${cid}` in window, id)).toBe(false); // channel closed
    expect((await app.calls("plugin:updater|check")).length).toBe(1); // the kept handle was used
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it("a failed install offers a retry that checks again; the banner shows only on the idle screen", async () => {
    const app = await openApp(h, {
      rules: {
        "plugin:updater|check": { value: update },
        "plugin:updater|download_and_install": { error: "signature mismatch" },
      },
    });
    const { page } = app;
    await expect.poll(() => page.locator(".update-button").count()).toBe(1);
    await page.locator(".update-button").click();
    await expect.poll(() => page.locator(".update-button").textContent()).toBe("Update failed — retry");
    await app.setRule("plugin:updater|check", { value: null });
    await page.locator(".update-button").click();
    await expect.poll(async () => (await app.calls("plugin:updater|check")).length).toBe(2);
    await expect.poll(() => page.locator(".update").count()).toBe(0); // nothing offered any more
    expect(await app.calls("plugin:process|restart")).toHaveLength(0);
    await app.close();
  });

  it.each([
    ["no update", { value: null }],
    ["a failed check", { error: "network unreachable" }],
  ])("%s shows no banner", async (_, rule) => {
    const app = await openApp(h, { rules: { "plugin:updater|check": rule } });
    await expect.poll(() => view(app.page)).toBe("idle");
    await app.tick(10_000);
    expect(await app.page.locator(".update").count()).toBe(0);
    await app.close();
  });
});

// Every screen in every theme, kept under test-results/ to be looked at.
describe("screenshots", () => {
  const update = { rid: 1, currentVersion: "0.1.1-beta.8", version: "0.2.0", date: null, body: null };

  it.each(["white", "cream", "dark"])("%s", async (key) => {
    const app = await openApp(h, {
      rules: {
        get_theme: { value: key },
        auth_status: { hold: true },
        permission_status: { value: { screen_recording: false, accessibility: true, microphone: false } },
        "plugin:updater|check": { value: update },
        start_recording: { hold: true },
        request_permission: { error: "could not reach the permission service" },
      },
    });
    const { page } = app;
    await expect.poll(() => theme(page)).toBe(key);
    await app.shot(`${key}-01-loading`);
    await app.release("auth_status", { value: PROFILE });
    await expect.poll(() => view(page)).toBe("onboarding");
    await page.locator('[data-perm="screen"] .perm-allow').click();
    await expect.poll(() => page.locator(".perms-error").count()).toBe(1);
    await app.shot(`${key}-02-permissions`);
    await page.getByRole("button", { name: "Account menu" }).click();
    await app.shot(`${key}-03-menu`);
    await page.keyboard.press("Escape");
    await app.setRule("permission_status", { value: GRANTED });
    await app.tick(1500);
    await expect.poll(() => page.getByRole("button", { name: "Continue" }).isDisabled()).toBe(false);
    await app.shot(`${key}-04-permissions-ready`);
    await page.getByRole("button", { name: "Continue" }).click();
    await page.locator(".field-input").focus();
    await app.shot(`${key}-05-idle`);
    await page.getByRole("button", { name: "Record" }).click();
    await expect.poll(() => view(page)).toBe("busy");
    await app.shot(`${key}-06-busy`);
    await app.release("start_recording", { value: "id" });
    await expect.poll(() => view(page)).toBe("recording");
    await app.tick(83_000);
    await app.shot(`${key}-07-recording`);
    await page.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => view(page)).toBe("idle");
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    await app.shot(`${key}-08-settings`);
    await page.getByRole("button", { name: "Back" }).click();
    await app.setRule("list_sessions", { value: [] });
    await app.tick(3000);
    await expect.poll(() => page.locator(".empty").count()).toBe(1);
    await app.shot(`${key}-09-idle-empty`);
    await app.context.setOffline(true);
    await expect.poll(() => view(page)).toBe("offline");
    await app.shot(`${key}-10-offline`);
    await app.close();

    const out = await openApp(h, { rules: { get_theme: { value: key }, auth_status: { value: null }, login: { error: "the browser sign-in timed out" } } });
    await expect.poll(() => view(out.page)).toBe("login");
    await expect.poll(() => theme(out.page)).toBe(key);
    await out.shot(`${key}-11-sign-in`);
    await out.page.locator(".signin-button").click();
    await expect.poll(() => out.page.locator(".banner").count()).toBe(1);
    await out.shot(`${key}-12-sign-in-failed`);
    await out.close();
  });
});
