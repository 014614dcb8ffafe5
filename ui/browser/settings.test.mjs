// The Settings screen against the real program in its web shell: a save that meets a document
// another client saved first keeps the page's values and says so, the interface language switched
// from the screen, and a shortcut capture ended with Escape. The page's bridge socket is routed
// through the test, which holds the page's save back while the other client saves and records the
// page's calls. Every screen passes the overflow check at three widths and is kept as a screenshot.
import { expect, test } from "vitest";
import { overflowProblems } from "../tools/chromium.mjs";
import { pageSession, SCREEN_WIDTHS } from "./page_session.mjs";
import { artifactPath } from "./program.mjs";

const SETTLED_MS = 60_000;

let bridge;
const session = pageSession({
  program: { signedIn: true, onboarded: true },
  prepare: async (page) => {
    bridge = await routeBridge(page);
  },
});

// Passes every bridge socket of the page through; records the calls sent, and while `holding` keeps
// the page's saves back until `release()`.
async function routeBridge(target) {
  const state = { sent: [], held: [], holding: false };
  await target.routeWebSocket(/\/bridge$/, (socket) => {
    const server = socket.connectToServer();
    socket.onMessage((message) => {
      let call = null;
      try {
        call = JSON.parse(String(message));
      } catch {}
      if (call?.cmd) state.sent.push(call);
      if (state.holding && call?.cmd === "save_dictation_settings") state.held.push(() => server.send(message));
      else server.send(message);
    });
    server.onMessage((message) => socket.send(message));
  });
  return {
    sent: (cmd) => state.sent.filter((call) => call.cmd === cmd),
    hold() {
      state.holding = true;
    },
    held: () => state.held.length,
    release() {
      state.holding = false;
      for (const send of state.held.splice(0)) send();
    },
  };
}

// A signed-in user who finished the guide before, on the Settings screen.
async function openSettings() {
  await session.openScreens();
  await session.page.locator(".main-sidebar .sidebar-item").nth(5).click();
  await session.page.locator(".settings-tabs").waitFor({ timeout: SETTLED_MS });
}

const tab = (name) => session.page.locator(".settings-tab-button", { hasText: name }).click();
const switchOf = (name) => session.page.getByRole("switch", { name, exact: true });

// The screen at each width, top and bottom, each passing the overflow check.
async function keep(name) {
  for (const width of SCREEN_WIDTHS) {
    await session.page.setViewportSize({ width, height: 720 });
    await session.page.evaluate(() => document.querySelector(".page-scroll")?.scrollTo(0, 0));
    expect(await overflowProblems(session.page), `${name} at ${width}`).toEqual([]);
    await session.page.screenshot({ path: artifactPath(`settings-${name}-${width}.png`) });
    await session.page.evaluate(() => {
      const scroll = document.querySelector(".page-scroll");
      scroll?.scrollTo(0, scroll.scrollHeight);
    });
    expect(await overflowProblems(session.page), `${name} at ${width}, scrolled`).toEqual([]);
    await session.page.screenshot({ path: artifactPath(`settings-${name}-${width}-end.png`) });
  }
  await session.page.setViewportSize({ width: 1080, height: 720 });
}

