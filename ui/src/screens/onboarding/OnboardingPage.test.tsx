import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { installTransport } from "../../bridge";
import { INITIAL_SNAPSHOT, type PermissionAnswer, type Snapshot } from "../../model";
import { cleanupNow, ScriptedShell, settle } from "../../testing/scripted-shell";
import { OnboardingPage, type OnboardingPageProps } from "./OnboardingPage";
import { PermissionPanel } from "./PermissionPanel";

const granted = {
  accessibility: true,
  inputMonitoring: true,
  inputMonitoringEffective: true,
  inputMonitoringRestartSuggested: false,
  microphone: "granted" as const,
};
const GUIDE = 7;

let shell: ScriptedShell;
let onDone: ReturnType<typeof vi.fn<() => void>>;
let onBack: ReturnType<typeof vi.fn<() => void>>;
let onCheck: ReturnType<typeof vi.fn<() => Promise<PermissionAnswer>>>;

function snapshot(patch: Partial<Snapshot> = {}): Snapshot {
  return { ...INITIAL_SNAPSHOT, ...granted, onboardingInput: { guideId: GUIDE, mode: null }, ...patch };
}

function testing(stage: Snapshot["stage"], patch: Partial<Snapshot> = {}): Snapshot {
  return snapshot({
    stage,
    onboardingTestSession: 3,
    taskVersion: 3,
    onboardingInput: { guideId: GUIDE, mode: "fn" },
    ...patch,
  });
}

function props(patch: Partial<OnboardingPageProps> = {}): OnboardingPageProps {
  return {
    snapshot: snapshot(),
    manual: false,
    english: false,
    checking: false,
    checkError: "",
    available: true,
    authorized: true,
    serviceMessage: "云端听写可用",
    holdKey: "Control_R",
    onCheck,
    onRetryService: () => {},
    onDone,
    onBack,
    ...patch,
  };
}

async function draw(patch: Partial<OnboardingPageProps> = {}) {
  const drawn = render(<OnboardingPage {...props(patch)} />);
  await act(() => settle());
  return {
    ...drawn,
    update: async (next: Partial<OnboardingPageProps>) => {
      drawn.rerender(<OnboardingPage {...props({ ...patch, ...next })} />);
      await act(() => settle());
    },
  };
}

const phase = () => document.querySelector(".onboarding-page")?.getAttribute("data-phase");
const modes = () =>
  shell.calls.filter((call) => call.cmd === "set_onboarding_input_mode").map((call) => call.args.mode ?? null);

async function click(name: string | RegExp) {
  fireEvent.click(screen.getByRole("button", { name }));
  await act(() => settle());
}

beforeEach(() => {
  shell = new ScriptedShell().answer("enter_onboarding_input", { guideId: GUIDE, mode: null });
  onDone = vi.fn<() => void>();
  onBack = vi.fn<() => void>();
  onCheck = vi.fn(async () => granted);
});

afterEach(() => {
  cleanupNow();
  installTransport(null);
});

