// The idle screen: update banner, name field, Record, and the session list.

import type { SessionSummary } from "../lib/sessions";
import type { Updater } from "../updater";
import { PrimaryButton } from "./Buttons";
import { RefreshIcon } from "./Icons";
import { SessionList } from "./SessionList";

export function UpdateBanner({ updater }: { updater: Updater }) {
  if (updater.status === "idle" || updater.version === null) return null;
  const label =
    updater.status === "installing"
      ? "Updating…"
      : updater.status === "error"
        ? "Update failed — retry"
        : "Install & relaunch";
  return (
    <div className="update">
      <RefreshIcon className="update-icon" />
      <div className="update-text">
        <div className="update-title">Update available</div>
        <div className="update-version">v{updater.version}</div>
      </div>
      <button
        type="button"
        className="update-button"
        disabled={updater.status === "installing"}
        onClick={updater.install}
      >
        {label}
      </button>
    </div>
  );
}

interface Props {
  updater: Updater;
  name: string;
  onName: (name: string) => void;
  onRecord: () => void;
  sessions: readonly SessionSummary[];
  onRetry: (id: string) => void;
}

export function Idle({ updater, name, onName, onRecord, sessions, onRetry }: Props) {
  return (
    <>
      <UpdateBanner updater={updater} />
      <div className="idle">
        <label className="field">
          <span className="field-label">Name</span>
          <input
            className="field-input"
            type="text"
            value={name}
            placeholder="e.g. 2026-06-02 14:30"
            dir="auto"
            spellCheck={false}
            autoComplete="off"
            onChange={(e) => onName(e.target.value)}
          />
        </label>
        <div className="record">
          <PrimaryButton onClick={onRecord}>Record</PrimaryButton>
        </div>
        <section className="sessions">
          <div className="sessions-head">
            <span className="sessions-label">Recorded sessions</span>
            {sessions.length > 0 && <span className="sessions-count">{sessions.length}</span>}
          </div>
          {sessions.length === 0 ? (
            <div className="empty">
              <div className="empty-disc">
                <span className="empty-dot" />
              </div>
              <div className="empty-title">No sessions yet</div>
              <div className="empty-text">Name your recording above and hit Record to capture your first quen.</div>
            </div>
          ) : (
            <SessionList sessions={sessions} onRetry={onRetry} />
          )}
        </section>
      </div>
    </>
  );
}
