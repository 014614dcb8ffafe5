// The page's weight and its load to the first screen, measured on the built page (dist/):
//   - gzip size of the script and the style sheet (goal: at most 150 KB together);
//   - from navigation start to the sign-in gate's first button in Chromium, against the scripted
//     stand-in shell that answers at once (goal: at most 300 ms), median of 10 fresh pages, beside a
//     bare one-button page loaded the same way in the same run (the machine's own floor).
//   node bench/page-load.mjs      (after `npx vite build`, or with QUORVEL_UI_DIST=build/ci/ui/dist)
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { launchChromium } from "../tools/chromium.mjs";
import { accountView, DIST, installShell, serveDist, startAnswers } from "../tools/stand-in.mjs";

const RUNS = Number(process.env.QUORVEL_BENCH_RUNS ?? 10); // ctest runs it briefly
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const html = readFileSync(join(DIST, "index.html"), "utf8");
const linked = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.(?:js|css))"/g)].map((match) => match[1]);
let gzipBytes = 0;
for (const asset of linked) {
  const bytes = readFileSync(join(DIST, asset));
  const gz = gzipSync(bytes, { level: 9 }).length;
  gzipBytes += gz;
  console.log(`${asset}: ${bytes.length} bytes, ${gz} gzip`);
}
console.log(`script and style: ${(gzipBytes / 1024).toFixed(1)} KB gzip (goal ≤ 150 KB)`);

const BARE = '<!doctype html><html lang="zh-CN"><body><button class="bare">x</button></body></html>';
const { origin, close } = await serveDist({ "bare.html": BARE });
const browser = await launchChromium();

// Milliseconds from navigation start until `selector` exists in a fresh page.
async function loadTime(url, selector) {
  const context = await browser.newContext({ viewport: { width: 1080, height: 720 } });
  const page = await context.newPage();
  await page.addInitScript(installShell, startAnswers(accountView()));
  await page.goto(url, { waitUntil: "commit" });
  const ready = await page.waitForFunction(
    (wanted) => (document.querySelector(wanted) ? performance.now() : 0),
    selector,
    { polling: "raf" },
  );
  const time = await ready.jsonValue();
  await context.close();
  return time;
}

await loadTime(origin, ".login-prerequisite-actions .button.primary"); // warm-up
const page = [];
const bare = [];
for (let run = 0; run < RUNS; run++) {
  page.push(await loadTime(origin, ".login-prerequisite-actions .button.primary"));
  bare.push(await loadTime(`${origin}bare.html`, "button.bare"));
}
await browser.close();
close();
const show = (times) => times.map((t) => t.toFixed(0)).join(", ");
console.log(
  `first screen interactive: median ${median(page).toFixed(1)} ms of ${RUNS} (goal ≤ 300 ms); runs ${show(page)}`,
);
console.log(`bare page: median ${median(bare).toFixed(1)} ms; runs ${show(bare)}`);
console.log(`ratio to the bare page: ${(median(page) / median(bare)).toFixed(2)}`);
