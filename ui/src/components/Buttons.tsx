import type { ReactNode } from "react";

interface Props {
  onClick: () => void;
  disabled?: boolean;
  children: ReactNode;
}

/** The full-width blue button with a white dot before its label. */
export function PrimaryButton({ onClick, disabled, children }: Props) {
  return (
    <button type="button" className="primary" disabled={disabled} onClick={onClick}>
      <span className="primary-dot" />
      <span>{children}</span>
    </button>
  );
}

/** The red-tinted stop button with a red square before its label. */
export function StopButton({ onClick, children }: Props) {
  return (
    <button type="button" className="stop" onClick={onClick}>
      <span className="stop-square" />
      <span>{children}</span>
    </button>
  );
}
