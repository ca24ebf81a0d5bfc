// The avatar button and the menu it opens.

import { useEffect, useRef, useState } from "react";
import type { ReactNode } from "react";
import { avatarLetter, menuHead } from "../lib/profile";
import type { UserProfile } from "../lib/profile";
import { ChevronDownIcon, GearIcon, MonitorIcon, SignOutIcon } from "./Icons";

interface Props {
  profile: UserProfile | null;
  onPermissions: () => void;
  onSettings: () => void;
  onSignOut: () => void;
}

export function AccountMenu({ profile, onPermissions, onSettings, onSignOut }: Props) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const head = menuHead(profile);
  const item = (label: string, icon: ReactNode, act: () => void) => (
    <button
      type="button"
      role="menuitem"
      className="menu-item"
      onClick={() => {
        setOpen(false);
        act();
      }}
    >
      {icon}
      <span className="menu-item-label">{label}</span>
    </button>
  );

  return (
    <div className="account" ref={root}>
      <button
        type="button"
        className={open ? "account-button open" : "account-button"}
        title="Account"
        aria-label="Account menu"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <span className="avatar">{avatarLetter(profile)}</span>
        <ChevronDownIcon size={11} className="account-chevron" />
      </button>
      {open && (
        <div className="menu" role="menu">
          <div className="menu-head">
            <div className="menu-name">{head.title}</div>
            <div className="menu-email">{head.subtitle}</div>
          </div>
          {item("Permissions", <MonitorIcon className="menu-icon" />, onPermissions)}
          {item("Settings", <GearIcon className="menu-icon" />, onSettings)}
          {item("Sign out", <SignOutIcon className="menu-icon" />, onSignOut)}
        </div>
      )}
    </div>
  );
}
