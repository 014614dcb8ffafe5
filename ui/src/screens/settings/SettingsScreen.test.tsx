import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { installTransport } from "../../bridge";
import type { ClearOutcome, DictationSettings } from "../../model";
import { DEFAULT_SETTINGS } from "../../shared/settings";
import { cleanupNow, ScriptedShell, settle } from "../../testing/scripted-shell";
import { type SettingsProps, SettingsScreen } from "./SettingsScreen";

let shell: ScriptedShell;
let languages: string[];

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function stored(change: Partial<DictationSettings> = {}): DictationSettings {
  return { ...DEFAULT_SETTINGS, revision: 3, ...change };
}

beforeEach(() => {
  shell = new ScriptedShell();
  shell.answer("get_dictation_settings", stored());
  shell.answer("list_microphones", [{ id: "usb-1", name: "USB Mic" }]);
  shell.answer("list_file_transcriptions", []);
  shell.answer("get_history_enabled", true);
  languages = [];
});

afterEach(() => {
  cleanupNow();
  installTransport(null);
  vi.useRealTimers();
});

function props(change: Partial<SettingsProps> = {}): SettingsProps {
  return {
    english: false,
    initialTab: "general",
    focusDictationShortcut: false,
    active: false,
    microphoneFallback: false,
    holdKey: "Control_R",
    launchAtLogin: false,
    updateInfo: null,
    updateState: { phase: "idle", downloaded: 0, total: null },
    appInfo: { version: "1.4.0" },
    onLaunchAtLogin: async () => {},
    onCheckUpdate: () => {},
    onInstallUpdate: () => {},
    onAction: () => {},
    onClearData: async () => ({ outcome: "complete", issues: [] }),
    onLanguageChange: (language) => languages.push(language),
    onReplayOnboarding: () => {},
    ...change,
  };
}

async function draw(change: Partial<SettingsProps> = {}) {
  const view = render(<SettingsScreen {...props(change)} />);
  await act(() => settle());
  return view;
}

const toggle = (name: string) => screen.getByRole("switch", { name }) as HTMLButtonElement;
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const savesSent = () => shell.calls.filter((call) => call.cmd === "save_dictation_settings");
const captures = () => shell.calls.filter((call) => call.cmd === "capture_shortcut");

