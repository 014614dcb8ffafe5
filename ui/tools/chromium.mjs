// What the page's tools and browser tests share about the browser: Debian's Chromium, headless, and
// the DOM check every screen passes (nothing overflows or clips its text, nothing scrolls sideways).
import { readFileSync } from "node:fs";
import { chromium } from "playwright-core";

export function launchChromium() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

// The elements of the shown page whose content is wider than they are (clipped or overflowing), and
// whether the document scrolls sideways; empty when the screen is clean (overflow-check.js).
const overflowCheck = readFileSync(new URL("./overflow-check.js", import.meta.url), "utf8")
  .trim()
  .replace(/;$/, "");

export function overflowProblems(page) {
  return page.evaluate(`(${overflowCheck})()`);
}
