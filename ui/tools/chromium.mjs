// What the page's tools and browser tests share about the browser: Debian's Chromium, headless, and
// the DOM check every screen passes (nothing overflows or clips its text, nothing scrolls sideways).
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
// whether the document scrolls sideways; empty when the screen is clean.
export function overflowProblems(page) {
  return page.evaluate(() => {
    const found = [];
    for (const element of document.querySelectorAll("body *")) {
      const style = getComputedStyle(element);
      if (style.display === "none" || element.closest("[hidden]")) continue;
      if (style.clipPath !== "none") continue; // visually hidden labels
      if (element.scrollWidth > element.clientWidth + 1 && style.overflowX !== "auto" && style.overflowX !== "scroll") {
        if (element.clientWidth > 0)
          found.push(`${element.tagName}.${element.className} ${element.scrollWidth}>${element.clientWidth}`);
      }
    }
    if (document.documentElement.scrollWidth > window.innerWidth) found.push("document scrolls sideways");
    return found;
  });
}
