// The hold key the program listens to, named by the page: the real program in its web shell on a
// desktop of its own (Xvfb, openbox, a private PulseAudio), started with QUORVEL_HOLD_KEY naming
// right Super instead of the default right Ctrl, against the fake service, in headless Chromium.
// Home and Settings name right Super in Chinese and English.
import { expect, test } from "vitest";
import { startDesktop } from "./desktop.mjs";
import { pageSession } from "./page_session.mjs";

const SETTLED_MS = 60_000;

let desktop;
// Each test's program runs on a desktop of its own, whose keyboard has right Super.
const session = pageSession({
  async program() {
    desktop = await startDesktop();
    return { signedIn: true, onboarded: true, env: { ...desktop.env, QUORVEL_HOLD_KEY: "Super_R" } };
  },
  async stopped() {
    await desktop.stop();
  },
});

// biome-ignore lint/performance/useDomNodeTextContent: the visible text is asked, not the hidden screens'.
const visibleText = () => session.page.evaluate(() => document.body.innerText);

test.each([
  ["zh-CN", "也可按住 右 Super 说话，松开完成。", "设置", "右 Super 仍可按住说话。", "右 Ctrl"],
  ["en-US", "You can also hold Right Super to speak", "Settings", "Hold Right Super to talk.", "Right Ctrl"],
])("Home and Settings in %s name the key QUORVEL_HOLD_KEY chose", async (language, home, settings, shortcut, key) => {
  const page = session.page;
  await page.goto(session.program.address);
  expect((await session.call("get_hold_key")).ok).toBe("Super_R");
  const read = await session.call("get_dictation_settings");
  const saved = await session.call("update_settings", { settings: { ...read.ok, uiLanguage: language } });
  expect(saved.ok?.uiLanguage).toBe(language);

  await session.openScreens();
  await page.locator(".home-page").waitFor({ timeout: SETTLED_MS });
  await page.getByText(home).waitFor({ timeout: SETTLED_MS });
  expect(await visibleText()).not.toContain(key);

  await page.getByRole("navigation").getByText(settings, { exact: true }).click();
  await page.getByText(shortcut).waitFor({ timeout: SETTLED_MS });
  expect(await visibleText()).not.toContain(key);
});
