// How a recorded session's row reads.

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
