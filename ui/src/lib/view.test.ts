import { describe, expect, it } from "vitest";
import { cardMode, currentView, showsBanner } from "./view";
import type { BusyMark, Screen, View } from "./view";

describe("render priority", () => {
  it.each<[Screen, BusyMark, boolean, View]>([
    ["loading", null, true, "loading"],
    ["loading", "starting", false, "loading"], // loading beats everything
    ["idle", "starting", true, "busy"],
    ["recording", "saving", true, "busy"],
    ["login", null, false, "login"], // offline replaces only the idle screen
    ["onboarding", null, false, "onboarding"],
    ["recording", null, false, "recording"],
    ["settings", null, false, "settings"],
    ["idle", null, false, "offline"],
    ["idle", "saving", false, "busy"],
    ["idle", null, true, "idle"],
  ])("%s busy=%s online=%s shows %s", (screen, busy, online, view) => {
    expect(currentView(screen, busy, online)).toBe(view);
  });

  it.each<[View, boolean, boolean]>([
    ["loading", false, true], // the menu shows even while loading
    ["busy", false, true],
    ["login", false, false],
    ["onboarding", false, true],
    ["recording", true, false],
    ["settings", false, true],
    ["offline", false, true],
    ["idle", false, true],
  ])("%s: recording mode %s, account menu %s", (view, recording, accountMenu) => {
    expect(cardMode(view)).toEqual({ recording, accountMenu });
  });

  it.each<[View, string, boolean]>([
    ["loading", "boom", false],
    ["busy", "boom", false],
    ["idle", "", false],
    ["idle", "boom", true],
    ["login", "boom", true],
    ["recording", "boom", true],
  ])("%s with banner %j shows it: %s", (view, banner, shown) => {
    expect(showsBanner(view, banner)).toBe(shown);
  });
});