describe("entering the guide input", () => {
  test("enters once when shown, then leaves with its guide id when removed", async () => {
    const { unmount } = await draw();
    expect(shell.count("enter_onboarding_input")).toBe(1);
    expect(screen.getByRole("button", { name: "继续" })).toHaveProperty("disabled", false);
    act(() => unmount());
    await act(() => settle());
    expect(shell.calls.filter((call) => call.cmd === "leave_onboarding_input")).toEqual([
      { cmd: "leave_onboarding_input", args: { guideId: GUIDE } },
    ]);
  });

  test("a page that unloads leaves its input, so that the next page can enter", async () => {
    await draw();
    act(() => {
      window.dispatchEvent(new Event("pagehide"));
    });
    await act(() => settle());
    expect(shell.calls.filter((call) => call.cmd === "leave_onboarding_input").map((call) => call.args)).toEqual([
      { guideId: GUIDE },
    ]);
  });

  test("a focus while the first entering runs shares its call", async () => {
    const held = shell.hold("enter_onboarding_input");
    await draw();
    act(() => {
      window.dispatchEvent(new Event("focus"));
      window.dispatchEvent(new Event("focus"));
    });
    await act(() => settle());
    expect(shell.count("enter_onboarding_input")).toBe(1);
    expect(screen.getByRole("button", { name: "重试" })).toHaveProperty("disabled", true);
    held[0]?.resolve({ guideId: GUIDE, mode: null });
    await act(() => settle());
    expect(screen.getByRole("button", { name: "继续" })).toHaveProperty("disabled", false);
  });

  test("a guide removed while entering leaves the input it was given at once", async () => {
    const held = shell.hold("enter_onboarding_input");
    const { unmount } = await draw();
    act(() => unmount());
    held[0]?.resolve({ guideId: 9, mode: null });
    await act(() => settle());
    expect(shell.calls.filter((call) => call.cmd === "leave_onboarding_input").map((call) => call.args)).toEqual([
      { guideId: 9 },
    ]);
  });

  test("a failed first entering shows the busy message; Retry enters again and Continue appears", async () => {
    shell.fail("enter_onboarding_input", "FILE_TASK_BUSY");
    await draw();
    expect(screen.getByRole("alert").textContent).toBe("其他任务正在处理，请完成或取消后重试。");
    shell.answer("enter_onboarding_input", { guideId: GUIDE, mode: null });
    await click("重试");
    expect(shell.count("enter_onboarding_input")).toBe(2);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("button", { name: "继续" })).toBeTruthy();
    // On the first step the retry applies no mode.
    expect(modes().at(-1)).toBeNull();
  });

  test("an answer without a numeric guide id counts as a failure", async () => {
    shell.answer("enter_onboarding_input", { guideId: "7", mode: null });
    await draw();
    expect(screen.getByRole("button", { name: "重试" })).toBeTruthy();
    expect(shell.count("set_onboarding_input_mode")).toBe(0);
  });

  test("after the main window closed, the next focus enters again", async () => {
    await draw();
    act(() => shell.emit("quorvel://onboarding-input-closed", null));
    await act(() => settle());
    expect(screen.getByRole("button", { name: "重试" })).toBeTruthy();
    shell.answer("enter_onboarding_input", { guideId: 8, mode: null });
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    await act(() => settle());
    expect(shell.count("enter_onboarding_input")).toBe(2);
    expect(screen.getByRole("button", { name: "继续" })).toBeTruthy();
  });

  test("signed out, the guide waits; signing in enters and words a failure by its code", async () => {
    shell.fail("enter_onboarding_input", "ACCOUNT_SESSION_EXPIRED");
    const { update } = await draw({ authorized: false });
    expect(shell.count("enter_onboarding_input")).toBe(0);
    await update({ authorized: true });
    expect(shell.count("enter_onboarding_input")).toBe(1);
    expect(screen.getByRole("alert").textContent).toBe("登录状态已失效，请重新登录后继续。");
  });

  test("input errors: only this guide's, and never a stale one", async () => {
    await draw();
    act(() => {
      shell.emit("quorvel://onboarding-input-error", { guideId: 8, code: "ASR_EMPTY" });
      shell.emit("quorvel://onboarding-input-error", { guideId: GUIDE, code: "ONBOARDING_INPUT_STALE" });
    });
    expect(screen.queryByRole("alert")).toBeNull();
    act(() => shell.emit("quorvel://onboarding-input-error", { guideId: GUIDE, code: "MICROPHONE_PERMISSION_DENIED" }));
    expect(screen.getByRole("alert").textContent).toContain("麦克风权限已被拒绝");
  });
});

