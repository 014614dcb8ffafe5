import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, expect, test } from "vitest";
import { installTransport } from "../../bridge";
import type { DictationSettings } from "../../model";
import { DEFAULT_SETTINGS } from "../../shared/settings";
import { cleanupNow, ScriptedShell, settle } from "../../testing/scripted-shell";
import { AccountPrivacy } from "./AccountPrivacy";

let shell: ScriptedShell;
const document = (patch: Partial<DictationSettings>): DictationSettings => ({ ...DEFAULT_SETTINGS, ...patch });

beforeEach(() => {
  shell = new ScriptedShell();
  shell
    .answer("get_settings", document({ revision: 3 }))
    .answer("get_context_permissions", { accessibility: true, screenRecording: false });
});
afterEach(() => {
  cleanupNow();
  installTransport(null);
});

async function show() {
  render(<AccountPrivacy english={false} />);
  await act(() => settle());
}

const ocr = () => screen.getByRole("switch", { name: "屏幕文字 OCR" });

test("a switch saves the whole document changed in its one key", async () => {
  shell.handle("update_settings", (args) => ({ ok: { ...(args.settings as DictationSettings), revision: 4 } }));
  await show();
  await act(async () => {
    fireEvent.click(ocr());
    await settle();
  });
  const saved = shell.calls.find((call) => call.cmd === "update_settings")?.args.settings as DictationSettings;
  expect(saved).toEqual(
    document({ revision: 3, contextSources: { ...DEFAULT_SETTINGS.contextSources, screenOcr: false } }),
  );
  expect(ocr().getAttribute("aria-checked")).toBe("false");
  // only the missing permission is offered
  expect(screen.queryByRole("button", { name: "授权辅助功能" })).toBeNull();
  expect(screen.getByRole("button", { name: "授权屏幕录制" })).toBeTruthy();
});

test("an older pushed document does not replace a newer copy; a newer one does", async () => {
  await show();
  await act(async () => {
    shell.emit(
      "quorvel://settings-changed",
      document({ revision: 2, contextSources: { ...DEFAULT_SETTINGS.contextSources, screenOcr: false } }),
    );
    await settle();
  });
  expect(ocr().getAttribute("aria-checked")).toBe("true");
  await act(async () => {
    shell.emit(
      "quorvel://settings-changed",
      document({ revision: 5, contextSources: { ...DEFAULT_SETTINGS.contextSources, screenOcr: false } }),
    );
    await settle();
  });
  expect(ocr().getAttribute("aria-checked")).toBe("false");
});

test("SETTINGS_CHANGED reloads the settings and keeps the error shown", async () => {
  shell.fail("update_settings", "SETTINGS_CHANGED");
  await show();
  shell.answer("get_settings", document({ revision: 9, contextAwarenessEnabled: false }));
  await act(async () => {
    fireEvent.click(ocr());
    await settle();
  });
  expect(screen.getByRole("alert").textContent).toBe("设置未能保存，已保留原值。请重试。");
  expect(screen.getByRole("switch", { name: "上下文参考" }).getAttribute("aria-checked")).toBe("false");
});

test("a migration error keeps every switch disabled", async () => {
  shell.answer("get_settings", document({ revision: 1, contextMigrationError: "CONTEXT_MIGRATION_FAILED" }));
  await show();
  expect(screen.getByRole("alert")).toBeTruthy();
  for (const toggle of screen.getAllByRole("switch")) expect(toggle.hasAttribute("disabled")).toBe(true);
});
