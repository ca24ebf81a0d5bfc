// The error banner: one line, cut with an ellipsis. The whole text is in the
// page (read by assistive technologies, and announced when it appears), in the
// tool tip, and opens in place on a press.

import { useState } from "react";

export function Banner({ text }: { text: string }) {
  const [expanded, setExpanded] = useState(false);
  return (
    <div className={expanded ? "banner expanded" : "banner"} title={text} dir="auto" onClick={() => setExpanded((e) => !e)}>
      {text}
    </div>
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