describe("the mode in the back end", () => {
  test("null on the first step, the way on the test step, nothing new while a session runs", async () => {
    const { update } = await draw();
    expect(modes()).toEqual([null]);
    await click("继续");
    expect(modes()).toEqual([null, "fn"]);
    expect(document.querySelector(".onboarding-waiting")?.textContent).toBe("等待快捷键");
    await update({ snapshot: snapshot({ stage: "recording", taskVersion: 5 }) });
    await update({ snapshot: snapshot({ stage: "processing", taskVersion: 5 }), available: false });
    expect(modes()).toEqual([null, "fn"]);
    // The session ended: the mode follows what is wanted now.
    await update({ snapshot: snapshot({ stage: "idle", taskVersion: 5 }), available: false });
    expect(modes()).toEqual([null, "fn", null]);
    expect(
      shell.calls
        .filter((call) => call.cmd === "set_onboarding_input_mode")
        .every((call) => call.args.guideId === GUIDE),
    ).toBe(true);
  });

  test("choosing the shortcut way applies it, and a failure shows its message", async () => {
    await draw();
    await click("继续");
    await click(/左 Alt \+ Space/);
    expect(modes().slice(-2)).toEqual(["dictation", "dictation"]);
    expect(screen.getByRole("button", { name: /左 Alt \+ Space/ }).getAttribute("aria-pressed")).toBe("true");
    shell.fail("set_onboarding_input_mode", "ONBOARDING_PERMISSIONS_REQUIRED");
    await click(/右 Ctrl 长按模式/);
    expect(screen.getByRole("alert").textContent).toBe("请先完成三项系统权限，再试一次听写。");
  });

  test("without a dictation shortcut only the hold key can be chosen", async () => {
    await draw({ shortcuts: [{ target: "dictation", keyCode: null, modifiers: 0 }] });
    await click("继续");
    expect(screen.getByRole("button", { name: /未设置听写快捷键/ })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: /右 Ctrl 长按模式/ })).toHaveProperty("disabled", false);
  });
});

