// Home and AI text as the program serves them in its web shell, against the fake service, in headless
// Chromium, for the stand-in user signed in from the start: both screens in Chinese and English at
// 1080×720 and at the narrow widths, an AI text task processed and left. Every screen passes the
// overflow check and is kept as a screenshot in ui-artifacts/browser.
import { afterAll, afterEach, beforeAll, beforeEach, expect, test } from "vitest";
import { launchChromium, overflowProblems } from "../tools/chromium.mjs";
import { artifactPath, callProgram, pageProblems, startProgram } from "./program.mjs";

const SETTLED_MS = 60_000;
const WIDTHS = [1080, 719, 559];

let browser;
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
  program = await startProgram({ signedIn: true, onboarded: true });
  page = await browser.newPage({ viewport: { width: 1080, height: 720 } });
  problems = pageProblems(page);
  // The web shell has no tray: the test announces a text task on the page's own bridge socket, as
  // the tray's capture item does through the program.
  await page.addInitScript(() => {
    const Native = window.WebSocket;
    const sockets = [];
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        sockets.push(this);
      }
    };
    window.__announce = (event, payload) => {
      const socket = sockets.find((candidate) => candidate.readyState === Native.OPEN && candidate.onmessage);
      if (!socket) throw new Error("the page has no open bridge socket");
      socket.onmessage(new MessageEvent("message", { data: JSON.stringify({ event, payload }) }));
    };
  });
});
afterEach(async () => {
  await page?.close();
  expect(await program.stop()).toBe(0);
  expect(problems).toEqual([]);
});

async function setLanguage(language) {
  const read = await callProgram(page, program.token, "get_dictation_settings");
  const saved = await callProgram(page, program.token, "update_settings", {
    settings: { ...read.ok, uiLanguage: language },
  });
  expect(saved.ok?.uiLanguage).toBe(language);
}

// Opens the page on Home (the guide done before).
async function openHome() {
  await page.goto(program.address);
  const home = page.locator(".home-page");
  await home.waitFor({ timeout: SETTLED_MS });
  // The service's state has arrived: the start card is enabled for the signed-in user.
  await page.locator(".home-card.primary:not([disabled])").waitFor({ timeout: SETTLED_MS });
}

async function keepAtWidths(name) {
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 720 });
    expect(await overflowProblems(page), `${name} at ${width}`).toEqual([]);
    await page.screenshot({ path: artifactPath(`${name}-${width}.png`) });
  }
  await page.setViewportSize({ width: 1080, height: 720 });
}

// biome-ignore lint/performance/useDomNodeTextContent: the visible text is asked, not the hidden screens'.
const visibleText = () => page.evaluate(() => document.body.innerText);

test.each([
  ["zh-CN", "zh", "按一次 左 Alt + Space 开始说话", "也可按住 右 Ctrl 说话，松开完成。"],
  ["en-US", "en", "Press Left Alt + Space once to start speaking", "You can also hold Right Ctrl to speak"],
])("Home in %s names the shortcut and the hold key", async (language, tag, howTo, hold) => {
  await page.goto(program.address);
  await setLanguage(language);
  await openHome();
  const text = await visibleText();
  expect(text).toContain(howTo);
  expect(text).toContain(hold);
  expect(text).not.toContain("Fn");
  if (language === "en-US") expect(text.replace("阔维 Murmelin", "")).not.toMatch(/\p{Script=Han}/u);
  await keepAtWidths(`home-${tag}`);

  // The shortcut card leads to Settings.
  await page.locator(".home-card").nth(1).click();
  await page.locator(".home-page").waitFor({ state: "detached", timeout: SETTLED_MS });
});

test.each([
  ["zh-CN", "zh", { field: "处理指令", process: "处理文字", start: "开始单轮问答或生成", home: "主页" }],
  [
    "en-US",
    "en",
    { field: "Instruction", process: "Process text", start: "Start a question or generation", home: "Home" },
  ],
])(
  "AI text in %s: a task announced and processed, another started and cancelled on leaving",
  async (language, tag, names) => {
    await page.goto(program.address);
    await setLanguage(language);
    await openHome();

    const begun = await callProgram(page, program.token, "begin_text_from_record", { kind: "new", id: "" });
    expect(begun.ok).toMatchObject({ result: null, hasTarget: false });
    await page.evaluate((session) => window.__announce("quorvel://text-context", { session }), begun.ok.session);
    await page.locator(".text-page").waitFor({ timeout: SETTLED_MS });
    const field = page.getByLabel(names.field);
    await field.waitFor({ timeout: SETTLED_MS });
    // A free task: no original text, no presets.
    expect(await page.locator(".text-source, .text-presets").count()).toBe(0);
    await keepAtWidths(`text-${tag}`);

    await field.fill("Write one short sentence about tea.");
    await page.getByRole("button", { name: names.process }).click();
    // The fake service answers: a result to preview, or the words of its code; never a bare code.
    const outcome = page.locator(".text-result").or(page.locator(".text-page .alert")).first();
    await outcome.waitFor({ timeout: SETTLED_MS });
    expect(await visibleText()).not.toMatch(/(^|[^(（A-Z_])[A-Z][A-Z0-9]*_[A-Z0-9_]+(?![)）A-Z0-9_])/m);
    await keepAtWidths(`text-processed-${tag}`);

    // A task started from the page is held by the program until the page leaves it.
    if (!(await page.getByRole("button", { name: names.start }).isVisible())) {
      await page.getByRole("button", { name: /^(取消文字任务|Cancel text task)$/ }).click();
    }
    await page.getByRole("button", { name: names.start }).click();
    await field.waitFor({ timeout: SETTLED_MS });
    const held = (await callProgram(page, program.token, "get_text_context")).ok;
    expect(held).toMatchObject({ result: null });
    expect(held.session).not.toBe(begun.ok.session);

    await page.getByRole("button", { name: names.home, exact: true }).click();
    await page.locator(".home-page").waitFor({ timeout: SETTLED_MS });
    await expect
      .poll(async () => (await callProgram(page, program.token, "get_text_context")).ok, { timeout: SETTLED_MS })
      .toBeNull();
  },
);
