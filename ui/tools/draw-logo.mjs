// Draws the logo (src/assets/quorvel-logo.png) from its SVG in headless Chromium:
//   node tools/draw-logo.mjs
import { writeFileSync } from "node:fs";
import { chromium } from "playwright-core";

const SIZE = 128;
const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${SIZE}" height="${SIZE}" viewBox="0 0 128 128">
  <rect x="4" y="4" width="120" height="120" rx="30" fill="#262522"/>
  <circle cx="62" cy="62" r="33" fill="none" stroke="#fcfbf8" stroke-width="11"/>
  <path d="M80 80 L98 98" stroke="#fcfbf8" stroke-width="11" stroke-linecap="round"/>
  <path d="M50 54v16M62 46v32M74 54v16" stroke="#e0b872" stroke-width="7" stroke-linecap="round"/>
</svg>`;

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu"],
});
const page = await browser.newPage({ viewport: { width: SIZE, height: SIZE } });
await page.setContent(`<body style="margin:0;background:transparent">${svg}</body>`);
const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: SIZE, height: SIZE } });
writeFileSync(new URL("../src/assets/quorvel-logo.png", import.meta.url), png);
await browser.close();
