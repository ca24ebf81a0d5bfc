// Contrast between two colours as WCAG 2 measures it, for the colours the
// themes give to interactive text and focus borders.

export interface Rgba {
  r: number;
  g: number;
  b: number;
  /** 0 to 1. */
  a: number;
}

/** A CSS colour in the forms the themes use: #rgb, #rrggbb, #rrggbbaa, rgb(), rgba(). */
export function parseColour(text: string): Rgba {
  const t = text.trim().toLowerCase();
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/.exec(t);
  if (hex) {
    const h = hex[1].length === 3 ? [...hex[1]].map((c) => c + c).join("") : hex[1];
    const byte = (i: number) => parseInt(h.slice(i, i + 2), 16);
    return { r: byte(0), g: byte(2), b: byte(4), a: h.length === 8 ? byte(6) / 255 : 1 };
  }
  const fn = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(t);
  if (fn) return { r: +fn[1], g: +fn[2], b: +fn[3], a: fn[4] === undefined ? 1 : +fn[4] };
  throw new Error(`not a colour: ${text}`);
}

/** `top` painted over the opaque `below`. */
export function over(top: Rgba, below: Rgba): Rgba {
  const mix = (t: number, b: number) => t * top.a + b * (1 - top.a);
  return { r: mix(top.r, below.r), g: mix(top.g, below.g), b: mix(top.b, below.b), a: 1 };
}

function luminance({ r, g, b }: Rgba): number {
  const channel = (c: number) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

/**
 * The contrast ratio (1 to 21) of `foreground` on `background`; translucent
 * colours are painted over `base` first (the background) or the background.
 */
export function contrastRatio(foreground: string, background: string, base = "#ffffff"): number {
  const bg = over(parseColour(background), parseColour(base));
  const fg = over(parseColour(foreground), bg);
  const [hi, lo] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

/** What interactive text and focus borders need against what is behind them. */
export const MIN_CONTRAST = 3;

/**
 * `preferred` where it stands out `MIN_CONTRAST` from `background`, else
 * `fallback`: a palette's colour is kept wherever it is legible.
 */
export function legible(preferred: string, fallback: string, background: string, base?: string): string {
  return contrastRatio(preferred, background, base) >= MIN_CONTRAST ? preferred : fallback;
}
