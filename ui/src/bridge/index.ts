// The page's only road to the native shell: the typed commands, progress
// channels, and the window's two signals outside commands.

export { shell } from "./commands";
export type { UpdateHandle } from "./commands";
export { Channel, errorText } from "./transport";
export { initialTheme, opaqueWindow, showThemeColour } from "./window";
