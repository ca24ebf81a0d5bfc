// The recorded sessions. A row draws again only when its own record changed,
// and a long list draws only the rows in or near the scrolled view.

import { memo, useLayoutEffect, useMemo, useRef, useState } from "react";
import { formatDuration } from "../lib/format";
import { UPLOADING_PROGRESS_PERCENT, rowStatus } from "../lib/sessions";
import type { RowStatusKind, SessionSummary } from "../lib/sessions";
import { rowOffsets, visibleRange } from "../lib/windowing";

/** Shorter lists are drawn whole. */
const WINDOW_FROM = 40;
/** Rows drawn beyond each edge of the view, in pixels. */
const OVERSCAN = 480;
/** Row heights until a row of the kind has been measured. */
const FIRST_GUESS: Record<RowStatusKind, number> = { submitted: 58, failed: 58, local: 58, uploading: 71 };

interface RowProps {
  session: SessionSummary;
  onRetry: (id: string) => void;
  position: number;
  count: number;
}

const SessionRow = memo(function SessionRow({ session, onRetry, position, count }: RowProps) {
  const status = rowStatus(session);
  return (
    <div
      className={`session ${status.kind}`}
      role="listitem"
      aria-posinset={position}
      aria-setsize={count}
      data-session-id={session.id}
      data-kind={status.kind}
    >
      <div className="session-line">
        <span className="session-title" dir="auto">
          {session.task}
        </span>
        <span className="session-duration">{formatDuration(session.duration_ms)}</span>
      </div>
      <div className="session-status">
        <span className="status-dot" />
        <span className="status-text">{status.text}</span>
        {status.kind === "failed" && (
          <button type="button" className="retry-link" onClick={() => onRetry(session.id)}>
            Retry
          </button>
        )}
      </div>
      {status.kind === "uploading" && (
        <div className="progress">
          <div className="progress-fill" style={{ width: `${UPLOADING_PROGRESS_PERCENT}%` }} />
        </div>
      )}
    </div>
  );
});

interface Props {
  sessions: readonly SessionSummary[];
  onRetry: (id: string) => void;
}

export const SessionList = memo(function SessionList({ sessions, onRetry }: Props) {
  const list = useRef<HTMLDivElement>(null);
  const windowed = sessions.length > WINDOW_FROM;
  const [kindHeights, setKindHeights] = useState(FIRST_GUESS);
  const [view, setView] = useState({ top: 0, bottom: 0 });

  const offsets = useMemo(
    () => (windowed ? rowOffsets(sessions.map((s) => kindHeights[rowStatus(s).kind])) : null),
    [windowed, sessions, kindHeights],
  );
  const range = offsets ? visibleRange(offsets, view.top, view.bottom, OVERSCAN) : { start: 0, end: sessions.length };

  // Follows the scrolled view of the card body that holds the list.
  useLayoutEffect(() => {
    const el = list.current;
    const scroller = el?.closest(".body");
    if (!windowed || !el || !scroller) return;
    const follow = () => {
      const top = scroller.getBoundingClientRect().top - el.getBoundingClientRect().top;
      const next = { top: Math.round(top), bottom: Math.round(top + scroller.clientHeight) };
      setView((v) => (v.top === next.top && v.bottom === next.bottom ? v : next));
    };
    follow();
    scroller.addEventListener("scroll", follow, { passive: true });
    const observer = new ResizeObserver(follow);
    observer.observe(scroller);
    return () => {
      scroller.removeEventListener("scroll", follow);
      observer.disconnect();
    };
  }, [windowed]);

  // Learns each kind's row height from the rows drawn, so the rows not drawn
  // take their true room and the scroll bar stays honest.
  useLayoutEffect(() => {
    const el = list.current;
    if (!windowed || !el) return;
    const seen: Partial<Record<RowStatusKind, number>> = {};
    for (const row of el.children) {
      const kind = (row as HTMLElement).dataset.kind as RowStatusKind | undefined;
      if (kind && seen[kind] === undefined) seen[kind] = row.getBoundingClientRect().height;
    }
    setKindHeights((old) => {
      const changed = (Object.keys(seen) as RowStatusKind[]).some((k) => Math.abs((seen[k] ?? 0) - old[k]) > 0.25);
      return changed ? { ...old, ...seen } : old;
    });
  }, [windowed, sessions, range.start, range.end]);

  const shown = sessions.slice(range.start, range.end);
  const pad = offsets
    ? { paddingTop: offsets[range.start], paddingBottom: offsets[offsets.length - 1] - offsets[range.end] }
    : undefined;
  return (
    // List semantics keep the rows readable to assistive technologies in WebKitGTK,
    // which drops the text of span flex items from its accessibility tree.
    <div role="list" ref={list} style={pad}>
      {shown.map((s, i) => (
        <SessionRow key={s.id} session={s} onRetry={onRetry} position={range.start + i + 1} count={sessions.length} />
      ))}
    </div>
  );
});
