// Builds the page into exactly four files with fixed names, which the program embeds; vitest reads
// the same file for the unit tests.
import { defineConfig, type Plugin } from "vitest/config";

// The paths the program serves; index.html refers to the script and the style sheet by them.
export const PAGE_ASSETS = {
  script: "assets/index-BjtZ7yZT.js",
  style: "assets/index-K3Wf_1n5.css",
  logo: "assets/quorvel-logo-C1VGX0Dn.png",
} as const;

const EXPECTED_FILES = ["index.html", PAGE_ASSETS.script, PAGE_ASSETS.style, PAGE_ASSETS.logo].sort();

// Fails the build when it would emit anything but the four files, or an index.html with an inline
// script (the page's policy allows none).
function exactlyTheFourAssets(): Plugin {
  return {
    name: "quorvel-four-assets",
    apply: "build",
    enforce: "post",
    generateBundle: {
      order: "post",
      handler(_options, bundle) {
        const emitted = Object.keys(bundle).sort();
        if (JSON.stringify(emitted) !== JSON.stringify(EXPECTED_FILES)) {
          this.error(`the page must build into ${EXPECTED_FILES.join(", ")}; it built ${emitted.join(", ")}`);
        }
        const html = bundle["index.html"];
        const text = html?.type === "asset" ? String(html.source) : "";
        if (/<script(?![^>]*\ssrc=)[^>]*>/i.test(text)) this.error("index.html must not carry an inline script");
      },
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [exactlyTheFourAssets()],
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    target: "es2022",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        entryFileNames: PAGE_ASSETS.script,
        chunkFileNames: PAGE_ASSETS.script,
        assetFileNames: (asset) => {
          const name = asset.names[0] ?? "";
          if (name.endsWith(".css")) return PAGE_ASSETS.style;
          if (name.endsWith(".png")) return PAGE_ASSETS.logo;
          return "assets/[name][extname]";
        },
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
