// The three colour themes, how the page picks one at load, and the CSS
// custom properties the style sheet reads them through.

import { legible } from "./contrast";

export type ThemeKey = "cream" | "white" | "dark";

export const THEMES: readonly { key: ThemeKey; label: string }[] = [
  { key: "cream", label: "Cream" },
  { key: "white", label: "Crisp White" },
  { key: "dark", label: "Charcoal Dark" },
];

export const DEFAULT_THEME: ThemeKey = "white";
export const THEME_STORAGE_KEY = "qv.theme";

export interface Palette {
  surface: string;
  sub: string;
  menuBg: string;
  line: string;
  border: string;
  ink: string;
  muted: string;
  faint: string;
  blue: string;
  blueDark: string;
  blueSoft: string;
  accentText: string;
  shadow: string;
  rec: {
    red: string;
    redText: string;
    redSoft: string;
    redBorder: string;
    green: string;
    greenSoft: string;
  };
  isDark: boolean;
}

export const PALETTES: Record<ThemeKey, Palette> = {
  cream: {
    surface: "#fffff0",
    sub: "#fcfbed",
    menuBg: "#ffffff",
    line: "#ede9dc",
    border: "#d7d3c6",
    ink: "#1a1a1a",
    muted: "#606060",
    faint: "#a19d92",
    blue: "#0a06f7",
    blueDark: "#0006b7",
    blueSoft: "#dfe6fd",
    accentText: "#0a06f7",
    shadow: "0 26px 64px -20px rgba(40,28,0,0.34), 0 6px 18px -10px rgba(40,28,0,0.14)",
    rec: {
      red: "#eb1700",
      redText: "#eb1700",
      redSoft: "#ffe3dd",
      redBorder: "#fdb3bf",
      green: "#016730",
      greenSoft: "#e4fbe7",
    },
    isDark: false,
  },
  white: {
    surface: "#ffffff",
    sub: "#f5f5f7",
    menuBg: "#ffffff",
    line: "#ececef",
    border: "#e1e1e6",
    ink: "#16161b",
    muted: "#56565f",
    faint: "#9696a1",
    blue: "#0a06f7",
    blueDark: "#0006b7",
    blueSoft: "#e8ebff",
    accentText: "#0a06f7",
    shadow: "0 30px 70px -22px rgba(20,20,40,0.45), 0 8px 22px -12px rgba(20,20,40,0.22)",
    rec: {
      red: "#e21500",
      redText: "#d11400",
      redSoft: "#ffe7e2",
      redBorder: "#ffc2b8",
      green: "#0a7a3c",
      greenSoft: "#e6f8ec",
    },
    isDark: false,
  },
  dark: {
    surface: "#18181d",
    sub: "#212128",
    menuBg: "#212128",
    line: "#2d2d36",
    border: "#34343e",
    ink: "#f3f2ee",
    muted: "#a7a7b2",
    faint: "#6d6d78",
    blue: "#0a06f7",
    blueDark: "#1a16ff",
    blueSoft: "#222647",
    accentText: "#9aa2ff",
    shadow: "0 30px 70px -20px rgba(0,0,0,0.7), 0 0 0 1px rgba(255,255,255,0.04)",
    rec: {
      red: "#ff4632",
      redText: "#ff6f5e",
      redSoft: "rgba(255,70,50,0.13)",
      redBorder: "rgba(255,70,50,0.42)",
      green: "#3fcf6e",
      greenSoft: "rgba(63,207,110,0.14)",
    },
    isDark: true,
  },
};

export function isThemeKey(value: unknown): value is ThemeKey {
  return value === "cream" || value === "white" || value === "dark";
}

/**
 * The theme at page load: the native setting when it names a theme, else the
 * local-storage key when it does, else "white". `nativeAnswer` is undefined
 * when `get_theme` failed; `stored` is null when local storage had nothing or
 * could not be read.
 */
export function resolveTheme(nativeAnswer: unknown, stored: string | null): ThemeKey {
  if (isThemeKey(nativeAnswer)) return nativeAnswer;
  if (isThemeKey(stored)) return stored;
  return DEFAULT_THEME;
}

/** The palette and the fixed colours that follow it, as CSS custom properties. */
export function themeVariables(key: ThemeKey): Record<string, string> {
  const p = PALETTES[key];
  const fieldFocusBg = p.isDark ? p.sub : "#fff";
  return {
    "--surface": p.surface,
    "--sub": p.sub,
    "--menu-bg": p.menuBg,
    "--line": p.line,
    "--border": p.border,
    "--ink": p.ink,
    "--muted": p.muted,
    "--faint": p.faint,
    "--blue": p.blue,
    "--blue-dark": p.blueDark,
    "--blue-soft": p.blueSoft,
    "--accent-text": p.accentText,
    "--shadow": p.shadow,
    "--red": p.rec.red,
    "--red-text": p.rec.redText,
    "--red-soft": p.rec.redSoft,
    "--red-border": p.rec.redBorder,
    "--green": p.rec.green,
    "--green-soft": p.rec.greenSoft,
    "--disabled": p.isDark ? "#2c2c52" : "#c9d0f7",
    "--field-focus-bg": fieldFocusBg,
    // Interactive text and focus borders stand out 3:1 from what is behind
    // them: where the palette's own colour does not (the primary blue on the
    // dark surface, the faint grey on light rows), a legible one of the same
    // palette takes its place.
    "--action-text": legible(p.blue, p.accentText, p.surface),
    "--action-text-hover": legible(p.blueDark, p.ink, p.surface),
    "--field-focus-border": legible(p.blue, p.accentText, fieldFocusBg),
    "--row-action-text": legible(p.faint, p.muted, p.sub),
    "--focus-ring": `${p.blue}1a`,
    "--granted-border": p.isDark ? "rgba(63,207,110,0.4)" : `${p.rec.green}55`,
    "--rec-glow": p.isDark ? "rgba(255,70,50,0.10)" : "rgba(235,23,0,0.06)",
  };
}
