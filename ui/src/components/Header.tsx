// The card's header row, which is also the window's drag handle.

import type { ReactNode } from "react";
import { LogoTile } from "./Logo";

// The shell's drag script acts only on presses whose target carries this.
const drag = { "data-qv-drag-region": "" };

export function RecDot() {
  return (
    <span className="rec-dot">
      <span className="rec-dot-ping" />
      <span className="rec-dot-core" />
    </span>
  );
}

interface Props {
  recording: boolean;
  version: string;
  menu: ReactNode;
}

export function Header({ recording, version, menu }: Props) {
  return (
    <div className="header" {...drag}>
      <div className="header-left" {...drag}>
        <LogoTile size={24} />
        {recording ? (
          <>
            <RecDot />
            <span className="rec-label">Recording</span>
          </>
        ) : (
          <>
            <span className="product">Olvarn</span>
            <span className="version">{version}</span>
          </>
        )}
      </div>
      <div className="header-right">{menu}</div>
    </div>
  );
}
