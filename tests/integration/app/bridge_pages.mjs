// Drives the page of a running `quorvel --web-shell` in headless Chromium (playwright-core, Debian's
// /usr/bin/chromium) and runs bridge_scenarios.js in it; prints one JSON line with what the pages saw.
//   node bridge_pages.mjs UI_DIR ADDRESS main     the dispatcher's cases, then two pages at once
//   node bridge_pages.mjs UI_DIR ADDRESS bench N BURST
//                                                 N round trips, then "ready" on standard output and
//                                                 the burst of BURST events the harness sends
// UI_DIR is the page's source folder, whose node_modules hold playwright-core.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const [uiDir, address, mode, roundTrips, burst] = process.argv.slice(2);
const { chromium } = createRequire(`${uiDir}/package.json`)("playwright-core");
const token = new URL(address).hash.replace(/^#token=/, "");
const scenarios = readFileSync(new URL("./bridge_scenarios.js", import.meta.url), "utf8")
  .trim()
  .replace(/;$/, "");

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
});
try {
  const context = await browser.newContext();
  const open = async () => {
    const page = await context.newPage();
    page.setDefaultTimeout(120000);
    await page.goto(address);
    return page;
  };
  const run = (page, options) => page.evaluate(`(${scenarios})(${JSON.stringify({ ...options, token })})`);
  const first = await open();
  let out;
  if (mode === "bench") {
    await first.exposeFunction("quorvelBenchReady", () => process.stdout.write("ready\n"));
    out = await run(first, { mode, roundTrips: Number(roundTrips), burst: Number(burst) });
  } else {
    out = await run(first, { mode: "main" });
    // Two pages with calls in flight at once: one page's capture waits while the other is answered
    // and then cancels it; each answer reaches the page that asked.
    const second = await open();
    let listening;
    const heard = new Promise((resolve) => {
      listening = resolve;
    });
    await second.exposeFunction("quorvelListening", () => listening());
    const sessionId = crypto.randomUUID();
    const cancel = run(second, { mode: "cancel", sessionId });
    await heard;
    const capture = await run(first, { mode: "capture", sessionId });
    out.twoPages = { capture, cancel: await cancel };
  }
  process.stdout.write(`${JSON.stringify(out)}\n`);
} finally {
  await browser.close();
}
