import { describe, expect, it } from "vitest";
import { osName } from "./platform";

const WEBKITGTK = "Mozilla/5.0 (X11; Ubuntu; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
const SAFARI = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15";
const EDGE = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36 Edg/124.0";

describe("osName", () => {
  it.each([
    ["MacIntel", SAFARI, "macOS"],
    ["Linux x86_64", WEBKITGTK, "Linux"],
    ["Linux aarch64", "", "Linux"],
    ["FreeBSD amd64", "", "Linux"],
    ["Win32", EDGE, "Windows"],
    // A user agent dressed as Safari for web sites: the platform tells the truth.
    ["Linux x86_64", SAFARI, "Linux"],
    // No platform (a web view that leaves it empty): the user agent says.
    ["", WEBKITGTK, "Linux"],
    ["", SAFARI, "macOS"],
    ["", EDGE, "Windows"],
    // Neither says: the system the product is made for.
    ["", "", "macOS"],
    ["Unknown", "Mozilla/5.0", "macOS"],
  ])("platform %j, agent %j: %s", (platform, agent, os) => {
    expect(osName(platform, agent)).toBe(os);
  });
});
