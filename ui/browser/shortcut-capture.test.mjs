// A shortcut recorded from the Settings screen to its end: the real program in its web shell on a
// desktop of its own (Xvfb, openbox), against the fake service, in headless Chromium. The user
// finished the first-use guide on this desktop before and has accessibility switched on, so the
// program's own permission answers stand and its X11 key listener starts with the capture. The
// chord is pressed on the desktop's keyboard through XTest; the page shows the keys while they are
// held, and once they are released the capture ends with the new binding on the screen and in the
// program's stored settings, and the chord then starts and ends a dictation.
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { expect, test } from "vitest";
import { startDesktop } from "./desktop.mjs";
import { pageSession } from "./page_session.mjs";

const SETTLED_MS = 60_000;

let desktop;

// Accessibility switched on for the session, as the desktop's settings do.
const switchOnAccessibility = () =>
  promisify(execFile)("gdbus", [
    "call",
    "--session",
    "--dest",
    "org.a11y.Bus",
    "--object-path",
    "/org/a11y/bus",
    "--method",
    "org.freedesktop.DBus.Properties.Set",
    "org.a11y.Status",
    "IsEnabled",
    "<true>",
  ]);

// Each test's program runs on a desktop of its own, with accessibility on.
const session = pageSession({
  async program() {
    desktop = await startDesktop();
    await switchOnAccessibility();
    return { signedIn: true, env: { ...desktop.env, QUORVEL_PROGRAM_ONBOARDED: "desktop" } };
  },
  async stopped() {
    await desktop.stop();
  },
});

const snapshot = async () => (await session.call("get_mac_snapshot")).ok;
const storedDictationShortcut = async () => {
  const { ok } = await session.call("get_dictation_settings");
  return ok.shortcuts.find((binding) => binding.target === "dictation");
};

test("a chord held on the desktop's keyboard is shown, and once released becomes the saved dictation shortcut", async () => {
  const { page } = session;
  await session.openScreens();
  await page.locator(".main-sidebar .sidebar-item").nth(5).click();
  const shortcut = page.getByRole("button", { name: /^听写快捷键: / });
  await shortcut.waitFor({ timeout: SETTLED_MS });
  expect(await shortcut.getAttribute("aria-label")).toBe("听写快捷键: 左 Alt + Space");

  await shortcut.click();
  const dialog = page.getByRole("dialog", { name: "设置快捷键" });
  const body = dialog.locator(".capture-body");
  await expect.poll(() => body.getAttribute("data-phase"), { timeout: SETTLED_MS }).toBe("waiting");
  await session.keepAtWidths("shortcut-capture-waiting-zh");

  // Held: the keys so far, from the program's capture events.
  await desktop.keys("keydown", "Control_L", "Shift_L", "k");
  await expect.poll(() => body.getAttribute("data-phase"), { timeout: SETTLED_MS }).toBe("holding");
  await expect
    .poll(() => body.locator(".capture-keys").textContent(), { timeout: SETTLED_MS })
    .toBe("左 Ctrl + 左 Shift + K");
  await session.keepAtWidths("shortcut-capture-holding-zh");

  // Released: the capture ends with the chord saved and shown.
  await desktop.keys("keyup", "k", "Shift_L", "Control_L");
  await dialog.waitFor({ state: "detached", timeout: SETTLED_MS });
  await expect
    .poll(() => shortcut.getAttribute("aria-label"), { timeout: SETTLED_MS })
    .toBe("听写快捷键: 左 Ctrl + 左 Shift + K");
  expect(await page.locator(".settings-screen .alert").count()).toBe(0);
  // K with the left Control and the left Shift, in the program's key codes and modifier bits.
  expect(await storedDictationShortcut()).toMatchObject({ keyCode: 40, modifiers: 0b1_0001 });
  await session.keepAtWidths("shortcut-capture-recorded-zh");

  // The program keeps it: a reloaded page reads it back.
  await page.reload();
  await page.locator(".main-sidebar").waitFor({ timeout: SETTLED_MS });
  await page.locator(".main-sidebar .sidebar-item").nth(5).click();
  await expect
    .poll(() => shortcut.getAttribute("aria-label"), { timeout: SETTLED_MS })
    .toBe("听写快捷键: 左 Ctrl + 左 Shift + K");

  // And the program listens for it: the chord pressed and released starts a dictation, pressed
  // again ends its recording.
  const before = await snapshot();
  await desktop.keys("key", "Control_L+Shift_L+k");
  await expect
    .poll(async () => (await snapshot()).taskVersion, { timeout: SETTLED_MS })
    .toBeGreaterThan(before.taskVersion);
  await expect.poll(async () => (await snapshot()).stage, { timeout: SETTLED_MS }).toBe("recording");
  await desktop.keys("key", "Control_L+Shift_L+k");
  await expect.poll(async () => (await snapshot()).stage, { timeout: SETTLED_MS }).not.toBe("recording");
});
