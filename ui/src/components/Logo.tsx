// The logo mark and the gradient tile that carries it.

import type { CSSProperties } from "react";

/** The mark in its 94 x 104 box: an open ring around a recording dot. */
export function LogoMark({ width, color }: { width: number; color?: string }) {
  return (
    <svg
      width={width}
      height={(width * 104) / 94}
      viewBox="0 0 94 104"
      fill={color ?? "var(--blue)"}
      aria-hidden="true"
      focusable="false"
    >
      <path
        fillRule="evenodd"
        d="M47 6C70.7 6 90 25.3 90 49c0 16.6-9.4 31-23.2 38.2L80 100H58.4L51 91.8c-1.3.1-2.6.2-4 .2C23.3 92 4 72.7 4 49S23.3 6 47 6zm0 15C31.5 21 19 33.5 19 49s12.5 28 28 28 28-12.5 28-28-12.5-28-28-28z"
      />
      <circle cx="47" cy="49" r="12" />
    </svg>
  );
}

export function LogoTile({ size }: { size: number }) {
  const style: CSSProperties = {
    width: size,
    height: size,
    borderRadius: 0.26 * size,
    boxShadow: `0 ${0.12 * size}px ${0.32 * size}px ${-0.1 * size}px rgba(10,6,247,0.42)`,
  };
  return (
    <div className="logo-tile" style={style}>
      <LogoMark width={0.55 * size} color="#fffff0" />
    </div>
  );
}
