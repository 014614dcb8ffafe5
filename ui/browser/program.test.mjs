// The page as the program serves it in its web shell, against the fake service, in headless
// Chromium: the policy it arrives with, the sign-in gate, the language switched through the
// program's own settings event, a page of another site refused, and the WeChat sign-in through to the
// guide, and a stored session signed in across a restart until the user signs out. Every screen
// passes the overflow check and is kept as a screenshot in ui-artifacts/browser.
import { createServer } from "node:http";
import { afterAll, afterEach, beforeAll, beforeEach, expect, test } from "vitest";
import { launchChromium, overflowProblems } from "../tools/chromium.mjs";
import { artifactPath, callProgram, pageProblems, startProgram } from "./program.mjs";

const SETTLED_MS = 60_000;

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
  program = await startProgram();
  page = await browser.newPage({ viewport: { width: 1080, height: 720 } });
  problems = pageProblems(page);
});
afterEach(async () => {
  await page?.close();
  expect(await program.stop()).toBe(0);
  expect(problems).toEqual([]);
});

// Opens the program's page and waits until the gate has settled on its actions.
async function openGate() {
  const response = await page.goto(program.address);
  await page.locator(".login-prerequisite-actions .button").first().waitFor({ timeout: SETTLED_MS });
  return response;
}

async function keep(name) {
  expect(await overflowProblems(page)).toEqual([]);
  await page.screenshot({ path: artifactPath(`${name}.png`) });
}

const heading = () => page.locator(".login-prerequisite h1").textContent();

test("the program serves the page with its policy, and the sign-in gate shows", async () => {
  const response = await openGate();
  const policy = response.headers()["content-security-policy"];
  expect(policy).toMatch(/(^|; )script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='(;|$)/);
  expect(policy).toContain(`connect-src ws://127.0.0.1:${new URL(program.origin).port}`);
  expect(response.headers()["referrer-policy"]).toBe("no-referrer");
  expect(await page.evaluate(() => document.documentElement.lang)).toBe("zh-CN");
  expect(await heading()).toMatch(/^(恢复登录后继续|登录，开始用声音输入)$/);
  await keep("gate-zh");
});

test("the interface language switched to English reaches the page and stays after a reload", async () => {
  await openGate();
  const read = await callProgram(page, program.token, "get_dictation_settings");
  expect(read).toHaveProperty("ok");
  const saved = await callProgram(page, program.token, "update_settings", {
    settings: { ...read.ok, uiLanguage: "en-US" },
  });
  expect(saved.ok?.uiLanguage).toBe("en-US");
  // The save's "quorvel://settings-changed" event, not a reload, switches the page.
  await page.waitForFunction(() => document.documentElement.lang === "en-US", null, { timeout: SETTLED_MS });
  const english = async () => {
    expect(await heading()).toMatch(/^(Restore sign-in to continue|Sign in to start dictating)$/);
    // biome-ignore lint/performance/useDomNodeTextContent: the visible text is asked, not the hidden screens'.
    expect(await page.evaluate(() => document.body.innerText)).not.toMatch(/\p{Script=Han}/u);
  };
  await english();
  await keep("gate-en");
  await openGate();
  await page.waitForFunction(() => document.documentElement.lang === "en-US", null, { timeout: SETTLED_MS });
  await english();
});

test("a page of another site cannot open the program's command channel", async () => {
  await openGate();
  const other = createServer((_request, response) => response.end("<!doctype html><title>another site</title>"));
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  try {
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    const outcome = await page.evaluate(
      ({ bridge, token }) =>
        new Promise((resolve) => {
          const socket = new WebSocket(bridge, [`quorvel.${token}`]);
          socket.onopen = () => resolve("open");
          socket.onerror = () => resolve("refused");
        }),
      { bridge: `ws://127.0.0.1:${new URL(program.origin).port}/bridge`, token: program.token },
    );
    // Refused at the handshake for its Origin, even holding the token.
    expect(outcome).toBe("refused");
  } finally {
    other.close();
  }
  // Chromium reports the refused handshake on the console of that other page.
  problems = problems.filter((problem) => !problem.includes("WebSocket connection to"));
});

test("signing in with WeChat continues in the browser, and after the service authorised it the guide shows", async () => {
  await openGate();
  await page.getByRole("button", { name: "微信扫码登录" }).click();
  // The web shell opens no window of its own: the page offers the same sign-in in the browser.
  const inBrowser = page.getByRole("button", { name: "在浏览器继续" });
  await inBrowser.waitFor({ timeout: SETTLED_MS });
  await keep("gate-presentation-failed");
  await inBrowser.click();
  // The page polls every 2 s; the fake service authorises on the third poll.
  await page.locator(".login-prerequisite").waitFor({ state: "detached", timeout: SETTLED_MS });
  await page.locator(".onboarding-shell").waitFor({ timeout: SETTLED_MS });
  await keep("guide");
});

test("a stored session signs its user in at the start and after a restart, until the user signs out", async () => {
  expect(await program.stop()).toBe(0);
  program = await startProgram({ signedIn: true });
  const signedInPage = async () => {
    await page.goto(program.address);
    // Past the sign-in gate: a first start shows the guide.
    await page.locator(".onboarding-shell").waitFor({ timeout: SETTLED_MS });
    const account = await callProgram(page, program.token, "get_account_state");
    expect(account.ok).toMatchObject({ authState: "signedIn", displayName: "Test User", membershipState: "loaded" });
    const snapshot = await callProgram(page, program.token, "get_mac_snapshot");
    expect(snapshot.ok).toMatchObject({ accountSignedIn: true, accountDisplayName: "Test User" });
  };
  await signedInPage();
  await keep("restored");
  expect(await program.restart()).toBe(0);
  await signedInPage();

  expect(await callProgram(page, program.token, "logout_account")).toEqual({ ok: null });
  expect((await callProgram(page, program.token, "get_mac_snapshot")).ok.accountSignedIn).toBe(false);
  await openGate();
  expect(await heading()).toBe("登录，开始用声音输入");
  // Signed out for good: the next start finds no session.
  expect(await program.restart()).toBe(0);
  await openGate();
  expect((await callProgram(page, program.token, "get_account_state")).ok.authState).toBe("signedOut");
  await keep("signed-out-after-restart");
});
