// The chosen theme, shared with every element, and how it is kept.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { shell } from "./bridge";
import { DEFAULT_THEME, THEME_STORAGE_KEY, resolveTheme } from "./lib/theme";
import type { ThemeKey } from "./lib/theme";

interface ThemeState {
  theme: ThemeKey;
  /** False until the stored theme is known (or a choice was made): the window's own colour,
   * which the shell sets from the stored theme, shows until then instead of another theme. */
  known: boolean;
  choose: (key: ThemeKey) => void;
}

const ThemeContext = createContext<ThemeState>({ theme: DEFAULT_THEME, known: true, choose: () => {} });

// A shell that never answers still gets a card.
const THEME_WAIT_MS = 1000;

export const useTheme = () => useContext(ThemeContext);

function readStored(): string | null {
  try {
    return window.localStorage.getItem(THEME_STORAGE_KEY);
  } catch {
    return null;
  }
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setTheme] = useState<ThemeKey>(DEFAULT_THEME);
  const [known, setKnown] = useState(false);
  // A choice the user made wins over a stored theme that arrives after it.
  const chosen = useRef(false);

  useEffect(() => {
    const timer = setTimeout(() => setKnown(true), THEME_WAIT_MS);
    shell
      .getTheme()
      .then(
        (answer) => answer,
        () => undefined,
      )
      .then((answer) => {
        if (!chosen.current) setTheme(resolveTheme(answer, readStored()));
        setKnown(true);
      });
    return () => clearTimeout(timer);
  }, []);

  const choose = useCallback((key: ThemeKey) => {
    chosen.current = true;
    setTheme(key);
    setKnown(true);
    try {
      window.localStorage.setItem(THEME_STORAGE_KEY, key);
    } catch {
      // A page without storage still shows the chosen theme.
    }
    shell.setTheme(key).catch(() => {});
  }, []);

  const value = useMemo(() => ({ theme, known, choose }), [theme, known, choose]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}
