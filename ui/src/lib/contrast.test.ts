import { describe, expect, it } from "vitest";
import { contrastRatio, legible, MIN_CONTRAST, parseColour } from "./contrast";
import { PALETTES, THEMES, themeVariables } from "./theme";
import type { ThemeKey } from "./theme";

describe("contrastRatio", () => {
  it.each<[string, string, string | undefined, number]>([
    ["#000", "#fff", undefined, 21],
    ["#ffffff", "#000000", undefined, 21], // the order does not matter
    ["#777777", "#ffffff", undefined, 4.48],
    ["#0a06f7", "#18181d", undefined, 2.01], // the primary blue on the dark surface
    ["#0a06f7", "#ffffff", undefined, 8.82],
    ["#abc", "#aabbcc", undefined, 1],
    ["#00000080", "#ffffff", undefined, 4.0], // half-black text is painted over its background first
    ["#ff6f5e", "rgba(255,70,50,0.13)", "#18181d", 5.64], // a translucent background over the surface
    ["rgb(154, 162, 255)", "rgb(24, 24, 29)", undefined, 7.57], // as computed styles give them
  ])("%s on %s (over %s): %d", (fg, bg, base, ratio) => {
    expect(contrastRatio(fg, bg, base)).toBeCloseTo(ratio, 2);
  });

  it.each(["blue", "#12345", "#ggg", "rgb(1,2)", "hsl(0, 0%, 0%)", ""])("refuses %j", (text) => {
    expect(() => parseColour(text)).toThrow(/not a colour/);
  });

  it("keeps a colour where it is legible, else takes the fallback", () => {
    expect(legible("#0a06f7", "#9aa2ff", "#ffffff")).toBe("#0a06f7");
    expect(legible("#0a06f7", "#9aa2ff", "#18181d")).toBe("#9aa2ff");
    // 3:1 exactly is enough: #949494 on white is 3.03.
    expect(legible("#949494", "#000", "#fff")).toBe("#949494");
  });
});

describe("interactive text and focus borders in every theme", () => {
  // What each control draws, as the style sheet's custom properties: foreground, background.
  const PAIRS: [string, string, string][] = [
    ["Retry on a failed row", "--action-text", "--surface"],
    ["Retry under the pointer", "--action-text-hover", "--surface"],
    ["the focused name field's border, inside", "--field-focus-border", "--field-focus-bg"],
    ["the focused name field's border, outside", "--field-focus-border", "--surface"],
    ["the keyboard focus ring on the card", "--accent-text", "--surface"],
    ["the keyboard focus ring on rows and the chooser", "--accent-text", "--sub"],
    ["the keyboard focus ring in the menu", "--accent-text", "--menu-bg"],
    ["Allow", "--accent-text", "--sub"],
    ["Settings on a permission row", "--row-action-text", "--sub"],
    ["Back", "--muted", "--surface"],
    ["Back under the pointer", "--ink", "--sub"],
    ["a theme choice", "--muted", "--sub"],
    ["a theme choice under the pointer", "--muted", "--line"],
    ["the legal links", "--muted", "--surface"],
    ["the error banner", "--red-text", "--surface"],
    ["Stop", "--red-text", "--red-soft"],
    ["a menu item", "--ink", "--menu-bg"],
    ["a menu item under the pointer", "--ink", "--sub"],
  ];
  const cases = THEMES.flatMap(({ key }) => PAIRS.map(([what, fg, bg]) => [key, what, fg, bg] as const));

  it.each(cases)("%s: %s", (key, _, fg, bg) => {
    const v = themeVariables(key);
    expect(contrastRatio(v[fg], v[bg], v["--surface"])).toBeGreaterThanOrEqual(MIN_CONTRAST);
  });

  // The mends: the palette's own colour wherever it is legible.
  it.each<[ThemeKey, Record<string, string>]>([
    ["cream", { "--action-text": "#0a06f7", "--action-text-hover": "#0006b7", "--field-focus-border": "#0a06f7", "--row-action-text": PALETTES.cream.muted }],
    ["white", { "--action-text": "#0a06f7", "--action-text-hover": "#0006b7", "--field-focus-border": "#0a06f7", "--row-action-text": PALETTES.white.muted }],
    ["dark", { "--action-text": "#9aa2ff", "--action-text-hover": "#f3f2ee", "--field-focus-border": "#9aa2ff", "--row-action-text": PALETTES.dark.faint }],
  ])("%s keeps its palette where it can", (key, mended) => {
    const v = themeVariables(key);
    expect(Object.fromEntries(Object.keys(mended).map((k) => [k, v[k]]))).toEqual(mended);
  });
});
