// The page as the program serves it in its web shell, against the fake service, in headless
// Chromium: the policy it arrives with, the sign-in gate, the language switched through the
// program's own settings event, a page of another site refused, and the WeChat sign-in through to the
// guide, and a stored session signed in across a restart until the user signs out. Every screen
// passes the overflow check and is kept as a screenshot in ui-artifacts/browser.
import { createServer } from "node:http";
import { expect, test } from "vitest";
import { pageSession } from "./page_session.mjs";
import { startProgram } from "./program.mjs";

const SETTLED_MS = 60_000;

const session = pageSession();

// Opens the program's page and waits until the gate has settled on its actions.
async function openGate() {
  const response = await session.page.goto(session.program.address);
  await session.page.locator(".login-prerequisite-actions .button").first().waitFor({ timeout: SETTLED_MS });
  return response;
}

const heading = () => session.page.locator(".login-prerequisite h1").textContent();

test("the program serves the page with its policy, and the sign-in gate shows", async () => {
  const response = await openGate();
  const policy = response.headers()["content-security-policy"];
  expect(policy).toMatch(/(^|; )script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='(;|$)/);
  expect(policy).toContain(`connect-src ws://127.0.0.1:${new URL(session.program.origin).port}`);
  expect(response.headers()["referrer-policy"]).toBe("no-referrer");
  expect(await session.page.evaluate(() => document.documentElement.lang)).toBe("zh-CN");
  expect(await heading()).toMatch(/^(恢复登录后继续|登录，开始用声音输入)$/);
  await session.keep("gate-zh");
});

test("the interface language switched to English reaches the page and stays after a reload", async () => {
  await openGate();
  const read = await session.call("get_dictation_settings");
  expect(read).toHaveProperty("ok");
  const saved = await session.call("update_settings", {
    settings: { ...read.ok, uiLanguage: "en-US" },
  });
  expect(saved.ok?.uiLanguage).toBe("en-US");
  // The save's "quorvel://settings-changed" event, not a reload, switches the page.
  await session.page.waitForFunction(() => document.documentElement.lang === "en-US", null, { timeout: SETTLED_MS });
  const english = async () => {
    expect(await heading()).toMatch(/^(Restore sign-in to continue|Sign in to start dictating)$/);
    // biome-ignore lint/performance/useDomNodeTextContent: the visible text is asked, not the hidden screens'.
    expect(await session.page.evaluate(() => document.body.innerText)).not.toMatch(/\p{Script=Han}/u);
  };
  await english();
  await session.keep("gate-en");
  await openGate();
  await session.page.waitForFunction(() => document.documentElement.lang === "en-US", null, { timeout: SETTLED_MS });
  await english();
});

test("a page of another site cannot open the program's command channel", async () => {
  await openGate();
  const other = createServer((_request, response) => response.end("<!doctype html><title>another site</title>"));
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  try {
    await session.page.goto(`http://127.0.0.1:${other.address().port}/`);
    const outcome = await session.page.evaluate(
      ({ bridge, token }) =>
        new Promise((resolve) => {
          const socket = new WebSocket(bridge, [`quorvel.${token}`]);
          socket.onopen = () => resolve("open");
          socket.onerror = () => resolve("refused");
        }),
      { bridge: `ws://127.0.0.1:${new URL(session.program.origin).port}/bridge`, token: session.program.token },
    );
    // Refused at the handshake for its Origin, even holding the token.
    expect(outcome).toBe("refused");
  } finally {
    other.close();
  }
  // Chromium reports the refused handshake on the console of that other page.
  session.problems = session.problems.filter((problem) => !problem.includes("WebSocket connection to"));
});

test("signing in with WeChat continues in the browser, and after the service authorised it the guide shows", async () => {
  await openGate();
  await session.page.getByRole("button", { name: "微信扫码登录" }).click();
  // The web shell opens no window of its own: the page offers the same sign-in in the browser.
  const inBrowser = session.page.getByRole("button", { name: "在浏览器继续" });
  await inBrowser.waitFor({ timeout: SETTLED_MS });
  await session.keep("gate-presentation-failed");
  await inBrowser.click();
  // The page polls every 2 s; the fake service authorises on the third poll.
  await session.page.locator(".login-prerequisite").waitFor({ state: "detached", timeout: SETTLED_MS });
  await session.page.locator(".onboarding-shell").waitFor({ timeout: SETTLED_MS });
  await session.keep("guide");
});

test("a stored session signs its user in at the start and after a restart, until the user signs out", async () => {
  expect(await session.program.stop()).toBe(0);
  session.program = await startProgram({ signedIn: true });
  const signedInPage = async () => {
    await session.page.goto(session.program.address);
    // Past the sign-in gate: a first start shows the guide.
    await session.page.locator(".onboarding-shell").waitFor({ timeout: SETTLED_MS });
    // The membership is read after the sign-in is restored, on a busy machine after the guide shows.
    await expect
      .poll(async () => (await session.call("get_account_state")).ok, { timeout: SETTLED_MS, interval: 200 })
      .toMatchObject({ authState: "signedIn", displayName: "Test User", membershipState: "loaded" });
    const snapshot = await session.call("get_mac_snapshot");
    expect(snapshot.ok).toMatchObject({ accountSignedIn: true, accountDisplayName: "Test User" });
  };
  await signedInPage();
  await session.keep("restored");
  expect(await session.program.restart()).toBe(0);
  await signedInPage();

  expect(await session.call("logout_account")).toEqual({ ok: null });
  expect((await session.call("get_mac_snapshot")).ok.accountSignedIn).toBe(false);
  await openGate();
  expect(await heading()).toBe("登录，开始用声音输入");
  // Signed out for good: the next start finds no session.
  expect(await session.program.restart()).toBe(0);
  await openGate();
  expect((await session.call("get_account_state")).ok.authState).toBe("signedOut");
  await session.keep("signed-out-after-restart");
});
