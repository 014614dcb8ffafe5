// The Account and History pages as the program serves them against the fake service, in headless
// Chromium: a subscription bought through the WeChat Pay QR code, an order closed, left and
// continued, the upgrade from PRO to MAX through its quote to the paid text, a privacy switch saved,
// and the History screen on the program's history. Each screen passes the overflow check and is kept
// as a screenshot in ui-artifacts/browser, in Chinese and in English.
import { expect, test } from "vitest";
import { pageSession } from "./page_session.mjs";

const SETTLED_MS = 60_000;
// The stand-in pays an order at its second query after its code was shown; the page queries every
// 2 s.
const PAID_MS = 60_000;

const session = pageSession({ program: { signedIn: true, onboarded: true } });

// Opens the page signed in (the guide done before) on the screen named in the sidebar.
async function openScreen(sidebarName) {
  await session.openScreens();
  await navigate(sidebarName);
}

async function navigate(sidebarName) {
  await session.page.locator(".main-sidebar").getByRole("button", { name: sidebarName }).click();
}

async function setLanguage(language) {
  const read = await session.call("get_dictation_settings");
  const saved = await session.call("update_settings", {
    settings: { ...read.ok, uiLanguage: language },
  });
  expect(saved.ok?.uiLanguage).toBe(language);
  await session.page.waitForFunction((lang) => document.documentElement.lang === lang, language, {
    timeout: SETTLED_MS,
  });
}

const dialog = (name) => session.page.getByRole("dialog", { name });
const button = (name) => session.page.getByRole("button", { name, exact: true });

