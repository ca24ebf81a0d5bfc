import { defineConfig } from "vitest/config";

// One Chromium per file and the files one after another: the machine is shared.
export default defineConfig({
  test: {
    include: ["tests/screens/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    pool: "forks",
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
