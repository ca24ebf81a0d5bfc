// Lint for the web interface: TypeScript's recommended rules and React's
// rules of hooks. `npm run test:unit` runs it before the unit tests.

import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "test-results/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    // Node scripts run outside the page.
    files: ["scripts/**/*.mjs"],
    languageOptions: { globals: { console: "readonly", process: "readonly", URL: "readonly" } },
  },
  {
    files: ["**/*.{ts,tsx}"],
    rules: {
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    // The bridge is the page's only road to the shell, side channels included.
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/bridge/**"],
    rules: {
      "no-restricted-properties": [
        "error",
        { object: "window", property: "webkit", message: "Talk to the shell through src/bridge." },
        { object: "window", property: "__qvOpaqueWindow", message: "Use opaqueWindow() of src/bridge." },
        { object: "window", property: "__qvTheme", message: "Use initialTheme() of src/bridge." },
      ],
      "no-restricted-syntax": [
        "error",
        { selector: "Literal[value=/theme-color/]", message: "Use showThemeColour() of src/bridge." },
      ],
    },
  },
);
