// The card on its page, in the chosen theme, with the window kept sized to it.

import { useEffect, useRef } from "react";
import type { CSSProperties, ReactNode } from "react";
import { opaqueWindow, showThemeColour } from "../bridge";
import { PALETTES, themeVariables } from "../lib/theme";
import { cardVariables, cardWidth } from "../lib/windowSize";
import { useTheme } from "../theme";
import { useWindowFit } from "../windowFit";

export function Card({ recording, view, children }: { recording: boolean; view: string; children: ReactNode }) {
  const { theme } = useTheme();
  const ref = useRef<HTMLDivElement>(null);
  const width = cardWidth(recording);
  const opaque = opaqueWindow();

  useEffect(() => showThemeColour(PALETTES[theme].surface), [theme]);
  useWindowFit(ref, width, opaque);

  const style = { ...themeVariables(theme), ...cardVariables(opaque) } as CSSProperties;
  return (
    <div className={opaque ? "page opaque" : "page"} data-theme={theme} style={style}>
      <div ref={ref} className={recording ? "card recording-mode" : "card"} style={{ width }} data-view={view}>
        {children}
      </div>
    </div>
  );
}
