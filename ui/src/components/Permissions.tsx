// The permissions screen: its own status, error line and screen-touched
// mark, fresh each time it is shown, and its own poll.

import { useEffect, useState } from "react";
import type { ReactNode } from "react";
import { errorText, shell } from "../bridge";
import { PERMISSION_ROWS, readyToRecord, showScreenHint } from "../lib/permissions";
import { osName } from "../lib/platform";
import type { PermissionKey, PermissionKind, PermissionStatus } from "../lib/permissions";
import { CheckIcon, MicIcon, MonitorIcon, PointerIcon } from "./Icons";
import { PrimaryButton } from "./Buttons";

const POLL_MS = 1500;

const ICONS: Record<PermissionKey, ReactNode> = {
  screen_recording: <MonitorIcon />,
  accessibility: <PointerIcon />,
  microphone: <MicIcon />,
};

export function Permissions({ onContinue }: { onContinue: () => void }) {
  const [status, setStatus] = useState<PermissionStatus | null>(null);
  const [error, setError] = useState("");
  const [screenTouched, setScreenTouched] = useState(false);

  useEffect(() => {
    let shown = true;
    const poll = () =>
      shell.permissionStatus().then(
        (s) => {
          if (shown) setStatus(s);
        },
        (e) => {
          if (shown) setError(`Couldn't read permissions: ${errorText(e)}`);
        },
      );
    poll();
    const timer = setInterval(poll, POLL_MS);
    return () => {
      shown = false;
      clearInterval(timer);
    };
  }, []);

  const act = (kind: PermissionKind, call: (k: PermissionKind) => Promise<unknown>) => {
    if (kind === "screen") setScreenTouched(true);
    call(kind).catch((e) => setError(errorText(e)));
  };

  const ready = readyToRecord(status);
  return (
    <div className="perms">
      {/* The heading, not a row's button: the rows' buttons go as grants arrive. */}
      <h2 className="perms-title" tabIndex={-1} data-screen-focus="">
        Let's set up permissions
      </h2>
      <p className="perms-text">
        Olvarn needs {osName(navigator.platform, navigator.userAgent)} to allow it to capture your screen and input
        while you record a task. You only do this once.
      </p>
      <div className="perm-rows">
        {PERMISSION_ROWS.map((row) => {
          const granted = status?.[row.key] === true;
          return (
            <div key={row.key} className={granted ? "perm-row granted" : "perm-row"} data-perm={row.kind}>
              <div className="perm-icon">{ICONS[row.key]}</div>
              <div className="perm-title">{row.title}</div>
              {granted ? (
                <div className="perm-granted">
                  <CheckIcon size={13} />
                  {" GRANTED"}
                </div>
              ) : (
                <div className="perm-actions">
                  <button
                    type="button"
                    className="perm-settings"
                    title="Open System Settings"
                    onClick={() => act(row.kind, shell.openPermissionSettings)}
                  >
                    Settings
                  </button>
                  <button type="button" className="perm-allow" onClick={() => act(row.kind, shell.requestPermission)}>
                    Allow
                  </button>
                </div>
              )}
            </div>
          );
        })}
      </div>
      {showScreenHint(screenTouched, status) && (
        <p className="perms-hint">Enabled Screen Recording? Quit and reopen Olvarn to apply it.</p>
      )}
      {error !== "" && <p className="perms-error">{error}</p>}
      <div className="perms-bottom">
        <PrimaryButton disabled={!ready} onClick={onContinue}>
          Continue
        </PrimaryButton>
        <p className="perms-caption">
          {ready ? "All set — you can start recording." : "Screen Recording and Accessibility are required to record."}
        </p>
      </div>
    </div>
  );
}
