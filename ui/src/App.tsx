// The root component: runs the screen flow (a reducer over lib/flow) against
// the shell, and draws the card that shows it.

import { useCallback, useEffect, useLayoutEffect, useReducer, useRef } from "react";
import type { CSSProperties, ReactNode } from "react";
import { errorText, shell } from "./bridge";
import { initialFlow, transition } from "./lib/flow";
import type { FlowEvent } from "./lib/flow";
import type { PermissionStatus } from "./lib/permissions";
import type { UserProfile } from "./lib/profile";
import { PALETTES, themeVariables } from "./lib/theme";
import { busyText, cardMode, currentView, showsBanner } from "./lib/view";
import { cardVariables, cardWidth, growFirst, nextWindowSize, opaqueWindow } from "./lib/windowSize";
import type { WindowSize } from "./lib/windowSize";
import { useTheme } from "./theme";
import { useUpdater } from "./updater";
import { AccountMenu } from "./components/AccountMenu";
import { Banner, BannerAnnouncer } from "./components/Banner";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { Header } from "./components/Header";
import { Idle } from "./components/Idle";
import { Permissions } from "./components/Permissions";
import { Busy, Loading, Offline, Recording, Settings } from "./components/Screens";
import { SignIn } from "./components/SignIn";

const SESSION_POLL_MS = 3000;
// How often the recording screen asks whether the recording still runs: the native side
// may end it by itself (its capture died, the disk ran low) and tells why once.
const RECORDING_POLL_MS = 1000;

function readOnline(): boolean {
  return typeof navigator.onLine === "boolean" ? navigator.onLine : true;
}

