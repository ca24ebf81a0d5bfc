import { describe, expect, it } from "vitest";
import { GRANTED, openApp, PROFILE, withHarness } from "./harness";
import type { Rule } from "./fakeShell";

const h = withHarness();

const screenOf = (page: import("playwright-core").Page) => page.locator(".card").getAttribute("data-view");

describe("start-up", () => {
  it("signed in with every permission: asks in order and opens the idle screen", async () => {
    const app = await openApp(h);
    const { page } = app;
    await expect.poll(() => screenOf(page)).toBe("idle");
    expect(await page.locator(".version").textContent()).toBe("v0.1.1-beta.8");
    const flow = (await app.calls())
      .map((c) => c.cmd)
      .filter((c) => !["resize_window", "get_theme", "plugin:updater|check"].includes(c));
    expect(flow).toEqual(["plugin:app|version", "auth_status", "recording_state", "list_sessions", "permission_status"]);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it.each<[string, Record<string, Rule>, string]>([
    ["signed out", { auth_status: { value: null } }, "login"],
    ["auth_status fails", { auth_status: { error: "auth cache poisoned" } }, "login"],
    ["recording_state fails", { recording_state: { error: "recorder lock poisoned" } }, "idle"],
    ["permission check fails", { permission_status: { error: "no" } }, "idle"],
    ["permissions missing", { permission_status: { value: { ...GRANTED, accessibility: false } } }, "onboarding"],
    ["only the microphone missing", { permission_status: { value: { ...GRANTED, microphone: false } } }, "idle"],
    ["a recording runs", { recording_state: { value: "recording" } }, "recording"],
  ])("%s → %s", async (_, rules, view) => {
    const app = await openApp(h, { rules });
    await expect.poll(() => screenOf(app.page)).toBe(view);
    await app.close();
  });

  it("a failed version query leaves v0.0.0", async () => {
    const app = await openApp(h, { rules: { "plugin:app|version": { error: "nope" } } });
    await expect.poll(() => screenOf(app.page)).toBe("idle");
    expect(await app.page.locator(".version").textContent()).toBe("v0.0.0");
    await app.close();
  });

  it("a page loaded during a recording shows an empty name and a counter from 00:00; Stop works", async () => {
    const app = await openApp(h, { rules: { recording_state: { value: "recording" } } });
    const { page } = app;
    await expect.poll(() => screenOf(page)).toBe("recording");
    expect(await page.locator(".recording-name").textContent()).toBe("");
    expect(await page.locator(".timer-count").textContent()).toBe("00:00");
    expect(await page.locator(".rec-label").textContent()).toBe("Recording");
    expect(await page.locator(".account").count()).toBe(0);
    await app.tick(3000);
    expect(await page.locator(".timer-count").textContent()).toBe("00:03");
    await page.getByRole("button", { name: "Stop" }).click();
    await expect.poll(() => screenOf(page)).toBe("idle");
    expect(await app.calls("stop_recording")).toHaveLength(1);
    await app.close();
  });

  it("the avatar shows U while the profile is unknown", async () => {
    const app = await openApp(h, { rules: { auth_status: { hold: true } } });
    await expect.poll(() => screenOf(app.page)).toBe("loading");
    expect(await app.page.locator(".avatar").textContent()).toBe("U");
    await app.close();
  });

  it("a sign-out during start-up is not undone by the late start-up answers", async () => {
    const app = await openApp(h, { rules: { recording_state: { hold: true } } });
    const { page } = app;
    await page.waitForFunction(() => window.__fake.held.some((x) => x.cmd === "recording_state"));
    expect(await screenOf(page)).toBe("loading");
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Sign out" }).click();
    await expect.poll(() => screenOf(page)).toBe("login");
    await app.release("recording_state", { value: "recording" });
    await app.tick(5000);
    expect(await screenOf(page)).toBe("login");
    expect(await app.calls("permission_status")).toHaveLength(0);
    await app.close();
  });

  it("a sign-out before auth_status answers stays signed out", async () => {
    const app = await openApp(h, { rules: { auth_status: { hold: true } } });
    const { page } = app;
    await page.waitForFunction(() => window.__fake.held.some((x) => x.cmd === "auth_status"));
    await page.getByRole("button", { name: "Account menu" }).click();
    await page.getByRole("menuitem", { name: "Sign out" }).click();
    await expect.poll(() => screenOf(page)).toBe("login");
    await app.release("auth_status", { value: PROFILE });
    await app.tick(5000);
    expect(await screenOf(page)).toBe("login");
    expect(await app.calls("recording_state")).toHaveLength(0);
    await app.close();
  });
});