test("a PRO subscription is left unpaid and continued, then upgraded to MAX through its quote to the paid text", async () => {
  await openScreen("账户");
  await session.page.locator(".account-profile-card").waitFor({ timeout: SETTLED_MS });
  await session.page.getByText("Test User").waitFor({ timeout: SETTLED_MS });
  await session.keep("account-zh");

  await session.page.getByRole("tab", { name: "订阅" }).click();
  const proCard = session.page.locator(".account-plan-card", { hasText: "Pro" }).first();
  await proCard.getByText("CNY 29.00").waitFor({ timeout: SETTLED_MS });
  await session.keep("account-subscription-zh");
  // The current plan and the plans are two cards with room between them.
  const between = await session.page.evaluate(() => {
    const summary = document.querySelector(".account-membership-summary").getBoundingClientRect();
    return document.querySelector(".account-plans").getBoundingClientRect().top - summary.bottom;
  });
  expect(between).toBeGreaterThanOrEqual(12);
  // The user looks at the first code without paying, however long the screenshot takes.
  await session.program.payWhenQueried(false);
  await proCard.getByRole("button", { name: "立即订阅" }).click();

  const pay = dialog("微信支付");
  const qr = pay.getByRole("img", { name: "微信付款二维码" });
  await qr.waitFor({ timeout: SETTLED_MS });
  expect(await qr.evaluate((image) => [image.naturalWidth > 0, image.width, image.height])).toEqual([true, 224, 224]);
  await session.keep("account-payment-qr-zh");
  // Closing the code keeps the order; leaving and coming back offers it again.
  await session.page.keyboard.press("Escape");
  await pay.waitFor({ state: "detached", timeout: SETTLED_MS });
  await navigate("主页");
  await session.page.locator(".account-window").waitFor({ state: "detached", timeout: SETTLED_MS });
  await navigate("账户");
  await session.page.getByRole("tab", { name: "订阅" }).click();
  const pending = session.page.locator(".account-pending-order");
  await pending.getByText("存在未完成订单，可继续付款。").waitFor({ timeout: SETTLED_MS });
  await session.keep("account-pending-order-zh");
  await session.program.payWhenQueried(true);
  await pending.getByRole("button", { name: "继续当前订单" }).click();
  await qr.waitFor({ timeout: SETTLED_MS });
  // Paid at the second query: the dialog goes, the order reads paid and the membership is Pro.
  await pending.getByText("支付成功，会员与用量已重新查询。").waitFor({ timeout: PAID_MS });
  await session.page.locator(".account-plan-name", { hasText: "Pro" }).waitFor({ timeout: SETTLED_MS });

  const maxCard = session.page.locator(".account-plan-card", { hasText: "Max" });
  await maxCard.getByRole("button", { name: "升级" }).click();
  await pay.getByText("升级为 Max，抵扣 CNY 19.00，需支付 CNY 80.00。").waitFor({ timeout: SETTLED_MS });
  await session.keep("account-upgrade-quote-zh");
  await session.program.payWhenQueried(false);
  await pay.getByRole("button", { name: "确认升级并创建订单" }).click();
  await qr.waitFor({ timeout: SETTLED_MS });
  await pay.getByText("Max · 月付 CNY 80.00").waitFor({ timeout: SETTLED_MS });
  await session.program.payWhenQueried(true);
  await pending.getByText("支付成功，会员与用量已重新查询。").waitFor({ timeout: PAID_MS });
  await session.page.locator(".account-plan-name", { hasText: "Max" }).waitFor({ timeout: SETTLED_MS });
  // The spent quote is not offered again once the membership is MAX.
  await pay.waitFor({ state: "detached", timeout: SETTLED_MS });
  const account = await session.call("get_account_state");
  expect(account.ok.membership.plan).toBe("MAX");
  await session.keep("account-paid-zh");

  await setLanguage("en-US");
  await pending
    .getByText("Payment succeeded. Membership and usage have been checked again.")
    .waitFor({ timeout: SETTLED_MS });
  await session.keep("account-subscription-en");
  await session.page.getByRole("tab", { name: "Account", exact: true }).click();
  await button("Sign out this device").waitFor({ timeout: SETTLED_MS });
  await session.keep("account-en");
  await session.page.getByRole("tab", { name: "Data privacy" }).click();
  await session.page.getByRole("switch", { name: "Context reference" }).waitFor({ timeout: SETTLED_MS });
  await session.keep("account-privacy-en");
  await session.page.getByRole("tab", { name: "Account", exact: true }).click();
  await button("Sign out this device").click();
  await dialog("Sign out this device").waitFor({ timeout: SETTLED_MS });
  await session.keep("account-sign-out-en");
});

test("a privacy switch is saved into the settings", async () => {
  await openScreen("账户");
  await session.page.getByRole("tab", { name: "数据隐私" }).click();
  const ocr = session.page.getByRole("switch", { name: "屏幕文字 OCR" });
  await ocr.waitFor({ timeout: SETTLED_MS });
  await session.keep("account-privacy-zh");
  const before = (await session.call("get_settings")).ok;
  await ocr.click();
  await session.page.waitForFunction(
    (checked) =>
      document.querySelector('[role="switch"][aria-label="屏幕文字 OCR"]')?.getAttribute("aria-checked") === checked,
    String(!before.contextSources.screenOcr),
    { timeout: SETTLED_MS },
  );
  const after = (await session.call("get_settings")).ok;
  expect(after.contextSources.screenOcr).toBe(!before.contextSources.screenOcr);
  expect(after.contextSources.application).toBe(before.contextSources.application);
});

test("the History screen reads the program's empty history, in both languages", async () => {
  await openScreen("历史");
  await session.page.getByText("完成一次听写后，结果会出现在这里。").waitFor({ timeout: SETTLED_MS });
  const listed = await session.call("list_history");
  expect(listed.ok).toEqual([]);
  await session.page.getByRole("searchbox", { name: "搜索历史文字" }).fill("没有的字");
  await session.keep("history-zh");
  await setLanguage("en-US");
  await session.page.getByText("Your results will appear here after dictation.").waitFor({ timeout: SETTLED_MS });
  await session.keep("history-en");
});
