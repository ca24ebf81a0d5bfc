// The error banner: one line, cut with an ellipsis; the whole text is in its
// tool tip, opens in place on a press, and is announced when it appears.

import { useState } from "react";

export function Banner({ text }: { text: string }) {
  const [expanded, setExpanded] = useState(false);
  return (
    <button
      type="button"
      className={expanded ? "banner expanded" : "banner"}
      title={text}
      dir="auto"
      aria-expanded={expanded}
      onClick={() => setExpanded((e) => !e)}
    >
      {text}
    </button>
  );
}

/**
 * Always present, so assistive technologies notice when text arrives in it;
 * it stays empty while no banner shows.
 */
export function BannerAnnouncer({ text }: { text: string }) {
  return (
    <div className="visually-hidden" role="alert" aria-atomic="true">
      {text}
    </div>
  );
}
