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
import { expect, test } from "vitest";
import { startDesktop } from "./desktop.mjs";
import { pageSession } from "./page_session.mjs";

const SETTLED_MS = 60_000;
// The stand-in recognises the speech and the history store writes the recording, on a busy machine.
const RECORDED_MS = 90_000;

let desktop;
let scratch;
// Each test's program runs on a desktop of its own.
const session = pageSession({
  async program() {
    scratch = mkdtempSync(join(tmpdir(), "quorvel-playback-"));
    desktop = await startDesktop();
    return { signedIn: true, onboarded: true, env: desktop.env };
  },
  async stopped() {
    await desktop.stop();
    rmSync(scratch, { recursive: true, force: true });
  },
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

const snapshot = async () => (await session.call("get_mac_snapshot")).ok;

// One dictation as a user makes it on the Home screen: started, the speech into the microphone,
// finished.
async function dictate(wav) {
  await session.page.getByRole("button", { name: /开始录音/ }).click();
  await eventually("the card starts a recording", async () => (await snapshot()).stage === "recording");
  await desktop.play(wav);
  await sleep(500);
  await session.page.getByRole("button", { name: "完成", exact: true }).click();
}

const audioState = () =>
  session.page.evaluate(() => {
    const audio = document.querySelector("audio.history-audio");
    return { time: audio.currentTime, paused: audio.paused, duration: audio.duration };
  });

test("a dictation's recording plays from History through the asset scope and seeks with the slider", async () => {
  const wav = join(scratch, "speech.wav");
  await speak("one two three four five six seven eight", wav);
  await session.openScreens();
  await dictate(wav);
  const record = await eventually(
    "the dictation's record with its recording",
    async () => {
      const [newest] = (await session.call("list_history")).ok;
      const done = newest?.status === "completed" && newest.audioPath && newest.recording?.assetState === "ready";
      return done ? newest : null;
    },
    RECORDED_MS,
  );
  expect(record.finalText).toMatch(/^Stand-in service: \d+\.\d s of speech\.$/);

  const assets = [];
  session.page.on("response", (response) => {
    if (new URL(response.url()).pathname.startsWith("/asset/")) assets.push(response.status());
  });
  await session.page.locator(".main-sidebar").getByRole("button", { name: "历史" }).click();
  const item = session.page.locator(`[data-history-id="${record.id}"]`);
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
  await session.keep("history-playback-zh");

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
