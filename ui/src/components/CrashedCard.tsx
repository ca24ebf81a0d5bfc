import type { CSSProperties } from "react";
import { opaqueWindow } from "../bridge";
import { themeVariables } from "../lib/theme";
import { cardVariables, cardWidth } from "../lib/windowSize";
import { Banner, BannerAnnouncer } from "./Banner";

/** Shown in place of the whole interface if even the card cannot be drawn. */
export function CrashedCard({ error }: { error: string }) {
  const opaque = opaqueWindow();
  const style = { ...themeVariables("white"), ...cardVariables(opaque) } as CSSProperties;
  return (
    <div className={opaque ? "page opaque" : "page"} style={style}>
      <div className="card" style={{ width: cardWidth(false) }} data-view="crashed">
        <Banner text={error} />
        <BannerAnnouncer text={error} />
      </div>
    </div>
  );
}
