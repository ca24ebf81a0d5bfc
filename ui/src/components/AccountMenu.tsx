// The avatar button and the menu it opens, with the keys a menu button
// promises: arrows, Home and End move through the items, Escape closes and
// returns to the button, Tab leaves.

import { useEffect, useRef, useState } from "react";
import type { KeyboardEvent, ReactNode } from "react";
import { avatarLetter, menuHead } from "../lib/profile";
import type { UserProfile } from "../lib/profile";
import { ChevronDownIcon, GearIcon, MonitorIcon, SignOutIcon } from "./Icons";

interface Props {
  profile: UserProfile | null;
  onPermissions: () => void;
  onSettings: () => void;
  onSignOut: () => void;
}

/** Which item takes the focus when the menu opens: none when opened by pointer. */
type Opening = "first" | "last" | null;

export function AccountMenu({ profile, onPermissions, onSettings, onSignOut }: Props) {
  const [open, setOpen] = useState(false);
  const [opening, setOpening] = useState<Opening>(null);
  // After Escape on a menu opened by pointer the button keeps the focus but
  // shows no ring: the user was not moving through the page by keyboard.
  const [quiet, setQuiet] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);

  const items = () => Array.from(menu.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? []);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape") return;
      // Handled: a screen that Escape would leave stays.
      e.preventDefault();
      setOpen(false);
      setQuiet(opening === null);
      button.current?.focus();
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, opening]);

  useEffect(() => {
    if (!open || opening === null) return;
    const all = Array.from(menu.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? []);
    all[opening === "first" ? 0 : all.length - 1]?.focus();
  }, [open, opening]);

  const show = (how: Opening) => {
    setOpening(how);
    setQuiet(false);
    setOpen(true);
  };

  const onButtonKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") return;
    setQuiet(false);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      show(e.key === "ArrowDown" ? "first" : "last");
    }
  };

  const onMenuKey = (e: KeyboardEvent) => {
    const all = items();
    const at = all.indexOf(document.activeElement as HTMLElement);
    let next: number | null = null;
    if (e.key === "ArrowDown") next = (at + 1) % all.length;
    else if (e.key === "ArrowUp") next = (at - 1 + all.length) % all.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = all.length - 1;
    else if (e.key === "Tab") setOpen(false);
    if (next !== null) {
      e.preventDefault();
      all[next]?.focus();
    }
  };

  const head = menuHead(profile);
  const item = (label: string, icon: ReactNode, act: () => void) => (
    <button
      type="button"
      role="menuitem"
      tabIndex={-1}
      className="menu-item"
      onClick={() => {
        setOpen(false);
        // The item goes with the menu: the button keeps the focus, unless the
        // item opens a screen, which then takes it.
        button.current?.focus();
        act();
      }}
    >
      {icon}
      <span className="menu-item-label">{label}</span>
    </button>
  );

  const classes = ["account-button", open ? "open" : "", quiet ? "quiet" : ""].filter(Boolean).join(" ");
  return (
    <div className="account" ref={root}>
      <button
        ref={button}
        type="button"
        className={classes}
        title="Account"
        aria-label="Account menu"
        aria-haspopup="menu"
        aria-expanded={open}
        onKeyDown={onButtonKey}
        onBlur={() => setQuiet(false)}
        onClick={(e) => {
          // A click from Enter or Space has no pointer position: open onto the first item.
          if (open) setOpen(false);
          else show(e.detail === 0 ? "first" : null);
        }}
      >
        <span className="avatar">{avatarLetter(profile)}</span>
        <ChevronDownIcon size={11} className="account-chevron" />
      </button>
      {open && (
        <div className="menu" role="menu" aria-label="Account" ref={menu} onKeyDown={onMenuKey}>
          <div className="menu-head">
            <div className="menu-name" dir="auto">
              {head.title}
            </div>
            <div className="menu-email" dir="auto">
              {head.subtitle}
            </div>
          </div>
          {item("Permissions", <MonitorIcon className="menu-icon" />, onPermissions)}
          {item("Settings", <GearIcon className="menu-icon" />, onSettings)}
          {item("Sign out", <SignOutIcon className="menu-icon" />, onSignOut)}
        </div>
      )}
    </div>
  );
}
