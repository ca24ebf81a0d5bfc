// Which view the card shows, and in which mode, for the interface state.

export type Screen = "loading" | "login" | "onboarding" | "idle" | "recording" | "settings";
export type BusyMark = "starting" | "saving" | null;
export type View =
  | "loading"
  | "busy"
  | "login"
  | "onboarding"
  | "recording"
  | "settings"
  | "offline"
  | "idle";

/** Render priority: the first rule that holds decides. */
export function currentView(screen: Screen, busy: BusyMark, online: boolean): View {
  if (screen === "loading") return "loading";
  if (busy !== null) return "busy";
  if (screen === "idle" && !online) return "offline";
  return screen;
}

export interface CardMode {
  recording: boolean;
  /** Whether the header carries the account menu. */
  accountMenu: boolean;
}

export function cardMode(view: View): CardMode {
  const recording = view === "recording";
  return { recording, accountMenu: view !== "login" && !recording };
}

/** The banner never shows under the loading and busy views. */
export function showsBanner(view: View, banner: string): boolean {
  return banner !== "" && view !== "loading" && view !== "busy";
}

export function busyText(busy: Exclude<BusyMark, null>): string {
  return busy === "starting" ? "Starting recording…" : "Saving recording…";
}