test("a save that meets a newer document keeps the page's values and says so; the retry saves", async () => {
  await openSettings();
  await tab("系统");
  await expect.poll(() => switchOf("识别后自动输入").getAttribute("aria-checked")).toBe("true");

  bridge.hold();
  await switchOf("识别后自动输入").click();
  await expect.poll(() => bridge.held(), { timeout: SETTLED_MS }).toBe(1);
  // Another client saves first.
  const read = await session.call("get_dictation_settings");
  const other = await session.call("update_settings", {
    settings: { ...read.ok, playStopSound: true },
  });
  expect(other.ok?.revision).toBe(read.ok.revision + 1);
  const reads = bridge.sent("get_dictation_settings").length;
  bridge.release();

  const alert = session.page.locator(".settings-screen .alert");
  await alert.waitFor({ timeout: SETTLED_MS });
  expect(await alert.textContent()).toBe("设置已被其他操作更新，请重试；现有值已保留。");
  expect(await switchOf("识别后自动输入").getAttribute("aria-checked")).toBe("true");
  // The other client's document reached the page by its event, not by a reload.
  await expect.poll(() => switchOf("结束录音提示音").getAttribute("aria-checked")).toBe("true");
  expect(bridge.sent("get_dictation_settings")).toHaveLength(reads);
  const stored = await session.call("get_dictation_settings");
  expect(stored.ok).toMatchObject({ autoPaste: true, playStopSound: true, revision: other.ok.revision });

  await switchOf("识别后自动输入").click();
  await expect.poll(() => switchOf("识别后自动输入").getAttribute("aria-checked")).toBe("false");
  expect(await alert.count()).toBe(0);
  expect((await session.call("get_dictation_settings")).ok.autoPaste).toBe(false);
});

test("the interface language chosen on the screen switches the whole page and is stored", async () => {
  await openSettings();
  await keep("general-zh");
  await tab("系统");
  await keep("system-zh");

  await session.page.getByRole("combobox", { name: "界面语言" }).selectOption("en-US");
  await session.page.waitForFunction(() => document.documentElement.lang === "en-US", null, { timeout: SETTLED_MS });
  expect(await session.page.locator(".settings-screen h1").textContent()).toBe("Settings");
  expect(await session.page.locator(".main-sidebar .sidebar-item-label").allTextContents()).toContain("Settings");
  const system = await session.page.locator(".settings-tab").innerText();
  expect(system).toContain("Interface language");
  expect(system.replace("简体中文", "")).not.toMatch(/\p{Script=Han}/u);
  expect((await session.call("get_dictation_settings")).ok.uiLanguage).toBe("en-US");
  await keep("system-en");
  await tab("General");
  await keep("general-en");
});

test("a shortcut capture runs under a session of the page's own and Escape cancels it", async () => {
  await openSettings();
  const shortcut = session.page.getByRole("button", { name: /^听写快捷键: / });
  await shortcut.click();
  const dialog = session.page.getByRole("dialog", { name: "设置快捷键" });
  await dialog.waitFor({ timeout: SETTLED_MS });
  const [capture] = bridge.sent("capture_shortcut");
  expect(capture.args.target).toBe("dictation");
  expect(capture.args.sessionId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

  // The web shell here runs without a display: no key reaches the program, so the capture ends in
  // its error phase (a refused listener, or the wait for a key timing out), worded, with the offer to
  // record again.
  const body = session.page.locator(".capture-body");
  await expect.poll(() => body.getAttribute("data-phase"), { timeout: SETTLED_MS }).toBe("error");
  // Worded by the settings table: no assistive technology bus, no key listener, or no key in time.
  expect([
    "请先开启桌面的辅助技术支持（AT-SPI），再在「系统」中重新检查快捷键监听。",
    "快捷键监听未能启动，请在「系统」中重新检查。",
    "等待快捷键超时，请重试。",
  ]).toContain(await dialog.locator(".alert").textContent());
  await keep("capture-error-zh");

  await dialog.getByRole("button", { name: "重新录制" }).click();
  await expect.poll(() => bridge.sent("capture_shortcut").length).toBe(2);
  const again = bridge.sent("capture_shortcut")[1].args;
  expect(again).toMatchObject({ target: "dictation" });
  expect(again.sessionId).not.toBe(capture.args.sessionId);

  await session.page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached", timeout: SETTLED_MS });
  await expect
    .poll(() => bridge.sent("cancel_shortcut_capture").map((call) => call.args.sessionId))
    .toContain(again.sessionId);
  // The binding is unchanged and the screen is usable again.
  expect(await shortcut.getAttribute("aria-label")).toBe("听写快捷键: 左 Alt + Space");
  expect(await shortcut.isEnabled()).toBe(true);
});
