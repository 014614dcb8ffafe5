// The hold key the program listens to, named by the page: the real program in its web shell on a
// desktop of its own (Xvfb, openbox, a private PulseAudio), started with QUORVEL_HOLD_KEY naming
// right Super instead of the default right Ctrl, against the fake service, in headless Chromium.
// Home and Settings name right Super in Chinese and English.
import { afterAll, afterEach, beforeAll, beforeEach, expect, test } from "vitest";
import { launchChromium } from "../tools/chromium.mjs";
import { startDesktop } from "./desktop.mjs";
import { callProgram, pageProblems, startProgram } from "./program.mjs";

const SETTLED_MS = 60_000;

let browser;
let desktop;
let program;
let page;
let problems;

beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

beforeEach(async () => {
  desktop = await startDesktop();
  program = await startProgram({
    signedIn: true,
    onboarded: true,
    env: { ...desktop.env, QUORVEL_HOLD_KEY: "Super_R" },
  });
  page = await browser.newPage({ viewport: { width: 1080, height: 720 } });
  problems = pageProblems(page);
});
afterEach(async () => {
  await page?.close();
  expect(await program.stop()).toBe(0);
  await desktop.stop();
  expect(problems).toEqual([]);
});

// biome-ignore lint/performance/useDomNodeTextContent: the visible text is asked, not the hidden screens'.
const visibleText = () => page.evaluate(() => document.body.innerText);

test.each([
  ["zh-CN", "也可按住 右 Super 说话，松开完成。", "设置", "右 Super 仍可按住说话。", "右 Ctrl"],
  ["en-US", "You can also hold Right Super to speak", "Settings", "Hold Right Super to talk.", "Right Ctrl"],
])("Home and Settings in %s name the key QUORVEL_HOLD_KEY chose", async (language, home, settings, shortcut, key) => {
  await page.goto(program.address);
  expect((await callProgram(page, program.token, "get_hold_key")).ok).toBe("Super_R");
  const read = await callProgram(page, program.token, "get_dictation_settings");
  const saved = await callProgram(page, program.token, "update_settings", {
    settings: { ...read.ok, uiLanguage: language },
  });
  expect(saved.ok?.uiLanguage).toBe(language);

  await page.goto(program.address);
  await page.locator(".home-page").waitFor({ timeout: SETTLED_MS });
  await page.getByText(home).waitFor({ timeout: SETTLED_MS });
  expect(await visibleText()).not.toContain(key);

  await page.getByRole("navigation").getByText(settings, { exact: true }).click();
  await page.getByText(shortcut).waitFor({ timeout: SETTLED_MS });
  expect(await visibleText()).not.toContain(key);
});
