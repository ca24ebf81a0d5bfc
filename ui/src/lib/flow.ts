// The interface state and how each event moves it: a pure transition, so the
// whole screen flow can be read and tested as a table.

import { defaultName, recordingName } from "./format";
import { readyToRecord } from "./permissions";
import type { PermissionStatus } from "./permissions";
import type { UserProfile } from "./profile";
import { mergeSessions } from "./sessions";
import type { SessionSummary } from "./sessions";
import type { BusyMark, Screen } from "./view";

export interface FlowState {
  screen: Screen;
  busy: BusyMark;
  profile: UserProfile | null;
  version: string;
  nameField: string;
  sessions: readonly SessionSummary[];
  signingIn: boolean;
  banner: string;
  recordingName: string;
  returnScreen: Screen;
  online: boolean;
  /** Seconds shown by the recording counter. */
  counter: number;
}

export type FlowEvent =
  | { type: "version"; version: string }
  | { type: "signedOut" }
  | { type: "signedIn"; profile: UserProfile }
  /** Start-up found a recording running. */
  | { type: "recordingFound" }
  /** The permission check's answer; null when it failed. */
  | { type: "permissionsChecked"; status: PermissionStatus | null }
  | { type: "sessions"; rows: readonly SessionSummary[] }
  | { type: "signInBegan" }
  | { type: "signInFailed"; error: string }
  | { type: "signInEnded" }
  | { type: "nameTyped"; text: string }
  | { type: "recordBegan" }
  | { type: "recordStarted"; now: Date }
  | { type: "recordFailed"; error: string }
  | { type: "stopBegan" }
  /** `signedIn` is false when the user signed out while the stop was saving. */
  | { type: "stopped"; now: Date; signedIn: boolean }
  | { type: "stopFailed"; error: string }
  /** The native side ended the recording by itself (its capture died, the disk ran low). */
  | { type: "recordingEnded"; error: string; now: Date }
  | { type: "retryFailed"; error: string }
  | { type: "openPermissions" }
  | { type: "continue" }
  | { type: "openSettings" }
  | { type: "back" }
  | { type: "network"; online: boolean }
  | { type: "tick" }
  /** A part of the card failed to draw. */
  | { type: "crashed"; error: string };

export function initialFlow(now: Date, online: boolean): FlowState {
  return {
    screen: "loading",
    busy: null,
    profile: null,
    version: "v0.0.0",
    nameField: defaultName(now),
    sessions: [],
    signingIn: false,
    banner: "",
    recordingName: "",
    returnScreen: "idle",
    online,
    counter: 0,
  };
}

/** Entering the recording screen always starts its counter from zero. */
function toRecording(s: FlowState, name: string): FlowState {
  return { ...s, screen: "recording", recordingName: name, counter: 0 };
}

export function transition(s: FlowState, e: FlowEvent): FlowState {
  switch (e.type) {
    case "version":
      return { ...s, version: `v${e.version}` };
    case "signedOut":
      return { ...s, profile: null, screen: "login" };
    case "signedIn":
      return { ...s, profile: e.profile };
    case "recordingFound":
      return toRecording(s, "");
    case "permissionsChecked":
      return { ...s, screen: e.status === null || readyToRecord(e.status) ? "idle" : "onboarding" };
    case "sessions": {
      const sessions = mergeSessions(s.sessions, e.rows);
      return sessions === s.sessions ? s : { ...s, sessions };
    }
    case "signInBegan":
      return { ...s, banner: "", signingIn: true };
    case "signInFailed":
      return { ...s, banner: `Sign-in failed: ${e.error}` };
    case "signInEnded":
      return { ...s, signingIn: false };
    case "nameTyped":
      return { ...s, nameField: e.text };
    case "recordBegan":
      return { ...s, banner: "", busy: "starting" };
    case "recordStarted":
      return { ...toRecording(s, recordingName(s.nameField, e.now)), busy: null };
    case "recordFailed":
      return { ...s, banner: e.error, busy: null };
    case "stopBegan":
      return { ...s, banner: "", busy: "saving" };
    case "stopped":
      return { ...s, busy: null, nameField: defaultName(e.now), screen: e.signedIn ? "idle" : "login" };
    case "stopFailed":
      return { ...s, banner: e.error, busy: null };
    case "recordingEnded":
      // As after a Stop, with the reason in the banner; a Stop under way settles it instead.
      if (s.screen !== "recording" || s.busy !== null) return s;
      return { ...s, screen: "idle", banner: e.error, nameField: defaultName(e.now) };
    case "retryFailed":
      return { ...s, banner: `Retry failed: ${e.error}` };
    case "openPermissions":
      return { ...s, screen: "onboarding" };
    case "continue":
      return { ...s, screen: "idle" };
    case "openSettings":
      return { ...s, returnScreen: s.screen === "settings" ? s.returnScreen : s.screen, screen: "settings" };
    case "back":
      return { ...s, screen: s.returnScreen };
    case "network":
      return s.online === e.online ? s : { ...s, online: e.online };
    case "tick":
      return s.screen === "recording" ? { ...s, counter: s.counter + 1 } : s;
    case "crashed":
      return s.banner === e.error ? s : { ...s, banner: e.error };
  }
}
