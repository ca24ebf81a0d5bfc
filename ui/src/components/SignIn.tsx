import type { MouseEvent } from "react";
import { LogoMark, LogoTile } from "./Logo";

export const LEGAL_HOST = "https://olvarn.com";
export const TERMS_URL = `${LEGAL_HOST}/legal/terms-of-service`;
export const PRIVACY_URL = `${LEGAL_HOST}/legal/privacy-policy`;

interface Props {
  signingIn: boolean;
  onSignIn: () => void;
  onOpenUrl: (url: string) => void;
}

export function SignIn({ signingIn, onSignIn, onOpenUrl }: Props) {
  // The page never navigates: links go to the user's browser.
  const link = (url: string) => (e: MouseEvent) => {
    e.preventDefault();
    onOpenUrl(url);
  };
  return (
    <div className="signin">
      <LogoTile size={56} />
      <h1 className="signin-title">Olvarn</h1>
      <p className="signin-line">Sign in to record and submit task sessions.</p>
      <button type="button" className="signin-button" disabled={signingIn} onClick={onSignIn}>
        <LogoMark width={15} color="#fff" />
        <span>{signingIn ? "Opening browser…" : "Continue with Olvarn"}</span>
      </button>
      <p className="legal">
        By continuing you agree to our{" "}
        <a href={TERMS_URL} onClick={link(TERMS_URL)}>
          Terms
        </a>{" "}
        &amp;{" "}
        <a href={PRIVACY_URL} onClick={link(PRIVACY_URL)}>
          Privacy
        </a>
        .
      </p>
      <div className="signin-footer">SOC 2 · GDPR</div>
    </div>
  );
}
