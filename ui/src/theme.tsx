// The chosen theme, shared with every element, and how it is kept.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { initialTheme, shell } from "./bridge";
import { DEFAULT_THEME, THEME_STORAGE_KEY, isThemeKey, resolveTheme } from "./lib/theme";
import type { ThemeKey } from "./lib/theme";

interface ThemeState {
  theme: ThemeKey;
  choose: (key: ThemeKey) => void;
}

const ThemeContext = createContext<ThemeState>({ theme: DEFAULT_THEME, choose: () => {} });

export const useTheme = () => useContext(ThemeContext);

function readStored(): string | null {
  try {
    return window.localStorage.getItem(THEME_STORAGE_KEY);
  } catch {
    return null;
  }
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  // The shell's stored theme from the first frame when it gave one (no flash
  // of the default in a dark theme); get_theme's answer then confirms it.
  const [theme, setTheme] = useState<ThemeKey>(() => {
    const given = initialTheme();
    return isThemeKey(given) ? given : DEFAULT_THEME;
  });
  // A choice the user made wins over a stored theme that arrives after it.
  const chosen = useRef(false);

  useEffect(() => {
    shell
      .getTheme()
      .then(
        (answer) => answer,
        () => undefined,
      )
      .then((answer) => {
        if (!chosen.current) setTheme(resolveTheme(answer, readStored()));
      });
  }, []);

  const choose = useCallback((key: ThemeKey) => {
    chosen.current = true;
    setTheme(key);
    try {
      window.localStorage.setItem(THEME_STORAGE_KEY, key);
    } catch {
      // A page without storage still shows the chosen theme.
    }
    shell.setTheme(key).catch(() => {});
  }, []);

  const value = useMemo(() => ({ theme, choose }), [theme, choose]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}
