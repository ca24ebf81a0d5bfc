// The screen flow run against the shell: the reducer of lib/flow fed by the
// commands' answers, the network state and the timers, and the user's actions.

import { useCallback, useEffect, useMemo, useReducer, useRef } from "react";
import { errorText, shell } from "./bridge";
import { initialFlow, transition } from "./lib/flow";
import type { FlowEvent, FlowState } from "./lib/flow";
import type { PermissionStatus } from "./lib/permissions";
import type { UserProfile } from "./lib/profile";

const SESSION_POLL_MS = 3000;
// How often the recording screen asks whether the recording still runs: the native side
// may end it by itself (its capture died, the disk ran low) and tells why once.
const RECORDING_POLL_MS = 1000;

function readOnline(): boolean {
  return typeof navigator.onLine === "boolean" ? navigator.onLine : true;
}

/** What the user can do; each keeps its identity across renders. */
export interface FlowActions {
  /** Moves the flow by an event that needs no command. */
  send: (event: FlowEvent) => void;
  signIn: () => void;
  signOut: () => void;
  typeName: (text: string) => void;
  record: () => void;
  stop: () => void;
  retryUploads: (sessionId: string) => void;
  /** Reads the network state again. */
  checkNetwork: () => void;
  openUrl: (url: string) => void;
  /** A part of the card failed to draw. */
  crashed: (error: string) => void;
}

