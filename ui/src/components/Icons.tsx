// Line icons on a 24 x 24 grid, drawn in the current text colour.

import type { ReactNode } from "react";

interface IconProps {
  size?: number;
  className?: string;
}

function lineIcon(stroke: number, body: ReactNode) {
  return function Icon({ size = 15, className }: IconProps) {
    return (
      <svg
        className={className}
        width={size}
        height={size}
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        strokeWidth={stroke}
        strokeLinecap="round"
        strokeLinejoin="round"
        aria-hidden="true"
        focusable="false"
      >
        {body}
      </svg>
    );
  };
}

export const CheckIcon = lineIcon(2.2, <path d="M5 12.5l4.5 4.5L19 7.5" />);

export const RefreshIcon = lineIcon(
  2,
  <>
    <path d="M20 12a8 8 0 1 1-2.34-5.66" />
    <path d="M20 4v5h-5" />
  </>,
);

export const MonitorIcon = lineIcon(
  1.8,
  <>
    <rect x="3" y="4" width="18" height="12.5" rx="2" />
    <path d="M8.5 20.5h7M12 16.5v4" />
  </>,
);

export const PointerIcon = lineIcon(
  1.8,
  <path d="M5.5 3.5l13 6.3-5.6 1.6-2.4 5.6z M12.9 11.4l5.1 5.1" />,
);

export const MicIcon = lineIcon(
  1.8,
  <>
    <rect x="9" y="3" width="6" height="11" rx="3" />
    <path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21" />
  </>,
);

export const GearIcon = lineIcon(
  1.8,
  <>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 2.8v2.4M12 18.8v2.4M2.8 12h2.4M18.8 12h2.4M5.5 5.5l1.7 1.7M16.8 16.8l1.7 1.7M5.5 18.5l1.7-1.7M16.8 7.2l1.7-1.7" />
    <circle cx="12" cy="12" r="6.8" />
  </>,
);

export const SignOutIcon = lineIcon(
  1.8,
  <>
    <path d="M14 4H7a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h7" />
    <path d="M11 12h10M17.5 8l3.5 4-3.5 4" />
  </>,
);

export const BackIcon = lineIcon(2, <path d="M14.5 6l-6 6 6 6" />);

export const ChevronDownIcon = lineIcon(2.4, <path d="M6 9.5l6 6 6-6" />);

/** A circle, its last quarter faded, crossed out in red. */
export function OfflineIcon() {
  return (
    <svg width={32} height={32} viewBox="0 0 24 24" fill="none" strokeLinecap="round" aria-hidden="true">
      <path d="M12 4a8 8 0 1 1-8 8" stroke="currentColor" strokeWidth={1.8} />
      <path d="M4 12a8 8 0 0 1 8-8" stroke="currentColor" strokeWidth={1.8} opacity={0.35} />
      <path d="M5 5l14 14" className="offline-cross" strokeWidth={2} />
    </svg>
  );
}
