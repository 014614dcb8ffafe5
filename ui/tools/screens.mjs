// Screenshots of the built page (dist/) for a person to look at, in headless Chromium. The shell is a
// scripted stand-in installed as GtkShell's message handler: each scene names the answers it gives.
// Not the program: the real page against the real program is what the browser tests drive.
//   node tools/screens.mjs [out-dir]     (after `npx vite build`; SCREEN_WIDTHS=1080,719,559 for more)
import { mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";

const dist = new URL("../dist/", import.meta.url).pathname;
const out = process.argv[2] ?? join(tmpdir(), "quorvel-ui-screens");
mkdirSync(out, { recursive: true });

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };
const server = createServer((request, response) => {
  const path = normalize(new URL(request.url ?? "/", "http://x").pathname).replace(/^\/+/, "") || "index.html";
  try {
    const body = readFileSync(join(dist, path));
    response.writeHead(200, { "content-type": TYPES[extname(path)] ?? "application/octet-stream" });
    response.end(body);
  } catch {
    response.writeHead(404).end();
  }
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const origin = `http://127.0.0.1:${server.address().port}/`;

const bootstrap = (features = {}) => ({
  enabled: true,
  serviceStatus: "OPERATIONAL",
  features: { cloudDictation: true, account: true, appleLogin: true, wechatNativeBilling: true, ...features },
});
const view = (fields) => ({
  authState: "signedOut",
  loginState: "idle",
  loginProvider: null,
  errorCode: null,
  ...fields,
});
const signedIn = view({ authState: "signedIn", displayName: "林小满" });
const snapshot = (fields = {}) => ({
  stage: "idle",
  partialText: null,
  finalText: null,
  errorCode: null,
  inputMonitoring: true,
  inputMonitoringEffective: true,
  accessibility: true,
  microphone: "granted",
  microphoneFallback: false,
  fallbackHotkey: "Alt + Space",
  accountSignedIn: false,
  accountDisplayName: null,
  ...fields,
});
const permissions = {
  inputMonitoring: true,
  inputMonitoringEffective: true,
  accessibility: true,
  microphone: "granted",
};

function scene(name, answers, { language = "zh-CN", steps = async () => {} } = {}) {
  return { name, language, steps, answers };
}
const base = (account, more = {}) => ({
  get_onboarding_state: { ok: { state: "completed" } },
  check_system_permissions: { ok: permissions },
  get_client_capabilities: { ok: { holdKey: "Control_R" } },
  get_mac_snapshot: { ok: snapshot({ accountSignedIn: account.authState === "signedIn" }) },
  get_launch_at_login: { ok: false },
  get_app_info: { ok: { name: "阔维", version: "1.0.4" } },
  get_desktop_bootstrap: { ok: bootstrap() },
  get_account_state: { ok: account },
  refresh_account: { ok: account },
  ...more,
});

const scenes = [];
for (const language of ["zh-CN", "en-US"]) {
  const settings = { get_dictation_settings: { ok: { uiLanguage: language } } };
  const tag = language === "en-US" ? "en" : "zh";
  scenes.push(
    scene(`gate-${tag}`, base(view({}), settings), { language }),
    scene(
      `gate-wechat-only-${tag}`,
      base(view({}), { ...settings, get_desktop_bootstrap: { ok: bootstrap({ appleLogin: false }) } }),
      { language },
    ),
    scene(`gate-pending-${tag}`, base(view({ loginState: "pending", loginProvider: "wechat" }), settings), {
      language,
    }),
    scene(
      `gate-presentation-failed-${tag}`,
      base(
        view({ loginState: "error", loginProvider: "wechat", errorCode: "WECHAT_LOGIN_PRESENTATION_FAILED" }),
        settings,
      ),
      { language },
    ),
    scene(`gate-expired-${tag}`, base(view({ authState: "authFailed", errorCode: "AUTH_EXPIRED" }), settings), {
      language,
    }),
    scene(
      `gate-unavailable-${tag}`,
      base(view({}), { ...settings, get_desktop_bootstrap: { err: { code: "NETWORK_TIMEOUT", httpStatus: 504 } } }),
      { language },
    ),
    scene(`gate-restore-${tag}`, base(view({}), { ...settings, refresh_account: { err: "AUTH_REFRESH_FAILED" } }), {
      language,
    }),
    scene(
      `loading-failed-${tag}`,
      base(signedIn, { ...settings, get_onboarding_state: { err: "ONBOARDING_STATE_READ_FAILED" } }),
      {
        language,
      },
    ),
    scene(`guide-${tag}`, base(signedIn, { ...settings, get_onboarding_state: { ok: { state: "required" } } }), {
      language,
    }),
    scene(`home-${tag}`, base(signedIn, settings), { language }),
    scene(`help-${tag}`, base(signedIn, settings), {
      language,
      steps: async (page) => page.getByRole("button", { name: language === "en-US" ? "Help" : "帮助" }).click(),
    }),
    scene(`help-quick-start-${tag}`, base(signedIn, settings), {
      language,
      steps: async (page) => {
        await page.getByRole("button", { name: language === "en-US" ? "Help" : "帮助" }).click();
        await page.locator(".mac-help-entry").first().click();
      },
    }),
    scene(`help-tutorial-${tag}`, base(signedIn, settings), {
      language,
      steps: async (page) => {
        await page.getByRole("button", { name: language === "en-US" ? "Help" : "帮助" }).click();
        await page.locator(".mac-help-entry").nth(1).click();
      },
    }),
    scene(`help-tool-failed-${tag}`, base(signedIn, { ...settings, copy_diagnostics: { err: "COPY_FAILED" } }), {
      language,
      steps: async (page) => {
        await page.getByRole("button", { name: language === "en-US" ? "Help" : "帮助" }).click();
        await page.locator(".mac-help-tool-row .button").nth(3).click();
      },
    }),
  );
}

// The stand-in shell: answers from the scene's table, null for anything else.
function installShell(answers) {
  window.webkit = {
    messageHandlers: {
      quorvel: {
        postMessage: async ({ cmd }) => answers[cmd] ?? { ok: null },
      },
    },
  };
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
  ],
});
const widths = (process.env.SCREEN_WIDTHS ?? "1080").split(",").map(Number);
const problems = [];
for (const width of widths) {
  for (const { name, answers, steps } of scenes) {
    const page = await browser.newPage({ viewport: { width, height: 720 } });
    page.on("pageerror", (error) => problems.push(`${name}: ${error.message}`));
    await page.addInitScript(installShell, answers);
    await page.goto(origin);
    await page.waitForTimeout(150);
    await steps(page);
    await page.waitForTimeout(150);
    const overflow = await page.evaluate(() => {
      const found = [];
      for (const element of document.querySelectorAll("body *")) {
        const style = getComputedStyle(element);
        if (style.display === "none" || element.closest("[hidden]")) continue;
        if (
          element.scrollWidth > element.clientWidth + 1 &&
          style.overflowX !== "auto" &&
          style.overflowX !== "scroll"
        ) {
          if (element.clientWidth > 0)
            found.push(`${element.tagName}.${element.className} ${element.scrollWidth}>${element.clientWidth}`);
        }
      }
      if (document.documentElement.scrollWidth > window.innerWidth) found.push("document scrolls sideways");
      return found;
    });
    for (const item of overflow) problems.push(`${name}@${width}: ${item}`);
    await page.screenshot({ path: join(out, `${name}-${width}.png`) });
    await page.close();
  }
}
await browser.close();
server.close();
for (const problem of problems) console.log(problem);
console.log(`${scenes.length * widths.length} screenshots in ${out}`);