describe("a test dictation", () => {
  test("goes through its phases, and finishing completes, leaves the input and ends the guide", async () => {
    const { update } = await draw();
    await click("继续");
    expect(phase()).toBe("ready");
    expect(screen.getByText("按住 右 Ctrl 开始说话")).toBeTruthy();
    await update({ snapshot: snapshot({ stage: "arming", onboardingInput: { guideId: GUIDE, mode: "fn" } }) });
    expect(phase()).toBe("arming");
    expect(screen.getByText("继续按住 右 Ctrl")).toBeTruthy();
    await update({ snapshot: testing("recording") });
    expect(phase()).toBe("recording");
    expect(screen.getAllByText("松开 右 Ctrl 结束录音")).toHaveLength(2);
    await click("完成录音");
    expect(shell.calls.find((call) => call.cmd === "stop_recording")?.args).toEqual({ expectedSession: 3 });
    await update({ snapshot: testing("finalizingAsr") });
    expect(phase()).toBe("processing");
    expect(screen.getByRole("button", { name: "正在识别…" })).toHaveProperty("disabled", true);
    await update({ snapshot: testing("completed", { resultVersion: 3, finalText: "明天下午三点开会。" }) });
    expect(phase()).toBe("result");
    expect(screen.getByText("识别成功")).toBeTruthy();
    expect(screen.getByRole("region", { name: "识别文字，可滚动" }).textContent).toBe("明天下午三点开会。");
    await click("完成并开始使用");
    const tail = shell.calls.slice(-2);
    expect(tail).toEqual([
      { cmd: "complete_onboarding_test", args: { session: 3 } },
      { cmd: "leave_onboarding_input", args: { guideId: GUIDE } },
    ]);
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  test("a completion the back end refused keeps the guide with its message", async () => {
    shell.fail("complete_onboarding_test", "ONBOARDING_STATE_SAVE_FAILED");
    await draw({ snapshot: testing("completed", { resultVersion: 3, finalText: "好" }) });
    await click("继续");
    await click("完成并开始使用");
    expect(onDone).not.toHaveBeenCalled();
    expect(screen.getByRole("alert").textContent).toBe("识别结果已保留，但引导完成状态未能保存，请重试。");
  });

  test("a completed onboarding ends the guide even when leaving the input fails", async () => {
    shell.fail("leave_onboarding_input", "SESSION_BUSY");
    const { unmount } = await draw({ snapshot: testing("completed", { resultVersion: 3, finalText: "好" }) });
    await click("继续");
    await click("完成并开始使用");
    expect(onDone).toHaveBeenCalledTimes(1);
    act(() => unmount());
    expect(shell.count("leave_onboarding_input")).toBe(1);
  });

  test("a failed test shows the confirmed original; testing again dismisses it and applies the way", async () => {
    const failed = testing("error", { resultVersion: 3, finalText: "原文在此", errorCode: "ASR_STREAM_CLOSED" });
    const { update } = await draw({ snapshot: failed });
    await click("继续");
    expect(phase()).toBe("retry");
    expect(screen.getByText("已确认原文")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("语音连接在最终结果前关闭，请重试。");
    const before = modes().length;
    await click("重新测试");
    expect(shell.calls.find((call) => call.cmd === "dismiss_onboarding_test")?.args).toEqual({ session: 3 });
    expect(modes().slice(before)).toEqual(["fn"]);
    await update({ snapshot: snapshot({ onboardingInput: { guideId: GUIDE, mode: "fn" } }) });
    expect(phase()).toBe("ready");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("a new test of this guide clears the previous error", async () => {
    shell.fail("set_onboarding_input_mode", "SESSION_BUSY");
    const { update } = await draw();
    await click("继续");
    expect(screen.getByRole("alert")).toBeTruthy();
    await update({ snapshot: testing("recording", { onboardingTestSession: 4, taskVersion: 4 }) });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("cancelling stops the own test only, and the recording shows as cancelled", async () => {
    const { update } = await draw({ snapshot: testing("recording") });
    await click("继续");
    await click("取消测试");
    expect(shell.calls.find((call) => call.cmd === "cancel_onboarding_test")?.args).toEqual({ session: 3 });
    await update({ snapshot: testing("idle") });
    expect(screen.getByText("录音已取消")).toBeTruthy();
    expect(phase()).toBe("retry");
  });

  test("another guide's test is not this guide's: no test controls", async () => {
    await draw({ snapshot: testing("recording", { onboardingInput: { guideId: 8, mode: "fn" } }) });
    await click("继续");
    expect(phase()).toBe("ready");
    expect(screen.queryByRole("button", { name: "完成录音" })).toBeNull();
  });
});

describe("leaving the guide", () => {
  test("a manual guide goes back to Settings after leaving its input; a refused leave stays", async () => {
    shell.fail("leave_onboarding_input", "SESSION_BUSY");
    await draw({ manual: true });
    await click("‹ 返回设置");
    expect(onBack).not.toHaveBeenCalled();
    expect(screen.getByRole("alert").textContent).toBe("其他任务正在处理，请完成或取消后重试。");
    shell.answer("leave_onboarding_input", null);
    await click("‹ 返回设置");
    expect(onBack).toHaveBeenCalledTimes(1);
  });

  test("an automatic guide has no way back, only its note", async () => {
    await draw();
    expect(screen.getByText("只需设置一次")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "‹ 返回设置" })).toBeNull();
  });
});

describe("the first step", () => {
  test("with all three granted: 3 of 3 ready and all set", async () => {
    await draw({ english: true });
    expect(screen.getByText("3 of 3 ready")).toBeTruthy();
    expect(screen.getByText("All set")).toBeTruthy();
    expect(screen.getByText("Ready to try dictation")).toBeTruthy();
  });

  test("a denied microphone is set up in the sound settings, then checked", async () => {
    await draw({ snapshot: snapshot({ microphone: "denied" }) });
    expect(screen.getByText("2 / 3 项已就绪")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "允许使用麦克风" })).toBeTruthy();
    const grant = screen.getAllByRole("button", { name: "前往授权" });
    expect(grant).toHaveLength(1);
    fireEvent.click(grant[0] as HTMLElement);
    await act(() => settle());
    expect(shell.calls.find((call) => call.cmd === "open_permission_settings")?.args).toEqual({ source: "microphone" });
    expect(shell.count("request_microphone")).toBe(0);
    expect(onCheck).toHaveBeenCalledTimes(1);
    expect(screen.getByText("检查完成，快捷键监听已就绪。")).toBeTruthy();
  });

  test("the guidance follows the permission acted on; a plain re-check leaves it", async () => {
    await draw({ snapshot: snapshot({ accessibility: false, microphone: "unknown" }) });
    expect(screen.getByRole("heading", { name: "允许辅助功能" })).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: "前往授权" })[2] as HTMLElement);
    await act(() => settle());
    expect(shell.count("request_microphone")).toBe(1);
    expect(screen.getByRole("heading", { name: "允许使用麦克风" })).toBeTruthy();
    expect(screen.getByText(/阔维会在 PulseAudio 中查找可用的麦克风/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "重新检查" }));
    await act(() => settle());
    expect(onCheck).toHaveBeenCalledTimes(2);
    expect(screen.getByRole("heading", { name: "允许使用麦克风" })).toBeTruthy();
  });

  test("Continue is disabled until the permissions are ready", async () => {
    await draw({ snapshot: snapshot({ accessibility: false }) });
    expect(screen.getByRole("button", { name: "继续" })).toHaveProperty("disabled", true);
    expect(screen.getByText("先完成辅助功能授权，再重新检查快捷键。")).toBeTruthy();
  });
});

