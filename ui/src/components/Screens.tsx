// The small views: loading, busy, recording, settings and offline.

import { useEffect, useRef } from "react";
import type { KeyboardEvent } from "react";
import { THEMES } from "../lib/theme";
import { formatElapsed } from "../lib/format";
import { useTheme } from "../theme";
import { StopButton } from "./Buttons";
import { BackIcon, OfflineIcon } from "./Icons";
import { LogoTile } from "./Logo";

export function Loading() {
  return (
    <div className="loading">
      <LogoTile size={48} />
    </div>
  );
}

export function Busy({ text }: { text: string }) {
  return (
    <div className="busy">
      <div className="spinner" />
      <div className="busy-text" tabIndex={-1} data-screen-focus="">
        {text}
      </div>
    </div>
  );
}

export function Recording({ name, counter, onStop }: { name: string; counter: number; onStop: () => void }) {
  return (
    <div className="recording">
      <div className="timer">
        <span className="timer-label">Name</span>
        <span className="timer-count">{formatElapsed(counter)}</span>
      </div>
      <div className="recording-name" dir="auto">
        {name}
      </div>
      <div className="stop-wrap">
        <StopButton onClick={onStop}>Stop</StopButton>
      </div>
    </div>
  );
}

const NEXT_KEYS: Record<string, (at: number, count: number) => number> = {
  ArrowRight: (at, n) => (at + 1) % n,
  ArrowDown: (at, n) => (at + 1) % n,
  ArrowLeft: (at, n) => (at - 1 + n) % n,
  ArrowUp: (at, n) => (at - 1 + n) % n,
  Home: () => 0,
  End: (_, n) => n - 1,
};

export function Settings({ onBack }: { onBack: () => void }) {
  const { theme, choose } = useTheme();
  // Escape leaves, unless it closed something first (the account menu marks it handled).
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) onBack();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onBack]);
  const choices = useRef<(HTMLButtonElement | null)[]>([]);
  // A radio group is one tab stop; arrows move the choice and the focus with it.
  const onKey = (e: KeyboardEvent) => {
    const step = NEXT_KEYS[e.key];
    if (!step) return;
    e.preventDefault();
    const next = step(
      THEMES.findIndex((t) => t.key === theme),
      THEMES.length,
    );
    choose(THEMES[next].key);
    choices.current[next]?.focus();
  };
  return (
    <div className="settings">
      <button type="button" className="back" onClick={onBack}>
        <BackIcon size={16} />
        <span>{" Back"}</span>
      </button>
      <h2 className="settings-title">Settings</h2>
      <div className="settings-sections">
        <section className="settings-section">
          <div className="settings-label">Appearance</div>
          <div className="chooser" role="radiogroup" aria-label="Color theme" onKeyDown={onKey}>
            {THEMES.map((t, i) => (
              <button
                key={t.key}
                ref={(el) => {
                  choices.current[i] = el;
                }}
                tabIndex={theme === t.key ? 0 : -1}
                type="button"
                role="radio"
                aria-checked={theme === t.key}
                aria-label={t.label}
                title={t.label}
                className={theme === t.key ? "choice active" : "choice"}
                onClick={() => choose(t.key)}
              >
                {t.label}
              </button>
            ))}
          </div>
        </section>
      </div>
    </div>
  );
}

export function Offline({ onRetry }: { onRetry: () => void }) {
  return (
    <div className="offline">
      <div className="offline-disc">
        <OfflineIcon />
      </div>
      <h2 className="offline-title">You are offline</h2>
      <p className="offline-text">You’ll need to connect to the internet before you can record.</p>
      <button type="button" className="offline-retry" onClick={onRetry}>
        Retry
      </button>
    </div>
  );
}
