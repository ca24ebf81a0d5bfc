import { defineConfig } from "vite";

// The build writes to QV_UI_DIST when it is set (CMake points it into its build
// tree, so two builds of one checkout never share an output), else to dist/.
const outDir = process.env.QV_UI_DIST || "dist";

// The page is served from the shell's own scheme at "/", under a policy that
// allows only same-origin files: one script, one style sheet, the font files.
export default defineConfig({
  base: "/",
  build: {
    outDir,
    emptyOutDir: true,
    // WebKitGTK 2.4x is the engine that shows the page.
    target: ["es2020", "safari15"],
    cssTarget: ["safari15"],
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
});
