// The browser tests: the built page as the real program serves it, in headless Chromium. One test of
// a file at a time (a session bus holds one instance of the program); ctest runs each file under a
// bus of its own (label ui).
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