describe("saving", () => {
  test("a save that meets a newer revision shows the message, keeps the values and reads nothing again", async () => {
    const held = shell.hold("save_dictation_settings");
    await draw({ initialTab: "system" });
    fireEvent.click(toggle("识别后自动输入"));
    await act(() => settle());
    expect(savesSent()[0]?.args.settings).toMatchObject({ autoPaste: false, revision: 3, playStartSound: true });
    // One save at a time: every control waits.
    expect(toggle("开始录音提示音").disabled).toBe(true);
    held[0]?.reject("SETTINGS_CHANGED");
    await act(() => settle());
    expect(screen.getByRole("alert").textContent).toBe("设置已被其他操作更新，请重试；现有值已保留。");
    expect(toggle("识别后自动输入").getAttribute("aria-checked")).toBe("true");
    expect(toggle("开始录音提示音").disabled).toBe(false);
    expect(shell.count("get_dictation_settings")).toBe(1);
    expect(languages).toEqual(["zh-CN"]);
  });

  test("a saved answer becomes the document and its language goes to the shell; the screen speaks it", async () => {
    shell.handle("save_dictation_settings", (args) => ({
      ok: { ...(args.settings as DictationSettings), revision: 4 },
    }));
    await draw({ initialTab: "system" });
    const menu = screen.getByRole("combobox", { name: "界面语言" });
    fireEvent.change(menu, { target: { value: "en-US" } });
    await act(() => settle());
    expect(languages).toEqual(["zh-CN", "en-US"]);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Settings");
    expect(toggle("Automatically insert results")).toBeTruthy();
  });

  test("events: an older revision is ignored, a newer one replaces the copy; settings errors are worded", async () => {
    await draw({ initialTab: "system" });
    act(() => shell.emit("quorvel://settings-changed", stored({ revision: 2, autoPaste: false })));
    expect(toggle("识别后自动输入").getAttribute("aria-checked")).toBe("true");
    act(() => shell.emit("quorvel://settings-changed", stored({ revision: 4, autoPaste: false })));
    expect(toggle("识别后自动输入").getAttribute("aria-checked")).toBe("false");
    act(() => shell.emit("quorvel://settings-error", "SHORTCUT_LISTENER_UNAVAILABLE"));
    expect(screen.getByRole("alert").textContent).toBe("快捷键监听未能启动，请在「系统」中重新检查。");
  });

  test("texts follow the loaded document, not the shell's language", async () => {
    shell.answer("get_dictation_settings", stored({ uiLanguage: "en-US" }));
    await draw({ english: false });
    expect(button(/^Dictation shortcut: /)).toBeTruthy();
    expect(screen.getByText("Hold Right Ctrl to talk.", { exact: false })).toBeTruthy();
  });

  test("asked to focus the dictation shortcut, the screen opens General once loaded and focuses it", async () => {
    const read = shell.hold("get_dictation_settings");
    await draw({ initialTab: "system", focusDictationShortcut: true });
    read[0]?.resolve(stored());
    await act(() => settle());
    expect(button("通用").getAttribute("aria-pressed")).toBe("true");
    expect(document.activeElement).toBe(button(/^听写快捷键: /));
  });

  test("a failed load says so and offers no controls", async () => {
    shell.fail("get_dictation_settings", "STORE_READ_FAILED");
    await draw();
    expect(screen.getByRole("alert").textContent).toBe("无法读取已保存设置，请重新打开设置后重试。");
    expect(screen.queryByRole("switch")).toBeNull();
  });

  test("with the text model off, the assistant and selected-text controls are off, dictation is not", async () => {
    shell.answer("get_dictation_settings", stored({ textModel: "disabled" }));
    await draw();
    expect(button(/^听写快捷键: /).disabled).toBe(false);
    for (const name of [/^语音助手快捷键: /, /^润色: /, /^翻译: /, /^重写: /]) expect(button(name).disabled).toBe(true);
    expect(toggle("智能整理").disabled).toBe(true);
    expect((screen.getByRole("combobox", { name: "输出语言" }) as HTMLSelectElement).disabled).toBe(true);
    expect((screen.getByRole("combobox", { name: "翻译目标" }) as HTMLSelectElement).disabled).toBe(true);
  });

  test("a saved microphone no longer listed stays selected as unavailable, with the note", async () => {
    shell.answer("get_dictation_settings", stored({ microphoneId: "gone" }));
    await draw();
    const menu = screen.getByRole("combobox", { name: "麦克风" }) as HTMLSelectElement;
    expect(menu.value).toBe("gone");
    expect(Array.from(menu.options, (option) => option.text)).toEqual([
      "默认",
      "USB Mic",
      "已保存的麦克风（当前不可用）",
    ]);
    expect(screen.getByText("所选麦克风暂不可用时将使用系统默认麦克风，已保存的选择会保留。")).toBeTruthy();
  });

  test("reset saves the five default bindings and closes only after the save succeeded", async () => {
    shell.fail("save_dictation_settings", "SESSION_BUSY");
    await draw();
    fireEvent.click(button("恢复默认"));
    const dialog = screen.getByRole("dialog", { name: "恢复默认快捷键？" });
    expect(dialog.textContent).toContain("听写恢复为 左 Alt + Space");
    fireEvent.click(screen.getAllByRole("button", { name: "恢复默认" }).at(-1) as HTMLElement);
    await act(() => settle());
    expect(savesSent()[0]?.args.settings).toMatchObject({ shortcuts: DEFAULT_SETTINGS.shortcuts });
    expect(screen.queryByRole("dialog")).not.toBeNull();
    shell.handle("save_dictation_settings", (args) => ({ ok: args.settings }));
    fireEvent.click(screen.getAllByRole("button", { name: "恢复默认" }).at(-1) as HTMLElement);
    await act(() => settle());
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("shortcut capture", () => {
  test("phases follow the events of the own session only; Escape cancels it and a late answer is ignored", async () => {
    const held = shell.hold("capture_shortcut");
    await draw();
    fireEvent.click(button(/^润色: /));
    await act(() => settle());
    const sessionId = captures()[0]?.args.sessionId as string;
    expect(sessionId).toMatch(UUID);
    expect(captures()[0]?.args.target).toBe("polish");
    const body = () => document.querySelector(".capture-body") as HTMLElement;
    expect(body().dataset.phase).toBe("preparing");
    expect(body().textContent).toContain("正在准备快捷键捕获…");
    // Every control waits while the dialog is open.
    expect(button(/^听写快捷键: /).disabled).toBe(true);

    act(() => shell.emit("quorvel://shortcut-capture-ready", { sessionId: "another" }));
    expect(body().dataset.phase).toBe("preparing");
    act(() => shell.emit("quorvel://shortcut-capture-ready", { sessionId }));
    expect(body().dataset.phase).toBe("waiting");
    expect(body().textContent).toContain("等待按键…");
    const binding = { target: "polish", keyCode: 0, modifiers: 1 };
    act(() => shell.emit("quorvel://shortcut-capture-changed", { sessionId: "another", binding }));
    expect(body().dataset.phase).toBe("waiting");
    act(() => shell.emit("quorvel://shortcut-capture-changed", { sessionId, binding }));
    expect(body().dataset.phase).toBe("holding");
    expect(body().textContent).toContain("左 Ctrl + A");

    fireEvent.keyDown(window, { key: "Escape" });
    await act(() => settle());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(shell.calls.filter((call) => call.cmd === "cancel_shortcut_capture")).toEqual([
      { cmd: "cancel_shortcut_capture", args: { sessionId } },
    ]);

    // A new capture, then the first one's answer arrives late: nothing changes.
    fireEvent.click(button(/^听写快捷键: /));
    await act(() => settle());
    const second = captures()[1]?.args.sessionId as string;
    expect(second).not.toBe(sessionId);
    held[0]?.resolve({ settings: stored({ revision: 9, autoPaste: false }), errorCode: null, cancelled: false });
    await act(() => settle());
    expect(screen.queryByRole("dialog")).not.toBeNull();
    expect(body().dataset.phase).toBe("preparing");

    const saved = stored({ revision: 4, shortcuts: [{ target: "dictation", keyCode: 122, modifiers: 0 }] });
    held[1]?.resolve({ settings: saved, errorCode: null, cancelled: false });
    await act(() => settle());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(button(/^听写快捷键: /).getAttribute("aria-label")).toBe("听写快捷键: F1");
    expect(languages).toEqual(["zh-CN", "zh-CN"]);
  });

  test("an error code shows its message; Record again starts a new session for the same target", async () => {
    shell.answer("capture_shortcut", { settings: null, errorCode: "MULTIPLE_PRIMARY_KEYS", cancelled: false });
    await draw();
    fireEvent.click(button(/^语音助手快捷键: /));
    await act(() => settle());
    expect(document.querySelector<HTMLElement>(".capture-body")?.dataset.phase).toBe("error");
    expect(screen.getByRole("dialog").textContent).toContain("一次只能设置一个主键，请重新录制。");
    shell.fail("capture_shortcut", "HOTKEY_CAPTURE_TIMEOUT");
    fireEvent.click(button("重新录制"));
    await act(() => settle());
    expect(captures().map((call) => call.args.target)).toEqual(["voiceAssistant", "voiceAssistant"]);
    expect(captures()[1]?.args.sessionId).not.toBe(captures()[0]?.args.sessionId);
    expect(screen.getByRole("dialog").textContent).toContain("等待快捷键超时，请重试。");
  });

  test("leaving the screen cancels the running capture; no capture starts while active", async () => {
    shell.hold("capture_shortcut");
    const view = await draw();
    fireEvent.click(button(/^听写快捷键: /));
    await act(() => settle());
    const sessionId = captures()[0]?.args.sessionId;
    act(() => view.unmount());
    await act(() => settle());
    expect(shell.calls.filter((call) => call.cmd === "cancel_shortcut_capture")).toEqual([
      { cmd: "cancel_shortcut_capture", args: { sessionId } },
    ]);

    cleanupNow();
    await draw({ active: true });
    expect(button(/^听写快捷键: /).disabled).toBe(true);
    expect(screen.getByText("请完成或取消当前任务后再设置快捷键。其他修改用于下一次任务。")).toBeTruthy();
  });
});

describe("the update row", () => {
  test("gated by the task list read a second after each answer; install only while every task is idle", async () => {
    vi.useFakeTimers();
    const answers: unknown[] = [[{ busy: true }], "no list", [{ busy: false }]];
    shell.handle("list_file_transcriptions", () => ({ ok: answers.shift() ?? [] }));
    const installs: number[] = [];
    const view = await draw({
      initialTab: "system",
      updateInfo: { available: true, version: "2.0.0" },
      updateState: { phase: "available", downloaded: 0, total: null },
      onInstallUpdate: () => installs.push(1),
    });
    const install = () => button("下载并安装");
    expect(install().disabled).toBe(true);
    expect(screen.getByText("请完成当前任务后再安装更新。")).toBeTruthy();
    expect(shell.count("list_file_transcriptions")).toBe(1);

    await act(async () => {
      vi.advanceTimersByTime(1000);
      await settle();
    });
    expect(shell.count("list_file_transcriptions")).toBe(2);
    expect(install().disabled).toBe(true);
    expect(screen.getByText("正在确认后台任务状态，确认后可安装更新。")).toBeTruthy();

    await act(async () => {
      vi.advanceTimersByTime(1000);
      await settle();
    });
    expect(install().disabled).toBe(false);
    expect(screen.getByText("发现新版本 2.0.0")).toBeTruthy();
    fireEvent.click(install());
    expect(installs).toEqual([1]);

    act(() => view.unmount());
    await act(async () => {
      vi.advanceTimersByTime(5000);
      await settle();
    });
    expect(shell.count("list_file_transcriptions")).toBe(3);
  });
});

describe("history and local data", () => {
  test("clearing local data: the dialog stays while it runs, then the partial labels show once each", async () => {
    let finish: (outcome: ClearOutcome) => void = () => {};
    const onClearData = () => new Promise<ClearOutcome>((resolve) => (finish = resolve));
    await draw({ initialTab: "system", onClearData });
    fireEvent.click(button("一键清空本地数据"));
    fireEvent.click(button("确认清空"));
    await act(() => settle());
    expect(screen.getAllByRole("button", { name: "正在清理…" })).toHaveLength(2);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).not.toBeNull();
    act(() =>
      finish({
        outcome: "partial",
        issues: [
          { category: "controlledAudio", code: "IO" },
          { category: "controlledAudio", code: "IO" },
          { category: "importCache", code: "IO" },
        ],
        refreshFailed: true,
      }),
    );
    await act(() => settle());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getAllByRole("alert").map((alert) => alert.textContent)).toEqual([
      "部分数据已清理，未完成：受控音频副本、导入缓存。可重试。",
      "清理已执行，但页面刷新失败。请重新打开页面查看。",
    ]);
  });

  test.each([
    ["LOCAL_DATA_BUSY", "请先结束正在进行的任务，再清空本地数据。"],
    ["CLEAR_FAILED", "本地数据清理失败，请重试。"],
  ])("a clearing that fails with %s keeps the dialog open", async (code, text) => {
    await draw({ initialTab: "system", onClearData: () => Promise.reject(code) });
    fireEvent.click(button("一键清空本地数据"));
    fireEvent.click(button("确认清空"));
    await act(() => settle());
    expect(screen.getByRole("dialog").textContent).toContain(text);
  });

  test("history: disabled until read; a switch shows its value only after success; clearing reports", async () => {
    const read = shell.hold("get_history_enabled");
    await draw({ initialTab: "system" });
    expect(toggle("保存历史").disabled).toBe(true);
    expect(button("清空历史").disabled).toBe(true);
    read[0]?.resolve(true);
    await act(() => settle());
    shell.fail("set_history_enabled", "STORE_WRITE_FAILED");
    fireEvent.click(toggle("保存历史"));
    await act(() => settle());
    expect(toggle("保存历史").getAttribute("aria-checked")).toBe("true");
    expect(screen.getByRole("alert").textContent).toBe("保存历史设置失败，原设置未更改。");

    const clear = shell.hold("clear_local_entries");
    fireEvent.click(button("清空历史"));
    const dialog = screen.getByRole("dialog", { name: "清空全部历史？" });
    fireEvent.click(dialog.querySelector(".button.danger") as HTMLElement);
    await act(() => settle());
    expect(shell.calls.find((call) => call.cmd === "clear_local_entries")?.args).toEqual({ kind: "history" });
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).not.toBeNull();
    clear[0]?.resolve(null);
    await act(() => settle());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("status").textContent).toBe("已清空文字历史和关联录音。");
  });

  test("a failed launch-at-login change shows the settings message", async () => {
    await draw({ initialTab: "system", onLaunchAtLogin: () => Promise.reject("LAUNCH_AT_LOGIN_APPROVAL_REQUIRED") });
    fireEvent.click(toggle("登录时自动启动"));
    await act(() => settle());
    expect(screen.getByRole("alert").textContent).toBe("请在桌面的「启动应用程序」设置中允许阔维，然后重新检查。");
  });
});
