// A dictation's recording played from the History screen: the real program in its web shell on a
// desktop of its own (Xvfb, openbox, a private PulseAudio whose virtual microphone hears what the
// test plays), against the fake service, in headless Chromium. The dictation starts from the Home
// screen's card and ends with its Finish button while espeak-ng's speech plays into the microphone,
// so the history record and its recording are the program's own; the page then plays the recording
// through the asset scope and seeks it with the position slider, which Chromium does with range
// requests.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, expect, test } from "vitest";
import { launchChromium, overflowProblems } from "../tools/chromium.mjs";
import { startDesktop } from "./desktop.mjs";
import { artifactPath, callProgram, pageProblems, startProgram } from "./program.mjs";

const SETTLED_MS = 60_000;
// The stand-in recognises the speech and the history store writes the recording, on a busy machine.
const RECORDED_MS = 90_000;

let browser;
let desktop;
let program;
let page;
let problems;
let scratch;

beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

beforeEach(async () => {
  scratch = mkdtempSync(join(tmpdir(), "quorvel-playback-"));
  desktop = await startDesktop();
  program = await startProgram({ signedIn: true, onboarded: true, env: desktop.env });
  page = await browser.newPage({ viewport: { width: 1080, height: 720 } });
  problems = pageProblems(page);
});
afterEach(async () => {
  await page?.close();
  expect(await program.stop()).toBe(0);
  await desktop.stop();
  rmSync(scratch, { recursive: true, force: true });
  expect(problems).toEqual([]);
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `read` until it answers something; fails after `ms`.
async function eventually(what, read, ms = SETTLED_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await read();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} within ${ms} ms`);
    await sleep(100);
  }
}

function speak(text, wav) {
  return new Promise((resolve, reject) => {
    const child = spawn("espeak-ng", ["-v", "en-us", "-w", wav, text], { stdio: "ignore" });
    child.once("error", reject);
    child.once("exit", (status) => (status === 0 ? resolve() : reject(new Error(`espeak-ng ended ${status}`))));
  });
}

const snapshot = async () => (await callProgram(page, program.token, "get_mac_snapshot")).ok;

// One dictation as a user makes it on the Home screen: started, the speech into the microphone,
// finished.
async function dictate(wav) {
  await page.getByRole("button", { name: /开始录音/ }).click();
  await eventually("the card starts a recording", async () => (await snapshot()).stage === "recording");
  await desktop.play(wav);
  await sleep(500);
  await page.getByRole("button", { name: "完成", exact: true }).click();
}

const audioState = () =>
  page.evaluate(() => {
    const audio = document.querySelector("audio.history-audio");
    return { time: audio.currentTime, paused: audio.paused, duration: audio.duration };
  });

test("a dictation's recording plays from History through the asset scope and seeks with the slider", async () => {
  const wav = join(scratch, "speech.wav");
  await speak("one two three four five six seven eight", wav);
  await page.goto(program.address);
  await page.locator(".main-sidebar").waitFor({ timeout: SETTLED_MS });
  await dictate(wav);
  const record = await eventually(
    "the dictation's record with its recording",
    async () => {
      const [newest] = (await callProgram(page, program.token, "list_history")).ok;
      const done = newest?.status === "completed" && newest.audioPath && newest.recording?.assetState === "ready";
      return done ? newest : null;
    },
    RECORDED_MS,
  );
  expect(record.finalText).toMatch(/^Stand-in service: \d+\.\d s of speech\.$/);

  const assets = [];
  page.on("response", (response) => {
    if (new URL(response.url()).pathname.startsWith("/asset/")) assets.push(response.status());
  });
  await page.locator(".main-sidebar").getByRole("button", { name: "历史" }).click();
  const item = page.locator(`[data-history-id="${record.id}"]`);
  await item.getByText(record.finalText).first().waitFor({ timeout: SETTLED_MS });
  await item.getByRole("button", { name: "播放录音" }).first().click();
  await eventually("the recording plays", async () => {
    const state = await audioState();
    return !state.paused && state.time > 0.2;
  });
  await item.getByRole("button", { name: "暂停录音" }).first().click();
  const { duration } = await audioState();
  expect(duration).toBeGreaterThan(2);

  // Opened, the record shows the slider of the loaded recording; a seek moves the player there.
  await item.locator(".history-preview").click();
  const slider = item.getByRole("slider", { name: "播放位置" });
  await slider.waitFor({ timeout: SETTLED_MS });
  const target = Math.floor(duration * 5) / 10;
  await slider.fill(String(target));
  await eventually("the player seeks to the slider's position", async () => {
    const state = await audioState();
    return Math.abs(state.time - target) < 0.05;
  });
  await item
    .locator(".history-recording")
    .getByText(/^0:0\d \/ 0:0\d$/)
    .waitFor({ timeout: SETTLED_MS });
  expect(await overflowProblems(page)).toEqual([]);
  await page.screenshot({ path: artifactPath("history-playback-zh.png") });

  // Played on from there.
  await item.getByRole("button", { name: "继续播放" }).first().click();
  await eventually("the recording plays on from the seek", async () => {
    const state = await audioState();
    return !state.paused && state.time > target + 0.2;
  });
  expect(assets.length).toBeGreaterThan(0);
  expect(assets.every((status) => status === 200 || status === 206)).toBe(true);
  expect(assets).toContain(206);
});
