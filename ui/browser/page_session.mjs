// The frame every browser test file shares: one headless Chromium for the file and, for each test, a
// program of its own (program.mjs) with a new 1080×720 page whose errors are collected. After the
// test the program must stop with status 0 and the page must have reported no error. The object
// `pageSession` returns holds the current test's program and page; a file reads them from there.
import { afterAll, afterEach, beforeAll, beforeEach, expect } from "vitest";
import { launchChromium, overflowProblems } from "../tools/chromium.mjs";
import { artifactPath, callProgram, pageProblems, startProgram } from "./program.mjs";

const SETTLED_MS = 60_000;
// The widths the screens are checked at: the window's own and one below each of the page's narrow
// breakpoints (720 and 560 px).
export const SCREEN_WIDTHS = [1080, 719, 559];

// Registers the file's hooks. `program`: startProgram's options, or an async function that returns
// them (where each test first starts what its program needs). `prepare(page)`: what each new page
// needs before the test. `stopping()` runs once the page is closed, before the program stops;
// `stopped()` once it has stopped.
export function pageSession({ program = {}, prepare, stopping, stopped } = {}) {
  let browser;
  const session = {
    program: undefined,
    page: undefined,
    // The page's errors so far (pageProblems); a test that expects one filters it out.
    problems: [],

    // Calls a command on the program from the page (callProgram); resolves with {ok} or {err}.
    call(cmd, args) {
      return callProgram(session.page, session.program.token, cmd, args);
    },

    // The shown screen passes the overflow check and is kept as the screenshot `name`.png.
    async keep(name) {
      expect(await overflowProblems(session.page)).toEqual([]);
      await session.page.screenshot({ path: artifactPath(`${name}.png`) });
    },

    // The shown screen at each width passes the overflow check and is kept as `name`-WIDTH.png; the
    // page is back at 1080 px afterwards.
    async keepAtWidths(name, widths = SCREEN_WIDTHS) {
      for (const width of widths) {
        await session.page.setViewportSize({ width, height: 720 });
        expect(await overflowProblems(session.page), `${name} at ${width}`).toEqual([]);
        await session.page.screenshot({ path: artifactPath(`${name}-${width}.png`) });
      }
      await session.page.setViewportSize({ width: 1080, height: 720 });
    },

    // Opens the page of a user who is signed in and finished the guide before: the screens with the
    // sidebar.
    async openScreens() {
      await session.page.goto(session.program.address);
      await session.page.locator(".main-sidebar").waitFor({ timeout: SETTLED_MS });
    },
  };

  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
  });

  beforeEach(async () => {
    session.program = await startProgram(typeof program === "function" ? await program() : program);
    session.page = await browser.newPage({ viewport: { width: 1080, height: 720 } });
    session.problems = pageProblems(session.page);
    await prepare?.(session.page);
  });
  afterEach(async () => {
    await session.page?.close();
    await stopping?.();
    expect(await session.program.stop()).toBe(0);
    await stopped?.();
    expect(session.problems).toEqual([]);
  });

  return session;
}
