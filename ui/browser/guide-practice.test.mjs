// The first-use guide taken to its end on a desktop of its own: the real program in its web shell on
// Xvfb with openbox and a private PulseAudio whose virtual microphone hears what the test plays,
// against the fake service, in headless Chromium. The permission step is passed with the desktop's
// own answers (accessibility switched on from the guide, the program's X11 key listener, the
// microphone), then the practice dictation is made as a user makes it: the hold key held through
// XTest while espeak-ng's speech plays into the microphone, then released. The page follows the run
// from the program's state events to its text, which stays in the guide (no history record) and is
// shown again in English, and finishing the guide opens the program's screens.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { startDesktop } from "./desktop.mjs";
import { pageSession } from "./page_session.mjs";

const SETTLED_MS = 60_000;
// The stand-in recognises the speech, on a busy machine.
const RECOGNISED_MS = 90_000;
const HOLD_KEY = "Control_R";

let desktop;
let scratch;
// Each test's program runs on a desktop of its own; the user has just signed in for the first time.
const session = pageSession({
  async program() {
    scratch = mkdtempSync(join(tmpdir(), "quorvel-guide-practice-"));
    desktop = await startDesktop();
    return { signedIn: true, env: desktop.env };
  },
  async stopped() {
    await desktop.stop();
    rmSync(scratch, { recursive: true, force: true });
  },
});

function speak(text, wav) {
  return new Promise((resolve, reject) => {
    const child = spawn("espeak-ng", ["-v", "en-us", "-w", wav, text], { stdio: "ignore" });
    child.once("error", reject);
    child.once("exit", (status) => (status === 0 ? resolve() : reject(new Error(`espeak-ng ended ${status}`))));
  });
}

const guide = () => session.page.locator(".onboarding-page");
const phase = () => guide().getAttribute("data-phase");
const summary = () => session.page.locator(".permission-summary [role=status]");
const snapshot = async () => (await session.call("get_mac_snapshot")).ok;

// Every guide phase the page shows, in order and without repeats, as the DOM changed.
function watchPhases() {
  return session.page.evaluate(() => {
    const seen = [];
    window.guidePhases = seen;
    const note = () => {
      const shown = document.querySelector(".onboarding-page")?.getAttribute("data-phase");
      if (shown && seen.at(-1) !== shown) seen.push(shown);
    };
    new MutationObserver(note).observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ["data-phase"],
    });
    note();
  });
}
const phasesSeen = () => session.page.evaluate(() => window.guidePhases);