export function useAppFlow(): { state: FlowState; actions: FlowActions } {
  const [state, dispatch] = useReducer(transition, undefined, () => initialFlow(new Date(), readOnline()));
  const { screen, nameField, busy } = state;

  // Synchronous guards: a second press can arrive before the view re-renders.
  const starting = useRef(false);
  const stopping = useRef(false);
  const signingIn = useRef(false);
  // Counts sign-outs, so answers that started before one can tell they are stale.
  const signOuts = useRef(0);
  const signedIn = useRef(false);
  const nameRef = useRef(nameField);
  useEffect(() => {
    nameRef.current = nameField;
  }, [nameField]);

  const keepProfile = useCallback((who: UserProfile | null) => {
    signedIn.current = who !== null;
    dispatch(who ? { type: "signedIn", profile: who } : { type: "signedOut" });
  }, []);

  // The version of the rows the page holds: while it stands, the shell answers
  // a poll without them and the page keeps what it has.
  const listVersion = useRef("");
  const refreshSessions = useCallback(async (): Promise<void> => {
    // Twice at most: an "unchanged" that names another version than the one
    // now held answered a call sent before the rows last changed.
    for (let attempt = 0; attempt < 2; attempt += 1) {
      const since = listVersion.current;
      let answer;
      try {
        answer = await shell.listSessions(since);
      } catch (e) {
        console.error("refresh failed", e);
        return;
      }
      if (answer.rows !== null) {
        listVersion.current = answer.version ?? "";
        dispatch({ type: "sessions", rows: answer.rows });
        return;
      }
      if (answer.version === listVersion.current) return;
    }
  }, []);

  const permissionCheck = useCallback(async (stillValid: () => boolean) => {
    const status: PermissionStatus | null = await shell.permissionStatus().catch(() => null);
    if (stillValid()) dispatch({ type: "permissionsChecked", status });
  }, []);

  // Start-up. A sign-out while it runs wins over its late answers.
  useEffect(() => {
    const epoch = signOuts.current;
    const valid = () => signOuts.current === epoch;
    (async () => {
      try {
        dispatch({ type: "version", version: await shell.appVersion() });
      } catch {
        // stays "v0.0.0"
      }
      const who: UserProfile | null = await shell.authStatus().catch(() => null);
      if (!valid()) return;
      keepProfile(who);
      if (!who) return;
      const recording = (await shell.recordingState().catch(() => "idle")) === "recording";
      if (!valid()) return;
      await refreshSessions();
      if (!valid()) return;
      if (recording) {
        stopping.current = false;
        dispatch({ type: "recordingFound" });
      } else {
        await permissionCheck(valid);
      }
    })();
  }, [keepProfile, refreshSessions, permissionCheck]);

  const checkNetwork = useCallback(() => dispatch({ type: "network", online: readOnline() }), []);

  useEffect(() => {
    window.addEventListener("online", checkNetwork);
    window.addEventListener("offline", checkNetwork);
    return () => {
      window.removeEventListener("online", checkNetwork);
      window.removeEventListener("offline", checkNetwork);
    };
  }, [checkNetwork]);

  // Session list poll on the idle screen (the offline view included).
  useEffect(() => {
    if (screen !== "idle") return;
    const timer = setInterval(refreshSessions, SESSION_POLL_MS);
    return () => clearInterval(timer);
  }, [screen, refreshSessions]);

  // The recording counter runs for as long as the screen is "recording",
  // through a failed stop's busy view too; entering the screen zeroes it.
  useEffect(() => {
    if (screen !== "recording") return;
    const timer = setInterval(() => dispatch({ type: "tick" }), 1000);
    return () => clearInterval(timer);
  }, [screen]);

  // While a recording shows and no Stop runs: a failed `recording_state` carries the reason
  // the native side ended the recording by itself.
  useEffect(() => {
    if (screen !== "recording" || busy !== null) return;
    let asking = false;
    const timer = setInterval(() => {
      if (asking || stopping.current) return;
      asking = true;
      shell
        .recordingState()
        .then(
          () => {},
          (e) => {
            if (stopping.current) return;
            dispatch({ type: "recordingEnded", error: errorText(e), now: new Date() });
            refreshSessions();
          },
        )
        .finally(() => {
          asking = false;
        });
    }, RECORDING_POLL_MS);
    return () => clearInterval(timer);
  }, [screen, busy, refreshSessions]);

  const signIn = useCallback(async () => {
    if (signingIn.current) return;
    signingIn.current = true;
    dispatch({ type: "signInBegan" });
    const epoch = signOuts.current;
    try {
      const who = await shell.login();
      keepProfile(who);
      await refreshSessions();
      await permissionCheck(() => signOuts.current === epoch);
    } catch (e) {
      dispatch({ type: "signInFailed", error: errorText(e) });
    } finally {
      signingIn.current = false;
      dispatch({ type: "signInEnded" });
    }
  }, [keepProfile, refreshSessions, permissionCheck]);

  const signOut = useCallback(async () => {
    signOuts.current += 1;
    signedIn.current = false;
    try {
      await shell.logout();
    } catch (e) {
      console.error(e);
    }
    keepProfile(null);
  }, [keepProfile]);

  const record = useCallback(async () => {
    if (starting.current) return;
    starting.current = true;
    dispatch({ type: "recordBegan" });
    try {
      await shell.startRecording(nameRef.current);
      stopping.current = false;
      // Shown even after a sign-out meanwhile: a running capture stays visible and stoppable.
      dispatch({ type: "recordStarted", now: new Date() });
    } catch (e) {
      dispatch({ type: "recordFailed", error: errorText(e) });
    } finally {
      starting.current = false;
    }
  }, []);

  const stop = useCallback(async () => {
    if (stopping.current) return;
    stopping.current = true;
    dispatch({ type: "stopBegan" });
    let stopped = false;
    try {
      await shell.stopRecording();
      stopped = true;
    } catch (e) {
      dispatch({ type: "stopFailed", error: errorText(e) });
    } finally {
      stopping.current = false;
    }
    if (stopped) {
      // Signed out while saving: the sign-in screen stays.
      dispatch({ type: "stopped", now: new Date(), signedIn: signedIn.current });
      refreshSessions();
    }
  }, [refreshSessions]);

  const retryUploads = useCallback(
    async (sessionId: string) => {
      try {
        await shell.retryFailedUploads(sessionId);
      } catch (e) {
        dispatch({ type: "retryFailed", error: errorText(e) });
      }
      refreshSessions();
    },
    [refreshSessions],
  );

  const actions = useMemo<FlowActions>(
    () => ({
      send: (event) => dispatch(event),
      signIn,
      signOut,
      typeName: (text) => dispatch({ type: "nameTyped", text }),
      record,
      stop,
      retryUploads,
      checkNetwork,
      openUrl: (url) => {
        shell.openUrl(url).catch(() => {});
      },
      crashed: (error) => dispatch({ type: "crashed", error }),
    }),
    [signIn, signOut, record, stop, retryUploads, checkNetwork],
  );

  return { state, actions };
}
