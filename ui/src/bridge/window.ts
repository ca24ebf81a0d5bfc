// What passes between the page and the shell outside commands: before the
// page's scripts run, the shell marks a window it cannot make translucent and
// names the stored theme; in an opaque window it watches the page's
// theme-colour <meta> and fills the window's uncovered parts with that colour.

declare global {
  interface Window {
    /** Set by the shell when the screen has no compositing manager. */
    __qvOpaqueWindow?: boolean;
    /** The theme key the shell read from its store before the page loaded. */
    __qvTheme?: unknown;
  }
}

/**
 * The stored theme as the shell gave it before the page's scripts ran, so the
 * first frame can be drawn in it; undefined when it gave none. Not checked:
 * `get_theme` answers with the same setting and stays the word that counts.
 */
export function initialTheme(): unknown {
  return typeof window !== "undefined" ? window.__qvTheme : undefined;
}

/**
 * Whether the window is opaque: without a compositing manager the shell gives
 * it no alpha channel, so a margin and round corners would show as blocks of
 * colour. The window is then just the card.
 */
export function opaqueWindow(): boolean {
  return typeof window !== "undefined" && window.__qvOpaqueWindow === true;
}

/** The window's background colour, for the shell to fill an opaque window with. */
export function showThemeColour(colour: string): void {
  let meta = document.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
  if (!meta) {
    meta = document.createElement("meta");
    meta.name = "theme-color";
    document.head.appendChild(meta);
  }
  meta.content = colour;
}