test("the guide passes its permissions on the desktop and shows the practice dictation from the program's events", async () => {
  const { page } = session;
  const wav = join(scratch, "speech.wav");
  await speak("one two three four five six seven eight", wav);
  await page.goto(session.program.address);
  await guide().waitFor({ timeout: SETTLED_MS });
  // The guide's loading view comes first, without a phase.
  await expect.poll(phase, { timeout: SETTLED_MS }).toBe("permissions");

  // The desktop's answers. Accessibility starts off on this session: switched on from the guide, it
  // lets the program start its key listener; the microphone is the desktop's virtual one.
  const counted = /^\d \/ 3 项已就绪$/;
  const item = (index) => page.locator(".permission-item").nth(index);
  await expect.poll(() => summary().textContent(), { timeout: SETTLED_MS }).toMatch(counted);
  expect(await item(1).getAttribute("class")).toBe("permission-item");
  await item(1).getByRole("button", { name: "前往授权" }).click();
  await expect.poll(() => item(1).getAttribute("class"), { timeout: SETTLED_MS }).toBe("permission-item granted");
  await expect.poll(() => summary().textContent(), { timeout: SETTLED_MS }).toMatch(counted);
  if ((await item(2).getAttribute("class")) !== "permission-item granted") {
    await item(2).getByRole("button", { name: "前往授权" }).click();
  }
  await expect.poll(() => summary().textContent(), { timeout: SETTLED_MS }).toBe("3 / 3 项已就绪");
  const granted = await snapshot();
  expect(granted).toMatchObject({ accessibility: true, inputMonitoringEffective: true, microphone: "granted" });
  await session.keepAtWidths("guide-practice-permissions-ready-zh");

  await page.getByRole("button", { name: "继续" }).click();
  await expect.poll(phase, { timeout: SETTLED_MS }).toBe("ready");
  await expect
    .poll(() => page.locator(".onboarding-footer").textContent(), { timeout: SETTLED_MS })
    .toContain("等待快捷键");
  const entered = await snapshot();
  expect(entered.onboardingInput).toMatchObject({ mode: "fn" });
  await session.keepAtWidths("guide-practice-ready-zh");
  await watchPhases();

  // Held: the run arms, then records while the speech plays into the microphone.
  await desktop.keys("keydown", HOLD_KEY);
  await expect.poll(phase, { timeout: SETTLED_MS }).toBe("recording");
  expect(await page.locator(".test-panel .live-title").textContent()).toBe("正在聆听");
  expect(await page.locator(".test-panel .end-hint").textContent()).toBe("松开 右 Ctrl 结束录音");
  await desktop.play(wav);
  await session.keepAtWidths("guide-practice-recording-zh");
  await desktop.keys("keyup", HOLD_KEY);

  // Released: recognised, and the text shown in the guide.
  await expect.poll(phase, { timeout: RECOGNISED_MS }).toBe("result");
  const done = await snapshot();
  expect(done.stage).toBe("completed");
  expect(done.onboardingTestSession).toBe(done.taskVersion);
  expect(done.finalText).toMatch(/^Stand-in service: \d+\.\d s of speech\.$/);
  expect(await page.locator(".result-text").textContent()).toBe(done.finalText);
  expect(await page.locator(".onboarding-copy h1").textContent()).toBe("第一次语音输入成功");
  // Each step of the run reached the page, in order. The program broadcasts the latest state only, so
  // on a busy machine the short recognition step may be overtaken by its result before it is sent.
  const phases = await phasesSeen();
  const at = (name) => phases.indexOf(name);
  expect(at("arming"), phases.join(" ")).toBeGreaterThanOrEqual(0);
  expect(at("arming"), phases.join(" ")).toBeLessThan(at("recording"));
  expect(at("recording"), phases.join(" ")).toBeLessThan(at("result"));
  if (at("processing") >= 0) {
    expect(at("recording"), phases.join(" ")).toBeLessThan(at("processing"));
    expect(at("processing"), phases.join(" ")).toBeLessThan(at("result"));
  }
  // A practice run leaves no record.
  expect((await session.call("list_history")).ok).toEqual([]);
  await session.keepAtWidths("guide-practice-result-zh");

  // The same result in English, switched by the program's settings event.
  const read = await session.call("get_dictation_settings");
  expect((await session.call("update_settings", { settings: { ...read.ok, uiLanguage: "en-US" } })).ok).toMatchObject({
    uiLanguage: "en-US",
  });
  await page.waitForFunction(() => document.documentElement.lang === "en-US", null, { timeout: SETTLED_MS });
  expect(await page.locator(".onboarding-copy h1").textContent()).toBe("Your first dictation, done");
  expect(await page.locator(".result-text").textContent()).toBe(done.finalText);
  await session.keepAtWidths("guide-practice-result-en");

  // Finished: onboarding is recorded, the guide lets go of its input and the program's screens open.
  await page.getByRole("button", { name: "Finish and get started" }).click();
  await page.locator(".main-sidebar").waitFor({ timeout: SETTLED_MS });
  expect((await session.call("get_onboarding_state")).ok).toEqual({ state: "completed" });
  await expect.poll(async () => (await snapshot()).onboardingInput ?? null, { timeout: SETTLED_MS }).toBeNull();
});
