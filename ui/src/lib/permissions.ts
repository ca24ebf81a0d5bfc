// The three permissions that recording asks for.

export interface PermissionStatus {
  screen_recording: boolean;
  accessibility: boolean;
  microphone: boolean;
}

export type PermissionKey = keyof PermissionStatus;
export type PermissionKind = "screen" | "accessibility" | "microphone";

export interface PermissionRow {
  key: PermissionKey;
  kind: PermissionKind;
  title: string;
}

export const PERMISSION_ROWS: readonly PermissionRow[] = [
  { key: "screen_recording", kind: "screen", title: "Screen Recording" },
  { key: "accessibility", kind: "accessibility", title: "Accessibility" },
  { key: "microphone", kind: "microphone", title: "Microphone" },
];

/** Screen Recording and Accessibility are needed; the microphone never blocks. */
export function readyToRecord(status: PermissionStatus | null): boolean {
  return status !== null && status.screen_recording === true && status.accessibility === true;
}

/** The restart hint: shown once the user touched the screen row and it is still off. */
export function showScreenHint(touched: boolean, status: PermissionStatus | null): boolean {
  return touched && status !== null && status.screen_recording === false;
}

/** A `permission_status` answer, or null when it is not one. */
export function decodePermissionStatus(value: unknown): PermissionStatus | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.screen_recording !== "boolean" || typeof v.accessibility !== "boolean" || typeof v.microphone !== "boolean") {
    return null;
  }
  return { screen_recording: v.screen_recording, accessibility: v.accessibility, microphone: v.microphone };
}
