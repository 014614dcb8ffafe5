// The browser tests: the built page as the real program serves it, in headless Chromium. One test
// at a time (the session bus holds one instance of the program); ctest runs them (label ui).
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

export default defineConfig({
  root: fileURLToPath(new URL(".", import.meta.url)),
  test: {
    include: ["*.test.mjs"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 180_000,
    hookTimeout: 120_000,
  },
});
