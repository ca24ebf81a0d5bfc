import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { GRANTED, openApp, PROFILE, SESSIONS, withHarness } from "./harness";

const h = withHarness();

const view = (page: Page) => page.locator(".card").getAttribute("data-view");
const text = (page: Page, selector: string) => page.locator(selector).first().textContent();
// The banner's whole text, as announced (its line shows only the specific part).
const banner = async (page: Page) => ((await page.locator(".banner").count()) ? page.getByRole("alert").textContent() : null);

describe("sign-in", () => {
  it("disables the button while the browser is open, then checks permissions", async () => {
    const app = await openApp(h, {
      rules: { auth_status: { value: null }, login: { hold: true }, permission_status: { value: { ...GRANTED, screen_recording: false } } },
    });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("login");
    expect(await page.locator(".account").count()).toBe(0);
    const button = page.locator(".signin-button");
    await button.click();
    await expect.poll(() => button.textContent()).toBe("Opening browser…");
    expect(await button.isDisabled()).toBe(true);
    await app.release("login", { value: PROFILE });
    await expect.poll(() => view(page)).toBe("onboarding");
    const order = (await app.calls()).map((c) => c.cmd).filter((c) => ["login", "list_sessions", "permission_status"].includes(c));
    expect(order.slice(0, 3)).toEqual(["login", "list_sessions", "permission_status"]);
    await app.close();
  });

  it("a failure shows the prefixed error and enables the button again; a new attempt clears it", async () => {
    const app = await openApp(h, {
      rules: { auth_status: { value: null }, login: [{ error: "state mismatch <b>x</b>" }, { hold: true }] },
    });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("login");
    await page.locator(".signin-button").click();
    await expect.poll(() => banner(page)).toBe("Sign-in failed: state mismatch <b>x</b>");
    expect(await page.locator(".banner b").count()).toBe(0);
    expect(await page.locator(".signin-button").isDisabled()).toBe(false);
    await page.locator(".signin-button").click();
    await expect.poll(() => banner(page)).toBe(null);
    await app.close();
  });

  it("the legal links open the maker's pages through the shell, and the page stays", async () => {
    const app = await openApp(h, { rules: { auth_status: { value: null } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("login");
    expect(await text(page, ".legal")).toBe("By continuing you agree to our Terms & Privacy.");
    const address = page.url();
    await page.getByText("Terms").click();
    await page.getByText("Privacy").click();
    await expect.poll(async () => (await app.calls("open_url")).map((c) => c.payload.url)).toEqual([
      "https://olvarn.com/legal/terms-of-service",
      "https://olvarn.com/legal/privacy-policy",
    ]);
    expect(page.url()).toBe(address);
    await app.close();
  });
});

describe("recording", () => {
  it("Record sends the field as typed, shows the trimmed name, and counts up", async () => {
    const app = await openApp(h);
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    await page.locator(".field-input").fill("  Fix the login page  ");
    await page.locator(".field-input").press("Enter");
    await app.tick(100);
    expect(await app.calls("start_recording")).toHaveLength(0); // Enter starts nothing
    await page.getByRole("button", { name: "Record" }).click();
    await expect.poll(() => view(page)).toBe("recording");
    expect((await app.calls("start_recording"))[0].payload).toEqual({ name: "  Fix the login page  " });
    expect(await text(page, ".recording-name")).toBe("Fix the login page");
    await app.tick(61_000);
    expect(await text(page, ".timer-count")).toBe("01:01");
    await app.close();
  });

  it("a blank name is sent blank and the screen shows the local date and time", async () => {
    const app = await openApp(h, { time: new Date(2026, 0, 9, 8, 5, 30) });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    expect(await page.locator(".field-input").inputValue()).toBe("2026-01-09 08:05");
    await page.locator(".field-input").fill("   ");
    await page.getByRole("button", { name: "Record" }).click();
    await expect.poll(() => view(page)).toBe("recording");
    expect((await app.calls("start_recording"))[0].payload).toEqual({ name: "   " });
    expect(await text(page, ".recording-name")).toBe("2026-01-09 08:05");
    await app.close();
  });

  it("one press of Record starts one recording, with the busy view meanwhile", async () => {
    const app = await openApp(h, { rules: { start_recording: { hold: true } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    // Two presses in one task, before the page can redraw.
    await page.evaluate(() => {
      const b = [...document.querySelectorAll("button")].find((x) => x.textContent === "Record")!;
      b.click();
      b.click();
    });
    await expect.poll(() => view(page)).toBe("busy");
    expect(await text(page, ".busy-text")).toBe("Starting recording…");
    await app.release("start_recording", { value: "id" });
    await expect.poll(() => view(page)).toBe("recording");
    expect(await app.calls("start_recording")).toHaveLength(1);
    await app.close();
  });

  it("a refused start shows the native text as it is and stays idle", async () => {
    const err = "Could not start recording: permission not granted: Screen Recording. Grant Screen Recording + Accessibility to Olvarn in System Settings › Privacy & Security, then try again.";
    const app = await openApp(h, { rules: { start_recording: { error: err } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    await page.getByRole("button", { name: "Record" }).click();
    await expect.poll(() => banner(page)).toBe(err);
    expect(await view(page)).toBe("idle");
    await app.close();
  });

  it("Stop: one call for two presses; a failure keeps the screen and its counter; a success goes idle", async () => {
    const app = await openApp(h, {
      rules: { stop_recording: [{ hold: true }, { hold: true }] },
    });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    await page.getByRole("button", { name: "Record" }).click();
    await expect.poll(() => view(page)).toBe("recording");
    await app.tick(5000);
    expect(await text(page, ".timer-count")).toBe("00:05");
    await page.evaluate(() => {
      const b = document.querySelector<HTMLButtonElement>(".stop")!;
      b.click();
      b.click();
    });
    await expect.poll(() => view(page)).toBe("busy");
    expect(await text(page, ".busy-text")).toBe("Saving recording…");
    expect(await app.calls("stop_recording")).toHaveLength(1);
    await app.release("stop_recording", { error: "video: ffmpeg exited with status 1" });
    await expect.poll(() => view(page)).toBe("recording");
    expect(await banner(page)).toBe("video: ffmpeg exited with status 1");
    await app.tick(2000);
    expect(await text(page, ".timer-count")).toBe("00:07"); // runs on through the failed stop

    const listsBefore = (await app.calls("list_sessions")).length;
    await page.getByRole("button", { name: "Stop" }).click();
    expect(await banner(page)).toBe(null); // cleared when the stop begins
    await app.release("stop_recording", { value: null });
    await expect.poll(() => view(page)).toBe("idle");
    expect(await page.locator(".field-input").inputValue()).toBe("2026-06-02 14:30");
    await expect.poll(async () => (await app.calls("list_sessions")).length).toBe(listsBefore + 1);
    await app.close();
  });
});

describe("session list", () => {
  it("shows rows in order with durations, statuses and the count", async () => {
    const app = await openApp(h);
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    expect(await text(page, ".sessions-count")).toBe("4");
    const rows = await page.locator(".session").evaluateAll((els) =>
      els.map((e) => [
        e.querySelector(".session-title")!.textContent,
        e.querySelector(".session-duration")!.textContent,
        e.querySelector(".status-text")!.textContent,
        !!e.querySelector(".retry-link"),
        !!e.querySelector(".progress"),
      ]),
    );
    expect(rows).toEqual([
      [SESSIONS[0].task, "2:00", "Uploading", false, true],
      [SESSIONS[1].task, "42.5s", "Upload failed", true, false],
      [SESSIONS[2].task, "75:03", "Submitted", false, false],
      [SESSIONS[3].task, "59.9s", "Local", false, false],
    ]);
    // A long title stays on one line.
    const title = page.locator(".session-title").nth(1);
    expect(await title.evaluate((e) => e.scrollWidth > e.clientWidth && getComputedStyle(e).textOverflow === "ellipsis")).toBe(true);
    await app.close();
  });

  it("an empty list shows the empty box and no count", async () => {
    const app = await openApp(h, { rules: { list_sessions: { value: [] } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    expect(await text(page, ".empty-title")).toBe("No sessions yet");
    expect(await text(page, ".empty-text")).toBe("Name your recording above and hit Record to capture your first quen.");
    expect(await page.locator(".sessions-count").count()).toBe(0);
    await app.close();
  });

  it("polls every 3000 ms on the idle screen only; a failed read keeps the rows", async () => {
    const app = await openApp(h);
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    const count = async () => (await app.calls("list_sessions")).length;
    const start = await count();
    await app.tick(2900);
    expect(await count()).toBe(start);
    await app.tick(100);
    await expect.poll(count).toBe(start + 1);
    await app.setRule("list_sessions", { error: "sqlite error: database is locked" });
    await app.tick(3000);
    await expect.poll(count).toBe(start + 2);
    expect(await page.locator(".session").count()).toBe(4);
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    await app.tick(9000);
    expect(await count()).toBe(start + 2);
    await app.close();
  });

  it("Retry re-queues the row's session, shows a failure with its prefix, and refreshes", async () => {
    const app = await openApp(h, { rules: { retry_failed_uploads: [{ value: 2 }, { error: "sqlite error: disk I/O error" }] } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    const lists = async () => (await app.calls("list_sessions")).length;
    const before = await lists();
    await page.locator(".retry-link").click();
    await expect.poll(lists).toBe(before + 1);
    expect((await app.calls("retry_failed_uploads"))[0].payload).toEqual({ sessionId: "s-3" });
    expect(await banner(page)).toBe(null);
    await page.locator(".retry-link").click();
    await expect.poll(() => banner(page)).toBe("Retry failed: sqlite error: disk I/O error");
    await expect.poll(lists).toBe(before + 2);
    await app.close();
  });
});

describe("account menu", () => {
  it("shows the user, closes on outside press and Escape, and leads to settings and back", async () => {
    const app = await openApp(h);
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    const button = page.getByRole("button", { name: "Account menu" });
    expect(await button.getAttribute("title")).toBe("Account");
    expect(await button.getAttribute("aria-haspopup")).toBe("menu");
    expect(await text(page, ".avatar")).toBe("A");
    await button.click();
    expect(await button.getAttribute("aria-expanded")).toBe("true");
    expect(await text(page, ".menu-name")).toBe("Ada Lovelace");
    expect(await text(page, ".menu-email")).toBe("ada@example.com");
    expect(await page.getByRole("menuitem").allTextContents()).toEqual(["Permissions", "Settings", "Sign out"]);
    await page.mouse.click(20, 300);
    expect(await page.locator(".menu").count()).toBe(0);
    await button.click();
    await page.keyboard.press("Escape");
    expect(await page.locator(".menu").count()).toBe(0);

    await button.click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    expect(await view(page)).toBe("settings");
    expect(await page.locator(".menu").count()).toBe(0);
    await page.getByRole("button", { name: "Back" }).click();
    expect(await view(page)).toBe("idle");
    await app.close();
  });

  it("a failed sign-out still returns to the sign-in screen", async () => {
    const app = await openApp(h, { rules: { logout: { error: "keychain: no access" } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Sign out" }).click();
    await expect.poll(() => view(page)).toBe("login");
    expect(await app.calls("auth_status")).toHaveLength(1);
    await app.close();
  });

  it("a sign-out while a stop is saving is not undone by the stop's answer", async () => {
    const app = await openApp(h, { rules: { recording_state: { value: "recording" }, stop_recording: { hold: true } } });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("recording");
    await page.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => view(page)).toBe("busy");
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Sign out" }).click();
    await app.release("stop_recording", { value: null });
    await app.tick(100);
    await expect.poll(() => view(page)).toBe("login");
    await app.close();
  });
});

describe("permissions screen", () => {
  it("Allow and Settings call with the row's kind; the screen row shows the restart hint; errors stay", async () => {
    const missing = { screen_recording: false, accessibility: false, microphone: false };
    const app = await openApp(h, {
      rules: {
        permission_status: { value: missing },
        request_permission: [{ value: null }, { error: "unknown permission kind: x" }],
      },
    });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("onboarding");
    expect(await text(page, ".perms-title")).toBe("Let's set up permissions");
    expect(await page.locator(".perm-title").allTextContents()).toEqual(["Screen Recording", "Accessibility", "Microphone"]);
    const cont = page.getByRole("button", { name: "Continue" });
    expect(await cont.isDisabled()).toBe(true);
    expect(await text(page, ".perms-caption")).toBe("Screen Recording and Accessibility are required to record.");
    expect(await page.locator(".perms-hint").count()).toBe(0);

    await page.locator('[data-perm="accessibility"] .perm-settings').click();
    await expect.poll(async () => (await app.calls("open_permission_settings")).map((c) => c.payload)).toEqual([{ kind: "accessibility" }]);
    expect(await page.locator(".perms-hint").count()).toBe(0); // only the screen row touches
    expect(await page.locator('[data-perm="screen"] .perm-settings').getAttribute("title")).toBe("Open System Settings");

    await page.locator('[data-perm="screen"] .perm-allow').click();
    await expect.poll(() => text(page, ".perms-hint")).toBe("Enabled Screen Recording? Quit and reopen Olvarn to apply it.");
    await page.locator('[data-perm="microphone"] .perm-allow').click();
    await expect.poll(() => text(page, ".perms-error")).toBe("unknown permission kind: x");
    expect((await app.calls("request_permission")).map((c) => c.payload)).toEqual([{ kind: "screen" }, { kind: "microphone" }]);

    // The poll grants the two that matter; the microphone does not block.
    await app.setRule("permission_status", { value: { screen_recording: true, accessibility: true, microphone: false } });
    await app.tick(1500);
    await expect.poll(() => cont.isDisabled()).toBe(false);
    expect(await text(page, ".perms-caption")).toBe("All set — you can start recording.");
    expect(await page.locator(".perm-granted").allTextContents()).toEqual([" GRANTED", " GRANTED"]);
    expect(await page.locator(".perms-hint").count()).toBe(0);
    expect(await text(page, ".perms-error")).toBe("unknown permission kind: x"); // not cleared by a poll
    await cont.click();
    expect(await view(page)).toBe("idle");
    await app.close();
  });

  it("a failed poll shows its prefixed error; Settings and Back return to the screen, fresh", async () => {
    const app = await openApp(h, {
      rules: { permission_status: [{ value: { ...GRANTED, accessibility: false } }, { error: "bus closed" }] },
    });
    const { page } = app;
    await expect.poll(() => view(page)).toBe("onboarding");
    await expect.poll(() => text(page, ".perms-error")).toBe("Couldn't read permissions: bus closed");
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    expect(await view(page)).toBe("settings");
    const polls = (await app.calls("permission_status")).length;
    await app.tick(6000);
    expect((await app.calls("permission_status")).length).toBe(polls); // no poll off the screen
    await app.setRule("permission_status", { value: { ...GRANTED, accessibility: false } });
    await page.getByRole("button", { name: "Back" }).click();
    expect(await view(page)).toBe("onboarding");
    await expect.poll(() => page.locator(".perm-granted").count()).toBe(2);
    expect(await page.locator(".perms-error").count()).toBe(0);
    await app.close();
  });

  it("the menu's Permissions opens the screen from the idle screen", async () => {
    const app = await openApp(h);
    const { page } = app;
    await expect.poll(() => view(page)).toBe("idle");
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Permissions" }).click();
    expect(await view(page)).toBe("onboarding");
    await expect.poll(() => page.locator(".perm-granted").count()).toBe(3);
    await app.close();
  });
});

describe("network state", () => {
  it("offline replaces the idle screen, the poll goes on, and online or Retry bring it back", async () => {
    const app = await openApp(h);
    const { page, context } = app;
    await expect.poll(() => view(page)).toBe("idle");
    await context.setOffline(true);
    await expect.poll(() => view(page)).toBe("offline");
    expect(await text(page, ".offline-title")).toBe("You are offline");
    expect(await text(page, ".offline-text")).toBe("You’ll need to connect to the internet before you can record.");
    const lists = (await app.calls("list_sessions")).length;
    await app.tick(3000);
    await expect.poll(async () => (await app.calls("list_sessions")).length).toBe(lists + 1);
    await page.getByRole("button", { name: "Retry" }).click();
    expect(await view(page)).toBe("offline"); // still offline
    await context.setOffline(false);
    await expect.poll(() => view(page)).toBe("idle");

    await context.setOffline(true);
    await expect.poll(() => view(page)).toBe("offline");
    // The state comes back without an event; Retry reads it again.
    await page.evaluate(() => Object.defineProperty(navigator, "onLine", { configurable: true, get: () => true }));
    await page.getByRole("button", { name: "Retry" }).click();
    expect(await view(page)).toBe("idle");
    await app.close();
  });

  it("offline does not replace other screens", async () => {
    const app = await openApp(h, { rules: { auth_status: { value: null } } });
    await app.context.setOffline(true);
    await expect.poll(() => view(app.page)).toBe("login");
    await app.close();
  });
});