describe("the permission panel", () => {
  const drawPanel = async (patch: Partial<Parameters<typeof PermissionPanel>[0]> = {}) => {
    render(
      <PermissionPanel
        snapshot={snapshot({ accessibility: false })}
        checking={false}
        checkError=""
        onCheck={onCheck}
        {...patch}
      />,
    );
    await act(() => settle());
  };

  test("settings rows: listening without Accessibility asks for Accessibility, and a failure keeps the states", async () => {
    shell.fail("request_accessibility", "SESSION_BUSY");
    await drawPanel();
    const rows = document.querySelectorAll(".settings-row");
    expect(rows).toHaveLength(3);
    expect(rows[0]?.textContent).toContain("监听尚未就绪 · X11 键盘事件可读取");
    fireEvent.click(screen.getAllByRole("button", { name: "授权" })[0] as HTMLElement);
    await act(() => settle());
    expect(shell.count("request_accessibility")).toBe(1);
    expect(onCheck).not.toHaveBeenCalled();
    expect(screen.getByRole("alert").textContent).toBe("请结束当前任务后再检查，现有录音和结果已保留。");
  });

  test("the last status and failure follow a change of the interface language", async () => {
    const { rerender } = render(
      <PermissionPanel
        snapshot={snapshot({ accessibility: false })}
        checking={false}
        checkError=""
        onCheck={onCheck}
      />,
    );
    fireEvent.click(screen.getAllByRole("button", { name: "重新检查" })[1] as HTMLElement);
    await act(() => settle());
    expect(screen.getByRole("status").textContent).toBe("检查完成，快捷键监听已就绪。");
    rerender(
      <PermissionPanel
        snapshot={snapshot({ accessibility: false })}
        english
        checking={false}
        checkError=""
        onCheck={onCheck}
      />,
    );
    expect(screen.getByRole("status").textContent).toBe("Checked. Shortcut listening is ready.");
  });

  test("nothing runs while the shell checks", async () => {
    await drawPanel({ checking: true });
    expect(screen.getByRole("status").textContent).toBe("正在检查权限…");
    for (const button of screen.getAllByRole("button")) expect(button).toHaveProperty("disabled", true);
  });

  test("a stalled listener without key-event access offers the separate request", async () => {
    const stalled = snapshot({
      inputMonitoring: false,
      inputMonitoringEffective: false,
      inputMonitoringRestartSuggested: true,
    });
    await drawPanel({ snapshot: stalled, english: true });
    expect(screen.getAllByText(/Try choosing Quit Quorvel from its tray menu/)).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Request key event access" }));
    await act(() => settle());
    expect(shell.count("request_input_monitoring")).toBe(1);
    expect(onCheck).toHaveBeenCalledTimes(1);
  });
});
