// The first-use guide as the program shows it after a first sign-in, in its web shell against the
// fake service. Headless, the program has no desktop of its own: its stand-in desktop allows nothing,
// so the guide stays on its permission step. There the guide has entered its input in the program
// with no key mode, the permission panel asks the program and re-checks, and the screens pass the
// overflow and clipping checks in both languages at 1080, 719 and 559 pixels wide, kept as
// screenshots in ui-artifacts/browser.
import { expect, test } from "vitest";
import { overflowProblems } from "../tools/chromium.mjs";
import { pageSession, SCREEN_WIDTHS } from "./page_session.mjs";
import { artifactPath } from "./program.mjs";

const SETTLED_MS = 60_000;

const session = pageSession({ program: { signedIn: true } });

// Text cut off by a box that hides what does not fit, in either direction.
function clippedText() {
  return session.page.evaluate(() => {
    const found = [];
    for (const element of document.querySelectorAll(".onboarding-page *")) {
      const style = getComputedStyle(element);
      if (style.display === "none" || element.closest("[hidden]") || style.clipPath !== "none") continue;
      const hides = (overflow) => overflow === "hidden" || overflow === "clip";
      if (!element.textContent.trim() || element.clientWidth === 0) continue;
      if (hides(style.overflowY) && element.scrollHeight > element.clientHeight + 1)
        found.push(`${element.className} cut`);
      if (style.textOverflow === "ellipsis" && element.scrollWidth > element.clientWidth) {
        found.push(`${element.className} ellipsis`);
      }
    }
    return found;
  });
}

async function keepAtWidths(name) {
  for (const width of SCREEN_WIDTHS) {
    await session.page.setViewportSize({ width, height: 720 });
    await session.page.locator(".onboarding-page").waitFor();
    expect(await overflowProblems(session.page), `${name} at ${width}`).toEqual([]);
    expect(await clippedText(), `${name} at ${width}`).toEqual([]);
    await session.page.screenshot({ path: artifactPath(`${name}-${width}.png`) });
  }
  await session.page.setViewportSize({ width: 1080, height: 720 });
}

async function programSnapshot() {
  const answer = await session.call("get_mac_snapshot");
  expect(answer).toHaveProperty("ok");
  return answer.ok;
}

async function waitForSnapshot(check, what) {
  const deadline = Date.now() + SETTLED_MS;
  for (;;) {
    const snapshot = await programSnapshot();
    if (check(snapshot)) return snapshot;
    if (Date.now() > deadline) throw new Error(`${what}: ${JSON.stringify(snapshot)}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// The guide itself, past its loading view (which has the same frame and no phase).
const guide = () => session.page.locator(".onboarding-page[data-phase]");
const summary = () => session.page.locator(".permission-summary [role=status]");

test("the guide enters its input in the program and stays on the permissions the program reports", async () => {
  await session.page.goto(session.program.address);
  await guide().waitFor({ timeout: SETTLED_MS });
  expect(await guide().getAttribute("data-phase")).toBe("permissions");
  expect(await session.page.locator(".onboarding-copy h1").textContent()).toBe("让阔维准备就绪");

  // Entered, with no key mode while on the permission step.
  const entered = await waitForSnapshot(
    (snapshot) => typeof snapshot.onboardingInput?.guideId === "number",
    "the guide's input in the program",
  );
  expect(entered.onboardingInput.mode).toBeNull();

  // What the program's check reports, nothing the page made up.
  const checked = await session.call("check_system_permissions");
  expect(checked).toHaveProperty("ok");
  const granted = [
    checked.ok.accessibility === true && checked.ok.inputMonitoringEffective === true,
    checked.ok.accessibility === true,
    checked.ok.microphone === "granted",
  ].filter(Boolean).length;
  await expect.poll(() => summary().textContent(), { timeout: SETTLED_MS }).toBe(`${granted} / 3 项已就绪`);
  expect(await session.page.locator(".permission-item strong").allTextContents()).toEqual([
    "快捷键监听",
    "辅助功能",
    "麦克风",
  ]);
  expect(await session.page.locator(".permission-text span").first().textContent()).toContain("X11");
  if (granted < 3) {
    expect(await session.page.getByRole("button", { name: "继续" }).isDisabled()).toBe(true);
  }

  // Accessibility asked of the program, then checked again.
  if (!checked.ok.accessibility) {
    await session.page.locator(".permission-item").nth(1).getByRole("button", { name: "前往授权" }).click();
    await expect
      .poll(() => session.page.locator(".permission-caption").first().textContent(), { timeout: SETTLED_MS })
      .toBe("检查完成，请先允许辅助功能，再重新检查快捷键监听。");
    expect(await session.page.locator(".permission-guidance h2").textContent()).toBe("允许辅助功能");
  }
  await keepAtWidths("guide-permissions-zh");

  // The troubleshooting panes: the program answers whether its desktop opened one.
  await session.page.locator(".permission-help summary").click();
  await session.page.getByRole("button", { name: "麦克风 ↗" }).click();
  await expect.poll(() => summary().textContent(), { timeout: SETTLED_MS }).toMatch(/^\d \/ 3 项已就绪$/);
  const caption = await session.page.locator(".permission-caption").first().textContent();
  expect([
    "检查完成，请先允许辅助功能，再重新检查快捷键监听。",
    "检查完成，快捷键监听已就绪。",
    "无法打开系统设置，请手动前往桌面的辅助功能、键盘或声音设置检查对应权限。",
  ]).toContain(caption);
  await keepAtWidths("guide-permissions-help-zh");

  // The interface language switched by the program's settings event.
  const read = await session.call("get_dictation_settings");
  const saved = await session.call("update_settings", {
    settings: { ...read.ok, uiLanguage: "en-US" },
  });
  expect(saved.ok?.uiLanguage).toBe("en-US");
  await session.page.waitForFunction(() => document.documentElement.lang === "en-US", null, { timeout: SETTLED_MS });
  expect(await session.page.locator(".onboarding-copy h1").textContent()).toBe("Let's get you ready");
  // biome-ignore lint/performance/useDomNodeTextContent: the visible text is asked, not the hidden screens'.
  expect(await session.page.evaluate(() => document.querySelector(".onboarding-page").innerText)).not.toMatch(
    /\p{Script=Han}/u,
  );
  await keepAtWidths("guide-permissions-en");

  // The guide still holds the same input after all of it.
  const after = await programSnapshot();
  expect(after.onboardingInput?.guideId).toBe(entered.onboardingInput.guideId);
});

test("a reloaded page enters a new guide input", async () => {
  await session.page.goto(session.program.address);
  await guide().waitFor({ timeout: SETTLED_MS });
  const first = await waitForSnapshot(
    (snapshot) => typeof snapshot.onboardingInput?.guideId === "number",
    "the first guide input",
  );
  await session.page.reload();
  await guide().waitFor({ timeout: SETTLED_MS });
  await waitForSnapshot(
    (snapshot) =>
      typeof snapshot.onboardingInput?.guideId === "number" &&
      snapshot.onboardingInput.guideId !== first.onboardingInput.guideId,
    "a new guide input after the reload",
  );
});
