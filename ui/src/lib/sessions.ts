// How a recorded session's row reads, and how answers of `list_sessions` are
// checked and folded into the rows already shown.

export interface SessionSummary {
  id: string;
  task: string;
  state: string;
  duration_ms: number;
  uploaded: boolean;
  upload_failed: boolean;
}

export type RowStatusKind = "submitted" | "failed" | "uploading" | "local";

export interface RowStatus {
  kind: RowStatusKind;
  text: string;
}

/** The first rule that holds: uploaded, failed, submitted (uploading), local. */
export function rowStatus(s: Pick<SessionSummary, "uploaded" | "upload_failed" | "state">): RowStatus {
  if (s.uploaded) return { kind: "submitted", text: "Submitted" };
  if (s.upload_failed) return { kind: "failed", text: "Upload failed" };
  if (s.state === "Submitted") return { kind: "uploading", text: "Uploading" };
  return { kind: "local", text: "Local" };
}

/** The uploading bar has no progress figure to show, so it stands at half. */
export const UPLOADING_PROGRESS_PERCENT = 50;

export function isSessionSummary(value: unknown): value is SessionSummary {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.id === "string" &&
    typeof v.task === "string" &&
    typeof v.state === "string" &&
    typeof v.duration_ms === "number" &&
    Number.isFinite(v.duration_ms) &&
    typeof v.uploaded === "boolean" &&
    typeof v.upload_failed === "boolean"
  );
}

/**
 * The rows of a `list_sessions` answer: null when it is not a list at all,
 * else the session records in order and how many entries were left out. A
 * repeated id keeps its first row, since rows are keyed by id.
 */
export function decodeSessions(value: unknown): { rows: SessionSummary[]; dropped: number } | null {
  if (!Array.isArray(value)) return null;
  const rows: SessionSummary[] = [];
  const seen = new Set<string>();
  for (const entry of value) {
    if (!isSessionSummary(entry) || seen.has(entry.id)) continue;
    seen.add(entry.id);
    rows.push(entry);
  }
  return { rows, dropped: value.length - rows.length };
}

/**
 * A `list_sessions` answer: the rows (null when the shell says the version
 * the page sent still holds) and the version of the rows that stand now
 * (null from a shell that answers the plain list, which has none).
 */
export interface SessionList {
  version: string | null;
  rows: SessionSummary[] | null;
  dropped: number;
}

/**
 * Reads either answer of `list_sessions`: the plain list, or, to a call that
 * sent the version it holds, `{version, sessions}` whose `sessions` is null
 * while that version still holds. Null when it is neither.
 */
export function decodeSessionList(value: unknown): SessionList | null {
  if (Array.isArray(value)) {
    const decoded = decodeSessions(value);
    return decoded && { version: null, rows: decoded.rows, dropped: decoded.dropped };
  }
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.version !== "string") return null;
  if (v.sessions === null) return { version: v.version, rows: null, dropped: 0 };
  const decoded = decodeSessions(v.sessions);
  return decoded && { version: v.version, rows: decoded.rows, dropped: decoded.dropped };
}

function sameRow(a: SessionSummary, b: SessionSummary): boolean {
  return (
    a.id === b.id &&
    a.task === b.task &&
    a.state === b.state &&
    a.duration_ms === b.duration_ms &&
    a.uploaded === b.uploaded &&
    a.upload_failed === b.upload_failed
  );
}

/**
 * The new list, reusing the previous row objects that did not change, and the
 * previous list itself when nothing changed: rows compare by identity when
 * deciding what to draw again.
 */
export function mergeSessions(prev: readonly SessionSummary[], next: readonly SessionSummary[]): readonly SessionSummary[] {
  // The common answer: the same rows in the same places, compared without an index.
  if (prev.length === next.length && next.every((row, i) => sameRow(prev[i], row))) return prev;
  const byId = new Map<string, SessionSummary>();
  for (const row of prev) byId.set(row.id, row);
  let changed = prev.length !== next.length;
  const merged = next.map((row, i) => {
    const old = byId.get(row.id);
    const kept = old !== undefined && sameRow(old, row) ? old : row;
    if (kept !== prev[i]) changed = true;
    return kept;
  });
  return changed ? merged : prev;
}
