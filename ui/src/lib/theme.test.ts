import { describe, expect, it } from "vitest";
import { PALETTES, THEMES, resolveTheme, themeVariables } from "./theme";

describe("theme at page load", () => {
  it.each<[unknown, string | null, string]>([
    [null, null, "white"], // first start
    [null, "cream", "cream"],
    ["dark", "cream", "dark"], // the native setting wins
    [undefined, "dark", "dark"], // get_theme failed
    ["Dark", "cream", "cream"], // an unknown native value falls back
    [" dark", null, "white"],
    ["", "nope", "white"],
    [42, "white", "white"],
    [null, "CREAM", "white"],
  ])("native %j, stored %j: %s", (native, stored, theme) => {
    expect(resolveTheme(native, stored)).toBe(theme);
  });

  it("the chooser lists cream, white, dark with their labels", () => {
    expect(THEMES).toEqual([
      { key: "cream", label: "Cream" },
      { key: "white", label: "Crisp White" },
      { key: "dark", label: "Charcoal Dark" },
    ]);
  });
});

describe("theme variables", () => {
  it.each([
    ["cream", "#c9d0f7", "#fff", "#01673055", "rgba(235,23,0,0.06)"],
    ["white", "#c9d0f7", "#fff", "#0a7a3c55", "rgba(235,23,0,0.06)"],
    ["dark", "#2c2c52", "#212128", "rgba(63,207,110,0.4)", "rgba(255,70,50,0.10)"],
  ] as const)("%s: fixed colours follow isDark", (key, disabled, focusBg, granted, glow) => {
    const v = themeVariables(key);
    expect(v["--disabled"]).toBe(disabled);
    expect(v["--field-focus-bg"]).toBe(focusBg);
    expect(v["--granted-border"]).toBe(granted);
    expect(v["--rec-glow"]).toBe(glow);
    expect(v["--focus-ring"]).toBe("#0a06f71a");
  });

  it("every theme sets the same variables", () => {
    const names = (k: keyof typeof PALETTES) => Object.keys(themeVariables(k)).sort();
    expect(names("cream")).toEqual(names("white"));
    expect(names("dark")).toEqual(names("white"));
    expect(Object.values(themeVariables("dark")).every((v) => v !== "" && v !== undefined)).toBe(true);
  });
});
