import { defineConfig } from "vitest/config";

// The Chromium benchmark: one file, run on its own, printing its medians.
export default defineConfig({
  test: {
    include: ["tests/bench/**/*.bench.ts"],
    environment: "node",
    fileParallelism: false,
    pool: "forks",
    testTimeout: 600_000,
    hookTimeout: 60_000,
  },
});