export function App() {
  const [state, dispatch] = useReducer(transition, undefined, () => initialFlow(new Date(), readOnline()));
  const { screen, busy, profile, version, nameField, sessions, signingIn, banner, online, counter } = state;
  const updater = useUpdater();

  // Synchronous guards: a second press can arrive before the view re-renders.
  const starting = useRef(false);
  const stopping = useRef(false);
  const signingInRef = useRef(false);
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

  const refreshSessions = useCallback(
    () =>
      shell.listSessions().then(
        (rows) => dispatch({ type: "sessions", rows }),
        (e) => console.error("refresh failed", e),
      ),
    [],
  );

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

  // Network state.
  useEffect(() => {
    const update = () => dispatch({ type: "network", online: readOnline() });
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
    if (signingInRef.current) return;
    signingInRef.current = true;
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
      signingInRef.current = false;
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

  const retry = useCallback(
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

  const send = useCallback((event: FlowEvent) => dispatch(event), []);
  const onName = useCallback((text: string) => dispatch({ type: "nameTyped", text }), []);
  const onCrash = useCallback((error: string) => dispatch({ type: "crashed", error }), []);
  const openUrl = useCallback((url: string) => {
    shell.openUrl(url).catch(() => {});
  }, []);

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
      content = <SignIn signingIn={signingIn} onSignIn={signIn} onOpenUrl={openUrl} />;
      break;
    case "onboarding":
      content = <Permissions onContinue={() => send({ type: "continue" })} />;
      break;
    case "recording":
      content = <Recording name={state.recordingName} counter={counter} onStop={stop} />;
      break;
    case "settings":
      content = <Settings onBack={() => send({ type: "back" })} />;
      break;
    case "offline":
      content = <Offline onRetry={() => send({ type: "network", online: readOnline() })} />;
      break;
    default:
      content = (
        <Idle updater={updater} name={nameField} onName={onName} onRecord={record} sessions={sessions} onRetry={retry} />
      );
  }

  // The menu has a boundary of its own, so a profile it cannot draw leaves the header.
  const menu = mode.accountMenu ? (
    <ErrorBoundary resetKey={view} onError={onCrash}>
      <AccountMenu
        profile={profile}
        onPermissions={() => send({ type: "openPermissions" })}
        onSettings={() => send({ type: "openSettings" })}
        onSignOut={signOut}
      />
    </ErrorBoundary>
  ) : null;

  const bannerShown = showsBanner(view, banner);
  return (
    <Card recording={mode.recording} view={view}>
      <ErrorBoundary resetKey={`header:${mode.recording}`} onError={onCrash}>
        <Header recording={mode.recording} version={version} menu={menu} />
      </ErrorBoundary>
      <div className="body">
        <div className="body-content">
          <ErrorBoundary resetKey={view} onError={onCrash}>
            {content}
          </ErrorBoundary>
        </div>
      </div>
      {bannerShown && <Banner key={banner} text={banner} />}
      <BannerAnnouncer text={bannerShown ? banner : ""} />
    </Card>
  );
}

/** The card, and the window sized to it: card plus the margin on every side. */
function Card({ recording, view, children }: { recording: boolean; view: string; children: ReactNode }) {
  const { theme } = useTheme();
  const ref = useRef<HTMLDivElement>(null);
  const lastSent = useRef<number | null>(null);
  const width = cardWidth(recording);
  const opaque = opaqueWindow();

  useEffect(() => showThemeColour(PALETTES[theme].surface), [theme]);

  useLayoutEffect(() => {
    const card = ref.current;
    const body = card?.querySelector<HTMLElement>(":scope > .body");
    const content = body?.querySelector<HTMLElement>(":scope > .body-content");
    if (!card || !body || !content) return;
    lastSent.current = null;
    const pending = new Frames();
    // The larger size last asked for: asked again only once the window has taken it.
    let growing: WindowSize | null = null;
    const measure = () => {
      // The height the card would take with the whole body shown: while the
      // window is smaller, the card is held to it and its body scrolls.
      const rendered = card.getBoundingClientRect().height;
      const natural = rendered - body.getBoundingClientRect().height + content.getBoundingClientRect().height;
      const next = nextWindowSize(lastSent.current, width, natural, opaque);
      if (!next) return;
      lastSent.current = next.cardHeight;
      const size = { width: next.width, height: next.height };
      pending.cancel();
      const grow = growFirst({ width: window.innerWidth, height: window.innerHeight }, size);
      if (!grow) {
        // Smaller: asked for in the frame after the one that paints the card at
        // its new size, so the window is cut around content already drawn.
        pending.frame(() => pending.frame(() => resize(size)));
        return;
      }
      // Larger: asked for before this frame is painted, so the shell keeps the
      // window's last image until the page has drawn at the larger size and a
      // card laid out for it is never shown cut to the old one. A window that
      // must also shrink the other way is cut to the card once that is drawn.
      const inFlight =
        growing !== null && (window.innerWidth < growing.width || window.innerHeight < growing.height);
      if (!inFlight || !sameSize(growing, grow)) resize(grow);
      growing = grow;
      if (!sameSize(grow, size)) {
        pending.afterViewport(grow, () => pending.frame(() => pending.frame(() => resize(size))));
      }
    };
    measure();
    const observer = new ResizeObserver(measure);
    // The body as well: a banner that grows under a card held to the window
    // shrinks the body alone.
    observer.observe(card);
    observer.observe(body);
    observer.observe(content);
    return () => {
      observer.disconnect();
      pending.cancel();
    };
  }, [width, opaque]);

  const style = { ...themeVariables(theme), ...cardVariables(opaque) } as CSSProperties;
  return (
    <div className={opaque ? "page opaque" : "page"} data-theme={theme} style={style}>
      <div ref={ref} className={recording ? "card recording-mode" : "card"} style={{ width }} data-view={view}>
        {children}
      </div>
    </div>
  );
}

function sameSize(a: WindowSize | null, b: WindowSize) {
  return a !== null && a.width === b.width && a.height === b.height;
}

function resize(size: WindowSize) {
  shell.resizeWindow(size.width, size.height).catch(() => {});
}

/** The window's background colour, for the shell to fill an opaque window with. */
function showThemeColour(colour: string) {
  let meta = document.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
  if (!meta) {
    meta = document.createElement("meta");
    meta.name = "theme-color";
    document.head.appendChild(meta);
  }
  meta.content = colour;
}

/** Animation frames and viewport waits that one cancel ends together. */
class Frames {
  private frames = new Set<number>();
  private waits = new Set<() => void>();

  frame(run: () => void) {
    const id = requestAnimationFrame(() => {
      this.frames.delete(id);
      run();
    });
    this.frames.add(id);
  }

  /** Runs `then` once the viewport is at least `size`, or after 500 ms (the shell may clamp it). */
  afterViewport(size: WindowSize, then: () => void) {
    const reached = () => window.innerWidth >= size.width && window.innerHeight >= size.height;
    const done = () => {
      end();
      then();
    };
    const onResize = () => {
      if (reached()) done();
    };
    const timer = window.setTimeout(done, 500);
    const end = () => {
      window.clearTimeout(timer);
      window.removeEventListener("resize", onResize);
      this.waits.delete(end);
    };
    this.waits.add(end);
    window.addEventListener("resize", onResize);
    if (reached()) done();
  }

  cancel() {
    for (const id of this.frames) cancelAnimationFrame(id);
    this.frames.clear();
    for (const end of [...this.waits]) end();
  }
}

/** Shown in place of the whole interface if even the card cannot be drawn. */
export function CrashedCard({ error }: { error: string }) {
  const opaque = opaqueWindow();
  const style = { ...themeVariables("white"), ...cardVariables(opaque) } as CSSProperties;
  return (
    <div className={opaque ? "page opaque" : "page"} style={style}>
      <div className="card" style={{ width: cardWidth(false) }} data-view="crashed">
        <Banner text={error} />
        <BannerAnnouncer text={error} />
      </div>
    </div>
  );
}
