// Screenshots of the built page (dist/) for a person to look at, in headless Chromium, against the
// scripted stand-in shell of stand-in.mjs: each scene names the answers it gives. Not the program: the
// real page against the real program is what the browser tests drive.
//   node tools/screens.mjs [out-dir]     (after `npx vite build`, or with QUORVEL_UI_DIST=build/ci/ui/dist;
//                                         SCREEN_WIDTHS=1080,719,559 for more)
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchChromium, overflowProblems } from "./chromium.mjs";
import { startAnswers as base, bootstrap, installShell, serveDist, accountView as view } from "./stand-in.mjs";

const out = process.argv[2] ?? join(tmpdir(), "quorvel-ui-screens");
mkdirSync(out, { recursive: true });
const { origin, close } = await serveDist();

const signedIn = view({ authState: "signedIn", displayName: "林小满" });

function scene(name, answers, { language = "zh-CN", steps = async () => {} } = {}) {
  return { name, language, steps, answers };
}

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

const browser = await launchChromium();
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
    const overflow = await overflowProblems(page);
    for (const item of overflow) problems.push(`${name}@${width}: ${item}`);
    await page.screenshot({ path: join(out, `${name}-${width}.png`) });
    await page.close();
  }
}
await browser.close();
close();
for (const problem of problems) console.log(problem);
console.log(`${scenes.length * widths.length} screenshots in ${out}`);
