// The keyboard: where the focus goes as screens change, Escape, the error
// banner as a control, and the contrast of what can be pressed or focused.

import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { GRANTED, openApp, SESSIONS, withHarness } from "./harness";
import { contrastRatio, MIN_CONTRAST, over, parseColour } from "../../src/lib/contrast";
import { THEMES } from "../../src/lib/theme";

const h = withHarness();

const view = (page: Page) => page.locator(".card").getAttribute("data-view");

/** The focused element as a user would name it; "document" when nothing has the focus. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const e = document.activeElement as HTMLElement | null;
    if (!e || e === document.body) return "document";
    if (e instanceof HTMLInputElement) return `field ${e.closest("label")?.querySelector(".field-label")?.textContent}`;
    return e.getAttribute("aria-label") ?? e.textContent?.trim() ?? e.tagName;
  });

const ring = (page: Page) =>
  page.evaluate(() => {
    const s = getComputedStyle(document.activeElement!);
    return s.outlineStyle === "none" ? "none" : s.outlineColor;
  });

describe("focus after a screen change", () => {
  it("goes to the new screen's first control, or its heading, by keyboard and by pointer", async () => {
    const app = await openApp(h, {
      rules: {
        start_recording: { hold: true },
        stop_recording: { hold: true },
        permission_status: [{ value: GRANTED }, { value: { ...GRANTED, accessibility: false } }, { value: GRANTED }],
      },
    });
    const { page } = app;
    const key = (...keys: string[]) => async () => {
      for (const k of keys) await page.keyboard.press(k);
    };
    const menuByKeys = (item: string) => async () => {
      await page.getByRole("button", { name: "Account menu" }).focus();
      await page.keyboard.press("Enter");
      await expect.poll(() => focused(page)).toBe("Permissions");
      while ((await focused(page)) !== item) await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
    };
    const steps: [string, () => Promise<unknown>, string, string][] = [
      ["start-up", async () => {}, "idle", "field Name"],
      ["Settings from the menu", menuByKeys("Settings"), "settings", "Back"],
      ["Back by keyboard", key("Enter"), "idle", "field Name"],
      ["Permissions from the menu", menuByKeys("Permissions"), "onboarding", "Let's set up permissions"],
      ["Settings by pointer", async () => {
        await page.getByRole("button", { name: "Account menu" }).click();
        await page.getByRole("menuitem", { name: "Settings" }).click();
      }, "settings", "Back"],
      ["Back by pointer", () => page.getByRole("button", { name: "Back" }).click(), "onboarding", "Let's set up permissions"],
      ["Continue", async () => {
        await app.tick(1500); // the poll finds both grants
        await page.getByRole("button", { name: "Continue" }).click();
      }, "idle", "field Name"],
      ["Record", () => page.getByRole("button", { name: "Record" }).click(), "busy", "Starting recording…"],
      ["started", () => app.release("start_recording", { value: "id" }), "recording", "Stop"],
      ["Stop", key("Enter"), "busy", "Saving recording…"],
      ["stopped", () => app.release("stop_recording", { value: null }), "idle", "field Name"],
      ["offline", () => app.context.setOffline(true), "offline", "Retry"],
      ["online", () => app.context.setOffline(false), "idle", "field Name"],
      ["Sign out", menuByKeys("Sign out"), "login", "Continue with Olvarn"],
    ];
    for (const [step, act, screen, target] of steps) {
      await act();
      await expect.poll(() => view(page), { message: step }).toBe(screen);
      await expect.poll(() => focused(page), { message: step }).toBe(target);
    }
    await app.close();
  });

  it("a menu item that keeps the screen leaves the focus on the menu's button", async () => {
    const app = await openApp(h);
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    await expect.poll(() => focused(page)).toBe("Back");
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    expect(await view(page)).toBe("settings");
    expect(await focused(page)).toBe("Account menu");
    await app.close();
  });
});

describe("Escape", () => {
  it.each<[string, Record<string, unknown>, string]>([
    ["the idle screen", {}, "idle"],
    ["the permissions screen", { permission_status: { value: { ...GRANTED, screen_recording: false } } }, "onboarding"],
  ])("leaves Settings for %s; with the menu open it closes only the menu", async (_, rules, from) => {
    const app = await openApp(h, { rules: rules as never });
    const { page } = app;
    await expect.poll(() => view(page)).toBe(from);
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    await expect.poll(() => view(page)).toBe("settings");

    await page.getByRole("button", { name: "Account menu" }).click();
    expect(await page.locator(".menu").count()).toBe(1);
    await page.keyboard.press("Escape");
    expect(await page.locator(".menu").count()).toBe(0);
    expect(await view(page)).toBe("settings");

    // From the theme chooser too.
    await page.getByRole("radio", { checked: true }).focus();
    await page.keyboard.press("Escape");
    await expect.poll(() => view(page)).toBe(from);
    expect(await focused(page)).not.toBe("document");
    // Escape elsewhere changes nothing.
    await page.keyboard.press("Escape");
    expect(await view(page)).toBe(from);
    await app.close();
  });
});

describe("the error banner by keyboard", () => {
  it.each(THEMES.map((t) => t.key))("%s: Tab reaches it, Enter opens the whole text, Space closes it", async (key) => {
    const error = `Could not start recording: io error: No space left on device\n${"(details) ".repeat(60)}`;
    const app = await openApp(h, { rules: { get_theme: { value: key }, list_sessions: { value: [] }, start_recording: { error } } });
    const { page } = app;
    await expect.poll(() => page.locator(".page").getAttribute("data-theme")).toBe(key);
    await expect.poll(() => view(page)).toBe("idle");
    await page.getByRole("button", { name: "Record" }).focus();
    await page.keyboard.press("Enter");
    const banner = page.locator(".banner");
    await expect.poll(() => banner.count()).toBe(1);
    const closed = await app.windowSize();

    // The failed start went through the busy view: the idle screen's first control has the focus.
    expect(await focused(page)).toBe("field Name");
    await page.keyboard.press("Tab");
    expect(await focused(page)).toBe("Record");
    await page.keyboard.press("Tab");
    expect(await banner.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await banner.getAttribute("role")).toBe("button");
    expect(await banner.getAttribute("aria-expanded")).toBe("false");
    expect(await banner.textContent()).toBe("No space left on device");
    const outline = await ring(page);
    expect(outline).not.toBe("none");
    const surface = await page.locator(".card").evaluate((e) => getComputedStyle(e).backgroundColor);
    expect(contrastRatio(outline, surface)).toBeGreaterThanOrEqual(MIN_CONTRAST);
    await app.shot(`${key}-17-banner-focus`);

    await page.keyboard.press("Enter");
    expect(await banner.getAttribute("aria-expanded")).toBe("true");
    expect(await banner.textContent()).toBe(error);
    expect((await app.windowSize()).height).toBeGreaterThan(closed.height);
    await app.shot(`${key}-18-banner-open`);

    await page.keyboard.press(" ");
    expect(await banner.getAttribute("aria-expanded")).toBe("false");
    expect(await app.windowSize()).toEqual(closed);
    // Still focused, and Space did not scroll the card.
    expect(await banner.evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await page.locator(".body").evaluate((e) => e.scrollTop)).toBe(0);
    await app.close();
  });
});

describe("contrast of what can be pressed or focused", () => {
  /** The colour of `property` of the element, with what is drawn behind it, innermost first. */
  const colours = (page: Page, selector: string, property: "color" | "borderTopColor" | "outlineColor") =>
    page.locator(selector).first().evaluate((e, prop) => {
      const backgrounds = (from: Element | null) => {
        const found: string[] = [];
        for (let at = from; at; at = at.parentElement) {
          const bg = getComputedStyle(at).backgroundColor;
          if (bg !== "rgba(0, 0, 0, 0)" && bg !== "transparent") found.push(bg);
        }
        return found;
      };
      return { fg: getComputedStyle(e)[prop], own: backgrounds(e), behind: backgrounds(e.parentElement) };
    }, property);

  /** The contrast of the element's colour against what it is drawn on. */
  const measure = async (page: Page, selector: string, property: "color" | "borderTopColor" | "outlineColor", ownBackground = true) => {
    const { fg, own, behind } = await colours(page, selector, property);
    // An outline or border is drawn beside the element's own background, not on it.
    const layers = ownBackground ? own : behind;
    const opaque = layers.findIndex((c) => parseColour(c).a === 1);
    const bg = layers.slice(0, opaque + 1).reduceRight((below, c) => over(parseColour(c), below), parseColour(layers[opaque]));
    return contrastRatio(fg, `rgb(${bg.r}, ${bg.g}, ${bg.b})`);
  };

  it.each(THEMES.map((t) => t.key))("%s: action texts and focus borders stand out 3:1", async (key) => {
    const app = await openApp(h, {
      rules: { get_theme: { value: key }, list_sessions: { value: SESSIONS }, permission_status: { value: { ...GRANTED, microphone: false } } },
    });
    const { page } = app;
    await expect.poll(() => page.locator(".page").getAttribute("data-theme")).toBe(key);
    await expect.poll(() => view(page)).toBe("idle");
    const ratios: Record<string, number> = {};

    ratios["Retry"] = await measure(page, ".retry-link", "color");
    await page.locator(".retry-link").hover();
    ratios["Retry under the pointer"] = await measure(page, ".retry-link", "color");
    await page.locator(".field-input").focus();
    ratios["the focused name field's border"] = await measure(page, ".field-input", "borderTopColor");
    ratios["the focused name field's border, outside"] = await measure(page, ".field-input", "borderTopColor", false);
    await app.shot(`${key}-19-failed-row-focused-field`);
    await page.keyboard.press("Tab");
    ratios["the focus ring on Record"] = await measure(page, ".primary", "outlineColor", false);
    await page.keyboard.press("Tab");
    ratios["the focus ring on Retry"] = await measure(page, ".retry-link", "outlineColor", false);

    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Permissions" }).click();
    await expect.poll(() => page.locator(".perm-settings").count()).toBe(1);
    ratios["Settings on a permission row"] = await measure(page, ".perm-settings", "color");
    ratios["Allow"] = await measure(page, ".perm-allow", "color");
    await page.locator(".perm-allow").focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    ratios["the focus ring on Allow"] = await measure(page, ".perm-allow", "outlineColor", false);
    await app.shot(`${key}-20-permission-row-focus`);

    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    await expect.poll(() => view(page)).toBe("settings");
    ratios["Back"] = await measure(page, ".back", "color");
    ratios["a theme choice"] = await measure(page, ".choice:not(.active)", "color");
    ratios["the chosen theme"] = await measure(page, ".choice.active", "color");

    for (const [what, ratio] of Object.entries(ratios)) {
      expect({ what, ratio: Number(ratio.toFixed(2)), enough: ratio >= MIN_CONTRAST }).toEqual({ what, ratio: Number(ratio.toFixed(2)), enough: true });
    }
    await app.close();
  });
});
