import { describe, expect, it } from "vitest";
import { initialFlow, transition } from "./flow";
import type { FlowEvent, FlowState } from "./flow";

const NOW = new Date(2026, 5, 2, 14, 30);
const LATER = new Date(2026, 5, 2, 15, 5);
const PROFILE = { id: "u1", email: "ada@example.com", name: "Ada" };
const ALL = { screen_recording: true, accessibility: true, microphone: true };
const row = { id: "s1", task: "t", state: "Stopped", duration_ms: 1, uploaded: false, upload_failed: false };

const state = (over: Partial<FlowState> = {}): FlowState => ({ ...initialFlow(NOW, true), ...over });

describe("screen flow", () => {
  it("starts loading, with the default name and v0.0.0", () => {
    expect(initialFlow(NOW, false)).toMatchObject({
      screen: "loading",
      busy: null,
      version: "v0.0.0",
      nameField: "2026-06-02 14:30",
      banner: "",
      online: false,
      returnScreen: "idle",
    });
  });

  it.each<[string, Partial<FlowState>, FlowEvent, Partial<FlowState>]>([
    // start-up and sign-in
    ["signed out at start-up", {}, { type: "signedOut" }, { screen: "login", profile: null }],
    ["the version answer", {}, { type: "version", version: "0.1.1" }, { version: "v0.1.1" }],
    ["a recording found at start-up", { counter: 12 }, { type: "recordingFound" }, { screen: "recording", recordingName: "", counter: 0 }],
    ["permissions ready", {}, { type: "permissionsChecked", status: ALL }, { screen: "idle" }],
    ["the microphone never blocks", {}, { type: "permissionsChecked", status: { ...ALL, microphone: false } }, { screen: "idle" }],
    ["permissions missing", {}, { type: "permissionsChecked", status: { ...ALL, accessibility: false } }, { screen: "onboarding" }],
    ["a failed permission check", {}, { type: "permissionsChecked", status: null }, { screen: "idle" }],
    ["sign-in begins", { screen: "login", banner: "old" }, { type: "signInBegan" }, { banner: "", signingIn: true }],
    ["sign-in fails", { screen: "login", signingIn: true }, { type: "signInFailed", error: "timed out" }, { banner: "Sign-in failed: timed out", screen: "login" }],
    ["sign-in ends", { signingIn: true }, { type: "signInEnded" }, { signingIn: false }],
    ["sign-in keeps the profile", { screen: "login" }, { type: "signedIn", profile: PROFILE }, { profile: PROFILE, screen: "login" }],
    // recording
    ["Record begins", { screen: "idle", banner: "old" }, { type: "recordBegan" }, { banner: "", busy: "starting", screen: "idle" }],
    ["Record started", { screen: "idle", busy: "starting", nameField: "  Fix  ", counter: 83 }, { type: "recordStarted", now: LATER }, { screen: "recording", busy: null, recordingName: "Fix", counter: 0, nameField: "  Fix  " }],
    ["Record started with a blank field", { screen: "idle", nameField: " " }, { type: "recordStarted", now: LATER }, { recordingName: "2026-06-02 15:05" }],
    ["Record refused", { screen: "idle", busy: "starting" }, { type: "recordFailed", error: "no screen" }, { screen: "idle", busy: null, banner: "no screen" }],
    ["Stop begins", { screen: "recording", banner: "old" }, { type: "stopBegan" }, { banner: "", busy: "saving", screen: "recording" }],
    ["Stop done", { screen: "recording", busy: "saving", nameField: "x" }, { type: "stopped", now: LATER, signedIn: true }, { screen: "idle", busy: null, nameField: "2026-06-02 15:05" }],
    ["Stop done after a sign-out", { screen: "login", busy: "saving" }, { type: "stopped", now: LATER, signedIn: false }, { screen: "login", busy: null }],
    ["Stop failed keeps the screen and its counter", { screen: "recording", busy: "saving", counter: 7 }, { type: "stopFailed", error: "ffmpeg" }, { screen: "recording", busy: null, banner: "ffmpeg", counter: 7 }],
    ["a recording that ended by itself", { screen: "recording", counter: 22, nameField: "x" }, { type: "recordingEnded", error: "Screen capture stopped after 0:22: ffmpeg was killed (signal 9)", now: LATER }, { screen: "idle", banner: "Screen capture stopped after 0:22: ffmpeg was killed (signal 9)", nameField: "2026-06-02 15:05" }],
    ["an end that meets a Stop under way", { screen: "recording", busy: "saving" }, { type: "recordingEnded", error: "gone", now: LATER }, { screen: "recording", busy: "saving", banner: "" }],
    ["an end told after the screen was left", { screen: "idle", banner: "" }, { type: "recordingEnded", error: "gone", now: LATER }, { screen: "idle", banner: "" }],
    ["the counter ticks while recording", { screen: "recording", counter: 59 }, { type: "tick" }, { counter: 60 }],
    ["the counter does not tick elsewhere", { screen: "idle", counter: 3 }, { type: "tick" }, { counter: 3 }],
    // session list and retry
    ["a list answer", { screen: "idle" }, { type: "sessions", rows: [row] }, { sessions: [row] }],
    ["a failed retry", { screen: "idle" }, { type: "retryFailed", error: "disk" }, { banner: "Retry failed: disk" }],
    // menu, settings, permissions
    ["Permissions from the menu", { screen: "idle" }, { type: "openPermissions" }, { screen: "onboarding" }],
    ["Continue", { screen: "onboarding" }, { type: "continue" }, { screen: "idle" }],
    ["Settings from the permissions screen", { screen: "onboarding" }, { type: "openSettings" }, { screen: "settings", returnScreen: "onboarding" }],
    ["Settings from settings keeps the return screen", { screen: "settings", returnScreen: "onboarding" }, { type: "openSettings" }, { screen: "settings", returnScreen: "onboarding" }],
    ["Back", { screen: "settings", returnScreen: "onboarding" }, { type: "back" }, { screen: "onboarding" }],
    ["Settings from the loading view", { screen: "loading" }, { type: "openSettings" }, { screen: "settings", returnScreen: "loading" }],
    // banner and network
    ["the banner stays across screens", { screen: "settings", returnScreen: "idle", banner: "err" }, { type: "back" }, { banner: "err" }],
    ["a drawing failure shows in the banner", { screen: "idle" }, { type: "crashed", error: "boom" }, { banner: "boom", screen: "idle" }],
    ["offline", { screen: "idle" }, { type: "network", online: false }, { online: false, screen: "idle" }],
    ["typing", { screen: "idle" }, { type: "nameTyped", text: "ab" }, { nameField: "ab" }],
  ])("%s", (_, over, event, expected) => {
    expect(transition(state(over), event)).toMatchObject(expected);
  });

  it.each<[string, Partial<FlowState>, FlowEvent]>([
    ["an unchanged list answer", { sessions: [row] }, { type: "sessions", rows: [{ ...row }] }],
    ["a tick off the recording screen", { screen: "idle" }, { type: "tick" }],
    ["an unchanged network state", { online: true }, { type: "network", online: true }],
    ["the same drawing failure again", { banner: "boom" }, { type: "crashed", error: "boom" }],
  ])("%s keeps the very same state, so nothing draws again", (_, over, event) => {
    const s = state(over);
    expect(transition(s, event)).toBe(s);
  });

  it("a poll answer does not touch the name field, and typing does not touch the list", () => {
    const s = state({ screen: "idle", sessions: [row], nameField: "a" });
    const typed = transition(s, { type: "nameTyped", text: "ab" });
    expect(typed.sessions).toBe(s.sessions);
    const polled = transition(typed, { type: "sessions", rows: [{ ...row, uploaded: true }] });
    expect(polled.nameField).toBe("ab");
  });
});
