// Home and AI text as the program serves them in its web shell, against the fake service, in headless
// Chromium, for the stand-in user signed in from the start: both screens in Chinese and English at
// 1080×720 and at the narrow widths, an AI text task processed and left. Every screen passes the
// overflow check and is kept as a screenshot in ui-artifacts/browser.
import { expect, test } from "vitest";
import { pageSession } from "./page_session.mjs";

const SETTLED_MS = 60_000;

const session = pageSession({
  program: { signedIn: true, onboarded: true },
  // The web shell has no tray: the test announces a text task on the page's own bridge socket, as
  // the tray's capture item does through the program.
  prepare: (page) =>
    page.addInitScript(() => {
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
    }),
});

async function setLanguage(language) {
  const read = await session.call("get_dictation_settings");
  const saved = await session.call("update_settings", {
    settings: { ...read.ok, uiLanguage: language },
  });
  expect(saved.ok?.uiLanguage).toBe(language);
}

// Opens the page on Home (the guide done before).
async function openHome() {
  await session.page.goto(session.program.address);
  const home = session.page.locator(".home-page");
  await home.waitFor({ timeout: SETTLED_MS });
  // The service's state has arrived: the start card is enabled for the signed-in user.
  await session.page.locator(".home-card.primary:not([disabled])").waitFor({ timeout: SETTLED_MS });
}

// biome-ignore lint/performance/useDomNodeTextContent: the visible text is asked, not the hidden screens'.
const visibleText = () => session.page.evaluate(() => document.body.innerText);

test.each([
  ["zh-CN", "zh", "按一次 左 Alt + Space 开始说话", "也可按住 右 Ctrl 说话，松开完成。"],
  ["en-US", "en", "Press Left Alt + Space once to start speaking", "You can also hold Right Ctrl to speak"],
])("Home in %s names the shortcut and the hold key", async (language, tag, howTo, hold) => {
  await session.page.goto(session.program.address);
  await setLanguage(language);
  await openHome();
  const text = await visibleText();
  expect(text).toContain(howTo);
  expect(text).toContain(hold);
  expect(text).not.toContain("Fn");
  if (language === "en-US") expect(text.replace("阔维 Murmelin", "")).not.toMatch(/\p{Script=Han}/u);
  await session.keepAtWidths(`home-${tag}`);

  // The shortcut card leads to Settings.
  await session.page.locator(".home-card").nth(1).click();
  await session.page.locator(".home-page").waitFor({ state: "detached", timeout: SETTLED_MS });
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
    await session.page.goto(session.program.address);
    await setLanguage(language);
    await openHome();

    const begun = await session.call("begin_text_from_record", {
      kind: "new",
      id: "",
    });
    expect(begun.ok).toMatchObject({ result: null, hasTarget: false });
    await session.page.evaluate(
      (textSession) => window.__announce("quorvel://text-context", { session: textSession }),
      begun.ok.session,
    );
    await session.page.locator(".text-page").waitFor({ timeout: SETTLED_MS });
    const field = session.page.getByLabel(names.field);
    await field.waitFor({ timeout: SETTLED_MS });
    // A free task: no original text, no presets.
    expect(await session.page.locator(".text-source, .text-presets").count()).toBe(0);
    await session.keepAtWidths(`text-${tag}`);

    await field.fill("Write one short sentence about tea.");
    await session.page.getByRole("button", { name: names.process }).click();
    // The fake service answers: a result to preview, or the words of its code; never a bare code.
    const outcome = session.page.locator(".text-result").or(session.page.locator(".text-page .alert")).first();
    await outcome.waitFor({ timeout: SETTLED_MS });
    expect(await visibleText()).not.toMatch(/(^|[^(（A-Z_])[A-Z][A-Z0-9]*_[A-Z0-9_]+(?![)）A-Z0-9_])/m);
    await session.keepAtWidths(`text-processed-${tag}`);

    // A task started from the page is held by the program until the page leaves it.
    if (!(await session.page.getByRole("button", { name: names.start }).isVisible())) {
      await session.page.getByRole("button", { name: /^(取消文字任务|Cancel text task)$/ }).click();
    }
    await session.page.getByRole("button", { name: names.start }).click();
    await field.waitFor({ timeout: SETTLED_MS });
    const held = (await session.call("get_text_context")).ok;
    expect(held).toMatchObject({ result: null });
    expect(held.session).not.toBe(begun.ok.session);

    await session.page.getByRole("button", { name: names.home, exact: true }).click();
    await session.page.locator(".home-page").waitFor({ timeout: SETTLED_MS });
    await expect.poll(async () => (await session.call("get_text_context")).ok, { timeout: SETTLED_MS }).toBeNull();
  },
);
