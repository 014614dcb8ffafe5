import { describe, expect, test } from "vitest";
import { settingsMessage } from "../../messages";
import type { UpdatePhase, UpdateState } from "../../model";
import { DEFAULT_SETTINGS } from "../../shared/settings";
import { clearResultLines, fileTaskState, followed, updateView } from "./rules";

describe("settings messages", () => {
  test.each([
    ["SETTINGS_CHANGED", false, "设置已被其他操作更新，请重试；现有值已保留。"],
    ["SETTINGS_CHANGED", true, "Settings changed in another operation. Your values were preserved. Try again."],
    // Anywhere in the text, with detail around it.
    ["save failed: SHORTCUT_CONFLICT (polish)", false, "该快捷键已用于其他功能，原设置已保留。"],
    // The first code of the table wins, not the first in the text.
    ["SESSION_BUSY then SETTINGS_CHANGED", false, "设置已被其他操作更新，请重试；现有值已保留。"],
    ["HOTKEY_CAPTURE_TIMEOUT", true, "Shortcut capture timed out. Try again."],
    ["TEXT_MODEL_DISABLED", false, "请先在「模型」中启用文字模型。"],
    ["LAUNCH_AT_LOGIN_APPROVAL_REQUIRED: SESSION_BUSY", true, expect.stringContaining("startup applications")],
  ])("%s (English %s)", (error, english, message) => {
    expect(settingsMessage(error, english)).toEqual(message);
  });

  test("any other error is worded with the first 200 UTF-16 units of its text", () => {
    expect(settingsMessage("STORE_WRITE_FAILED", false)).toBe("操作失败，原设置已保留。（STORE_WRITE_FAILED）");
    expect(settingsMessage(new Error("broken"), true)).toBe(
      "The operation failed. Your previous setting was preserved. (Error: broken)",
    );
    // "😀" is two UTF-16 units: 99 of them and one more unit make 200.
    const long = `${"😀".repeat(99)}ab${"x".repeat(300)}`;
    const message = settingsMessage(long, false);
    expect(message).toBe(`操作失败，原设置已保留。（${"😀".repeat(99)}ab）`);
  });
});

describe("the document the screen follows", () => {
  test("an older answer or event does not replace a newer copy; missing keys take their defaults", () => {
    const newer = { ...DEFAULT_SETTINGS, revision: 5, autoPaste: false };
    expect(followed(newer, { ...DEFAULT_SETTINGS, revision: 4 })).toBeNull();
    expect(followed(newer, { revision: 5, playStopSound: true })).toMatchObject({
      revision: 5,
      playStopSound: true,
      autoPaste: true,
    });
    expect(followed(null, { revision: 1 })?.revision).toBe(1);
  });
});

describe("file tasks for the update gate", () => {
  test.each([
    [[{ busy: false }, { busy: true }], "busy"],
    [[{ busy: false }], "idle"],
    [[], "idle"],
    [null, "unknown"],
    [{ busy: true }, "unknown"],
  ])("%j is %s", (answer, state) => {
    expect(fileTaskState(answer)).toBe(state);
  });
});

describe("the update row", () => {
  const state = (phase: UpdatePhase, downloaded = 0, total: number | null = null): UpdateState => ({
    phase,
    downloaded,
    total,
  });
  const available = { available: true, version: "2.1.0" };
  test.each([
    // info, state, tasks, active → label, description, disabled
    [null, state("idle"), "idle", false, "检查更新", "可手动检查是否有新版本", false],
    [null, state("checking"), "idle", false, "正在检查更新", "可手动检查是否有新版本", true],
    [null, state("upToDate"), "unknown", false, "检查更新", "已是最新版本", false],
    [null, state("failed"), "idle", false, "检查更新", "更新未完成，当前版本仍可正常使用", false],
    [available, state("available"), "idle", false, "下载并安装", "发现新版本 2.1.0", false],
    [available, state("available"), "busy", false, "下载并安装", "请完成当前任务后再安装更新。", true],
    [available, state("available"), "unknown", false, "下载并安装", "正在确认后台任务状态，确认后可安装更新。", true],
    [available, state("available"), "idle", true, "完成当前任务后更新", "发现新版本 2.1.0", true],
    [available, state("blocked"), "idle", false, "下载并安装", "请完成当前任务后再安装更新。", false],
    [available, state("downloading"), "idle", false, "正在下载", "发现新版本 2.1.0", true],
    [available, state("downloading", 50, 200), "idle", false, "正在下载 25%", "发现新版本 2.1.0", true],
    [available, state("downloading", 500, 200), "idle", false, "正在下载 100%", "发现新版本 2.1.0", true],
    [available, state("downloading", 5, 0), "idle", false, "正在下载", "发现新版本 2.1.0", true],
    [available, state("installing"), "idle", false, "正在安装，即将重启", "发现新版本 2.1.0", true],
    [available, state("restartRequired"), "idle", false, "正在安装，即将重启", "发现新版本 2.1.0", true],
  ] as const)("%j %j tasks %s active %s", (info, update, tasks, active, label, description, disabled) => {
    const view = updateView(info, update, tasks, active, false);
    expect(view).toMatchObject({ label, description, disabled, install: info !== null });
  });

  test("English words the available version", () => {
    expect(updateView({ available: true, version: "3.0" }, state("available"), "idle", false, true)).toMatchObject({
      label: "Download and install",
      description: "Version 3.0 is available",
    });
  });
});

describe("the outcome of clearing local data", () => {
  test("complete is a status; refreshFailed adds its alert", () => {
    expect(clearResultLines({ outcome: "complete", issues: [] }, false)).toEqual([
      { text: "本地数据已清空", alert: false },
    ]);
    expect(clearResultLines({ outcome: "complete", refreshFailed: true }, true)).toEqual([
      { text: "Local data cleared.", alert: false },
      { text: "Cleanup ran, but the view could not refresh. Reopen the page to check.", alert: true },
    ]);
  });

  test("each category is named once, in order of first appearance", () => {
    const issues = [
      { category: "fileTasks", code: "A" },
      { category: "history", code: "B" },
      { category: "fileTasks", code: "C" },
    ];
    expect(clearResultLines({ outcome: "partial", issues }, false)).toEqual([
      { text: "部分数据已清理，未完成：文件任务、历史。可重试。", alert: true },
    ]);
    expect(clearResultLines({ outcome: "failed", issues }, true)).toEqual([
      { text: "Could not clear local data. Unfinished: file tasks, history. You can retry.", alert: true },
    ]);
  });

  test("an unknown or missing category is named as other data, never by its raw name", () => {
    const lines = clearResultLines({ outcome: "partial", issues: [{ category: "toString" }, { code: "X" }] }, false);
    expect(lines).toEqual([{ text: "部分数据已清理，未完成：其他数据。可重试。", alert: true }]);
  });
});
