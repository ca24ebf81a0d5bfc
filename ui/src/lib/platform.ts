// Which operating system the page runs on, for texts that name it.

export type OsName = "macOS" | "Linux" | "Windows";

type Rules = [RegExp, OsName][];

// navigator.platform: "MacIntel", "Win32", "Linux x86_64", "FreeBSD amd64".
const BY_PLATFORM: Rules = [
  [/^mac/i, "macOS"],
  [/^win/i, "Windows"],
  [/linux|bsd|x11/i, "Linux"],
];

// The user agent's system part: "(Macintosh; Intel Mac OS X 10_15_7)", "(X11; Linux x86_64)".
const BY_USER_AGENT: Rules = [
  [/macintosh|mac os x/i, "macOS"],
  [/windows/i, "Windows"],
  [/linux|bsd|x11/i, "Linux"],
];

const first = (rules: Rules, text: string) => rules.find(([pattern]) => pattern.test(text))?.[1];

/**
 * The system named by the web view's `navigator.platform`, else by its user
 * agent; macOS when neither says. The platform comes first: an engine may
 * dress its user agent as another system's for the sake of web sites.
 */
export function osName(platform: string, userAgent: string): OsName {
  return first(BY_PLATFORM, platform) ?? first(BY_USER_AGENT, userAgent) ?? "macOS";
}
