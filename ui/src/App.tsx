// The root component: the whole interface state, the flow between screens,
// and the card that shows them.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { CSSProperties, ReactNode } from "react";
import { errorText, shell } from "./bridge";
import { defaultName, recordingName } from "./lib/format";
import { readyToRecord } from "./lib/permissions";
import type { UserProfile } from "./lib/profile";
import type { SessionSummary } from "./lib/sessions";
import { themeVariables } from "./lib/theme";
import { busyText, cardMode, currentView, showsBanner } from "./lib/view";
import type { BusyMark, Screen } from "./lib/view";
import { cardWidth, nextWindowSize } from "./lib/windowSize";
import { useTheme } from "./theme";
import { useUpdater } from "./updater";
import { AccountMenu } from "./components/AccountMenu";
import { Header } from "./components/Header";
import { Idle } from "./components/Idle";
import { Permissions } from "./components/Permissions";
import { Busy, Loading, Offline, Recording, Settings } from "./components/Screens";
import { SignIn } from "./components/SignIn";

const SESSION_POLL_MS = 3000;

function readOnline(): boolean {
  return typeof navigator.onLine === "boolean" ? navigator.onLine : true;
}

export function App() {
  const [screen, setScreen] = useState<Screen>("loading");
  const [busy, setBusy] = useState<BusyMark>(null);
  const [profile, setProfile] = useState<UserProfile | null>(null);
  const [version, setVersion] = useState("v0.0.0");
  const [nameField, setNameField] = useState(() => defaultName(new Date()));
  const [sessions, setSessions] = useState<SessionSummary[]>([]);
  const [signingIn, setSigningIn] = useState(false);
  const [banner, setBanner] = useState("");
  const [recName, setRecName] = useState("");
  const [returnScreen, setReturnScreen] = useState<Screen>("idle");
  const [online, setOnline] = useState(readOnline);
  const [counter, setCounter] = useState(0);
  const updater = useUpdater();

  // Synchronous guards: a second press can arrive before the view re-renders.
  const starting = useRef(false);
  const stopping = useRef(false);
  const signingInRef = useRef(false);
  // Counts sign-outs, so answers that started before one can tell they are stale.
  const signOuts = useRef(0);
  const signedIn = useRef(false);
  const keepProfile = (who: UserProfile | null) => {
    signedIn.current = who !== null;
    setProfile(who);
  };

  const refreshSessions = useCallback(
    () =>
      shell.listSessions().then(
        (list) => setSessions(Array.isArray(list) ? list : []),
        (e) => console.error("refresh failed", e),
      ),
    [],
  );

  const permissionCheck = useCallback(async (stillValid: () => boolean) => {
    let next: Screen = "idle";
    try {
      next = readyToRecord(await shell.permissionStatus()) ? "idle" : "onboarding";
    } catch {
      next = "idle";
    }
    if (stillValid()) setScreen(next);
  }, []);

  // Start-up. A sign-out while it runs wins over its late answers.
  useEffect(() => {
    const epoch = signOuts.current;
    const valid = () => signOuts.current === epoch;
    (async () => {
      try {
        setVersion(`v${await shell.appVersion()}`);
      } catch {
        // stays "v0.0.0"
      }
      let who: UserProfile | null = null;
      try {
        who = await shell.authStatus();
      } catch {
        who = null;
      }
      if (!valid()) return;
      keepProfile(who ?? null);
      if (!who) {
        setScreen("login");
        return;
      }
      let state = "idle";
      try {
        state = await shell.recordingState();
      } catch {
        state = "idle";
      }
      if (!valid()) return;
      await refreshSessions();
      if (!valid()) return;
      if (state === "recording") {
        stopping.current = false;
        setScreen("recording");
      } else {
        await permissionCheck(valid);
      }
    })();
  }, [refreshSessions, permissionCheck]);

  // Network state.
  useEffect(() => {
    const update = () => setOnline(readOnline());
    window.addEventListener("online", update);
    window.addEventListener("offline", update);
    return () => {
      window.removeEventListener("online", update);
      window.removeEventListener("offline", update);
    };
  }, []);

  // Session list poll on the idle screen (the offline view included).
  useEffect(() => {
    if (screen !== "idle") return;
    const timer = setInterval(refreshSessions, SESSION_POLL_MS);
    return () => clearInterval(timer);
  }, [screen, refreshSessions]);

  // The recording counter runs for as long as the screen is "recording",
  // through a failed stop's busy view too.
  useEffect(() => {
    if (screen !== "recording") return;
    setCounter(0);
    const timer = setInterval(() => setCounter((c) => c + 1), 1000);
    return () => clearInterval(timer);
  }, [screen]);

  const signIn = async () => {
    if (signingInRef.current) return;
    signingInRef.current = true;
    setBanner("");
    setSigningIn(true);
    const epoch = signOuts.current;
    try {
      const who = await shell.login();
      keepProfile(who);
      await refreshSessions();
      await permissionCheck(() => signOuts.current === epoch);
    } catch (e) {
      setBanner(`Sign-in failed: ${errorText(e)}`);
    } finally {
      signingInRef.current = false;
      setSigningIn(false);
    }
  };

  const signOut = async () => {
    signOuts.current += 1;
    signedIn.current = false;
    try {
      await shell.logout();
    } catch (e) {
      console.error(e);
    }
    keepProfile(null);
    setScreen("login");
  };

  const record = async () => {
    if (starting.current) return;
    starting.current = true;
    const typed = nameField;
    setBanner("");
    setBusy("starting");
    try {
      await shell.startRecording(typed);
      setRecName(recordingName(typed, new Date()));
      stopping.current = false;
      // Shown even after a sign-out meanwhile: a running capture stays visible and stoppable.
      setScreen("recording");
    } catch (e) {
      setBanner(errorText(e));
    } finally {
      setBusy(null);
      starting.current = false;
    }
  };

  const stop = async () => {
    if (stopping.current) return;
    stopping.current = true;
    setBanner("");
    setBusy("saving");
    let stopped = false;
    try {
      await shell.stopRecording();
      setNameField(defaultName(new Date()));
      stopped = true;
    } catch (e) {
      setBanner(errorText(e));
    } finally {
      setBusy(null);
      stopping.current = false;
    }
    if (stopped) {
      // Signed out while saving: the sign-in screen stays.
      setScreen(signedIn.current ? "idle" : "login");
      refreshSessions();
    }
  };

  const retry = async (sessionId: string) => {
    try {
      await shell.retryFailedUploads(sessionId);
    } catch (e) {
      setBanner(`Retry failed: ${errorText(e)}`);
    }
    refreshSessions();
  };

  const openSettings = () => {
    if (screen !== "settings") setReturnScreen(screen);
    setScreen("settings");
  };

  const view = currentView(screen, busy, online);
  const mode = cardMode(view);

  let content: ReactNode;
  switch (view) {
    case "loading":
      content = <Loading />;
      break;
    case "busy":
      content = <Busy text={busyText(busy ?? "starting")} />;
      break;
    case "login":
      content = <SignIn signingIn={signingIn} onSignIn={signIn} onOpenUrl={(url) => shell.openUrl(url).catch(() => {})} />;
      break;
    case "onboarding":
      content = <Permissions onContinue={() => setScreen("idle")} />;
      break;
    case "recording":
      content = <Recording name={recName} counter={counter} onStop={stop} />;
      break;
    case "settings":
      content = <Settings onBack={() => setScreen(returnScreen)} />;
      break;
    case "offline":
      content = <Offline onRetry={() => setOnline(readOnline())} />;
      break;
    default:
      content = (
        <Idle
          updater={updater}
          name={nameField}
          onName={setNameField}
          onRecord={record}
          sessions={sessions}
          onRetry={retry}
        />
      );
  }

  const menu = mode.accountMenu ? (
    <AccountMenu
      profile={profile}
      onPermissions={() => setScreen("onboarding")}
      onSettings={openSettings}
      onSignOut={signOut}
    />
  ) : null;

  return (
    <Card recording={mode.recording} view={view}>
      <Header recording={mode.recording} version={version} menu={menu} />
      <div className="body">{content}</div>
      {showsBanner(view, banner) && <div className="banner">{banner}</div>}
    </Card>
  );
}

/** The card, and the window sized to it: card plus the margin on every side. */
function Card({ recording, view, children }: { recording: boolean; view: string; children: ReactNode }) {
  const { theme } = useTheme();
  const ref = useRef<HTMLDivElement>(null);
  const lastSent = useRef<number | null>(null);
  const width = cardWidth(recording);

  useLayoutEffect(() => {
    const card = ref.current;
    if (!card) return;
    lastSent.current = null;
    const measure = () => {
      const next = nextWindowSize(lastSent.current, width, card.getBoundingClientRect().height);
      if (!next) return;
      lastSent.current = next.cardHeight;
      shell.resizeWindow(next.width, next.height).catch(() => {});
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(card);
    return () => observer.disconnect();
  }, [width]);

  return (
    <div className="page" data-theme={theme} style={themeVariables(theme) as CSSProperties}>
      <div ref={ref} className={recording ? "card recording-mode" : "card"} style={{ width }} data-view={view}>
        {children}
      </div>
    </div>
  );
}
