// Texts computed from numbers and clocks: session durations, the recording
// counter and the default session name.

const pad2 = (n: number): string => String(n).padStart(2, "0");

/**
 * Duration of a session row: seconds with one decimal below a minute
 * ("42.5s"), else minutes and zero-padded seconds ("75:03"). Both roundings
 * go half up, so 59,960 ms is already "1:00" and 119,450 ms "2:00".
 * Integer tenths avoid binary-fraction surprises at the boundaries.
 */
export function formatDuration(durationMs: number): string {
  const tenths = Math.round(durationMs / 100) || 0; // || 0 folds -0 into 0
  if (tenths < 600) {
    const sign = tenths < 0 ? "-" : "";
    const abs = Math.abs(tenths);
    return `${sign}${Math.floor(abs / 10)}.${abs % 10}s`;
  }
  const seconds = Math.floor((tenths + 5) / 10);
  return `${Math.floor(seconds / 60)}:${pad2(seconds % 60)}`;
}

/** The recording counter: "MM:SS", minutes at least two digits. */
export function formatElapsed(counterSeconds: number): string {
  const s = Math.max(0, Math.floor(counterSeconds));
  return `${pad2(Math.floor(s / 60))}:${pad2(s % 60)}`;
}

/** Local date and time to the minute: "2026-06-02 14:30". */
export function defaultName(now: Date): string {
  return (
    `${String(now.getFullYear()).padStart(4, "0")}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}` +
    ` ${pad2(now.getHours())}:${pad2(now.getMinutes())}`
  );
}

/** The recording screen's name line for the name field as typed. */
export function recordingName(fieldText: string, now: Date): string {
  const trimmed = fieldText.trim();
  return trimmed === "" ? defaultName(now) : trimmed;
}
