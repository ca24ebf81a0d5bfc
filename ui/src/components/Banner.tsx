// The error banner: one line with the specific part of the error, cut with an
// ellipsis; a button that opens the whole text in place and closes it again.
// No tool tip: the engine would draw the whole text over the card. The whole
// text is also announced when it appears.

import { useState } from "react";
import type { KeyboardEvent } from "react";
import { bannerLine } from "../lib/banner";

export function Banner({ text }: { text: string }) {
  const [expanded, setExpanded] = useState(false);
  const toggle = () => setExpanded((e) => !e);
  // A button in role and keys, not a <button>: the open text must scroll and
  // be selectable, which a native button's box does not allow everywhere.
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    if (!e.repeat) toggle();
  };
  return (
    <div
      role="button"
      tabIndex={0}
      className={expanded ? "banner expanded" : "banner"}
      aria-expanded={expanded}
      dir="auto"
      onClick={toggle}
      onKeyDown={onKey}
    >
      {expanded ? text : bannerLine(text)}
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
