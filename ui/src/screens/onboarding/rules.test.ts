import { describe, expect, test } from "vitest";
import { INITIAL_SNAPSHOT, type Snapshot } from "../../model";
import { DEFAULT_SETTINGS } from "../../shared/settings";
import {
  checkedStatus,
  grantAction,
  guidedPermission,
  inputMonitoringOffered,
  panelFailure,
  permissionEntries,
  restartSuggested,
} from "./permission-rules";
import { type GuideInputs, guideView, ownTestSession, shortcutUsable, wantedMode } from "./rules";

const granted = {
  accessibility: true,
  inputMonitoring: true,
  inputMonitoringEffective: true,
  microphone: "granted" as const,
};
const input = { guideId: 7, mode: "fn" as const };

function snapshot(patch: Partial<Snapshot> = {}): Snapshot {
  return { ...INITIAL_SNAPSHOT, ...granted, onboardingInput: input, ...patch };
}

// A test session 3 of guide 7 in `stage`.
function testing(stage: Snapshot["stage"], patch: Partial<Snapshot> = {}): Snapshot {
  return snapshot({ stage, onboardingTestSession: 3, taskVersion: 3, ...patch });
}

function inputs(patch: Partial<GuideInputs> = {}): GuideInputs {
  return {
    snapshot: snapshot(),
    input,
    step: "test",
    way: "fn",
    working: false,
    entering: false,
    error: "",
    applied: "fn",
    checking: false,
    checkError: "",
    available: true,
    authorized: true,
    shortcuts: DEFAULT_SETTINGS.shortcuts,
    english: false,
    holdKey: "Control_R",
    ...patch,
  };
}

describe("own test", () => {
  test.each([
    { why: "this guide's session at its task", snap: testing("recording"), own: 3 },
    {
      why: "another guide's input",
      snap: testing("recording", { onboardingInput: { guideId: 8, mode: "fn" } }),
      own: null,
    },
    { why: "a newer task than the test", snap: testing("recording", { taskVersion: 4 }), own: null },
    { why: "no test session", snap: snapshot({ stage: "recording", taskVersion: 3 }), own: null },
  ])("$why", ({ snap, own }) => {
    expect(ownTestSession(snap, input)).toBe(own);
  });

  test("without an entered input nothing is the guide's own", () => {
    expect(ownTestSession(testing("recording"), null)).toBeNull();
  });
});

describe("the page's phase", () => {
  test.each([
    {
      why: "first step",
      patch: { step: "permissions" as const, snapshot: testing("recording") },
      phase: "permissions",
    },
    { why: "ready", patch: {}, phase: "ready" },
    { why: "arming (no test session yet)", patch: { snapshot: snapshot({ stage: "arming" }) }, phase: "arming" },
    { why: "recording", patch: { snapshot: testing("recording") }, phase: "recording" },
    { why: "finishing recognition", patch: { snapshot: testing("finalizingAsr") }, phase: "processing" },
    { why: "delivering", patch: { snapshot: testing("delivering") }, phase: "processing" },
    {
      why: "completed with text",
      patch: { snapshot: testing("completed", { resultVersion: 3, finalText: " 你好 " }) },
      phase: "result",
    },
    {
      why: "completed with blank text",
      patch: { snapshot: testing("completed", { resultVersion: 3, finalText: "  " }) },
      phase: "retry",
    },
    {
      why: "completed result of another session",
      patch: { snapshot: testing("completed", { resultVersion: 2, finalText: "旧" }) },
      phase: "retry",
    },
    { why: "cancelled back to idle", patch: { snapshot: testing("idle") }, phase: "retry" },
    { why: "an error of the guide", patch: { error: "SESSION_BUSY" }, phase: "retry" },
    {
      why: "another guide's recording",
      patch: { snapshot: testing("recording", { onboardingInput: { guideId: 8, mode: "fn" } }) },
      phase: "ready",
    },
  ])("$why → $phase", ({ patch, phase }) => {
    expect(guideView(inputs(patch)).phase).toBe(phase);
  });

  test("a test that failed with text keeps it as the confirmed original, and retry is offered", () => {
    const view = guideView(
      inputs({ snapshot: testing("error", { resultVersion: 3, finalText: "原文", errorCode: "ASR_STREAM_CLOSED" }) }),
    );
    expect(view).toMatchObject({ succeeded: false, failedWithText: true, retry: true, phase: "retry" });
    expect(view.errorMessage).toBe("语音连接在最终结果前关闭，请重试。");
  });

  test("the snapshot's error shows only during the guide's own test; the guide's own error first", () => {
    const foreign = snapshot({ stage: "error", errorCode: "ASR_EMPTY" });
    expect(guideView(inputs({ snapshot: foreign })).errorMessage).toBe("");
    const own = testing("error", { errorCode: "ASR_EMPTY" });
    expect(guideView(inputs({ snapshot: own })).errorMessage).toBe("没有识别到语音，请靠近麦克风再说一次。");
    expect(guideView(inputs({ snapshot: own, error: "SESSION_BUSY" })).errorMessage).toBe(
      "其他任务正在处理，请完成或取消后重试。",
    );
  });
});

describe("the dictation shortcut", () => {
  test.each([
    { why: "the default", binding: { target: "dictation", keyCode: 49, modifiers: 4 }, usable: true },
    { why: "modifiers only", binding: { target: "dictation", keyCode: null, modifiers: 64 }, usable: true },
    { why: "nothing set", binding: { target: "dictation", keyCode: null, modifiers: 0 }, usable: false },
    { why: "no entry", binding: null, usable: false },
  ])("$why", ({ binding, usable }) => {
    expect(shortcutUsable(binding)).toBe(usable);
  });

  test("without a usable shortcut the shortcut way wants no mode, and is named as missing", () => {
    const shortcuts = [{ target: "polish", keyCode: 18, modifiers: 5 }];
    const view = guideView(inputs({ shortcuts, way: "dictation" }));
    expect(view.usable).toBe(false);
    expect(view.shortcutName).toBe("未设置听写快捷键");
    expect(wantedMode(inputs({ shortcuts, way: "dictation" }))).toBeNull();
    expect(wantedMode(inputs({ shortcuts, way: "fn" }))).toBe("fn");
  });

  test("the keys of a way: the hold key's name on Linux, or the shortcut split at its plus signs", () => {
    const view = guideView(inputs({ english: true }));
    expect(view.keys("fn")).toEqual(["Right Ctrl"]);
    expect(view.keys("dictation")).toEqual(["Left Alt", "Space"]);
  });
});

describe("the wanted mode", () => {
  test.each([
    { why: "test step, all ready", patch: {}, mode: "fn" },
    { why: "the shortcut way", patch: { way: "dictation" as const }, mode: "dictation" },
    { why: "first step", patch: { step: "permissions" as const }, mode: null },
    { why: "signed out", patch: { authorized: false }, mode: null },
    { why: "dictation unavailable", patch: { available: false }, mode: null },
    { why: "check running", patch: { checking: true }, mode: null },
    { why: "check failed", patch: { checkError: "PERMISSION_CHECK_FAILED" }, mode: null },
    { why: "microphone missing", patch: { snapshot: snapshot({ microphone: "denied" }) }, mode: null },
    { why: "listener not running", patch: { snapshot: snapshot({ inputMonitoringEffective: false }) }, mode: null },
  ])("$why → $mode", ({ patch, mode }) => {
    expect(wantedMode(inputs(patch))).toBe(mode);
  });
});

describe("the footer", () => {
  test.each([
    { why: "not entered", patch: { input: null }, text: "等待当前任务结束后重试" },
    { why: "entering", patch: { entering: true }, text: "等待当前任务结束后重试" },
    { why: "arming", patch: { snapshot: snapshot({ stage: "arming" }) }, text: "正在准备录音…" },
    { why: "mode applied", patch: {}, text: "等待快捷键" },
    { why: "mode not yet applied", patch: { applied: undefined }, text: "正在准备快捷键…" },
    { why: "another mode applied", patch: { applied: null }, text: "正在准备快捷键…" },
    { why: "permissions missing", patch: { snapshot: snapshot({ accessibility: false }) }, text: "请先确认系统权限" },
    { why: "service unavailable", patch: { available: false }, text: "服务恢复后即可测试" },
  ])("waiting: $why", ({ patch, text }) => {
    expect(guideView(inputs(patch)).footer).toEqual({ kind: "waiting", text });
  });

  test.each([
    {
      why: "first step, entered and ready",
      patch: { step: "permissions" as const },
      footer: { kind: "continue", entered: true, disabled: false },
    },
    {
      why: "first step, entered, not ready",
      patch: { step: "permissions" as const, snapshot: snapshot({ microphone: "unknown" }) },
      footer: { kind: "continue", entered: true, disabled: true },
    },
    {
      why: "first step, entering failed",
      patch: { step: "permissions" as const, input: null, snapshot: snapshot({ microphone: "unknown" }) },
      footer: { kind: "continue", entered: false, disabled: false },
    },
    {
      why: "first step, entering",
      patch: { step: "permissions" as const, input: null, entering: true },
      footer: { kind: "continue", entered: false, disabled: true },
    },
    {
      why: "succeeded",
      patch: { snapshot: testing("completed", { resultVersion: 3, finalText: "好" }) },
      footer: { kind: "result", finishDisabled: false },
    },
    {
      why: "succeeded while a check runs",
      patch: { checking: true, snapshot: testing("completed", { resultVersion: 3, finalText: "好" }) },
      footer: { kind: "result", finishDisabled: true },
    },
    { why: "recording", patch: { snapshot: testing("recording") }, footer: { kind: "test", recording: true } },
    { why: "recognizing", patch: { snapshot: testing("processing") }, footer: { kind: "test", recording: false } },
    { why: "retry", patch: { snapshot: testing("idle") }, footer: { kind: "retry", disabled: false } },
    {
      why: "retry, service gone",
      patch: { available: false, snapshot: testing("idle") },
      footer: { kind: "retry", disabled: true },
    },
  ])("$why", ({ patch, footer }) => {
    expect(guideView(inputs(patch)).footer).toEqual(footer);
  });
});

describe("the permission panel's rules", () => {
  test("all three granted count 3 and guide to nothing", () => {
    expect(permissionEntries(granted).map((entry) => entry.granted)).toEqual([true, true, true]);
    expect(guidedPermission(granted, "microphone")).toBeNull();
  });

  test("shortcut listening needs the listener running, not only key-event access", () => {
    const stalled = { ...granted, inputMonitoringEffective: false };
    expect(permissionEntries(stalled).map((entry) => entry.granted)).toEqual([false, true, true]);
    expect(permissionEntries({ ...granted, inputMonitoringEffective: undefined })[0]?.granted).toBe(false);
  });

  test.each([
    {
      why: "listening without Accessibility asks Accessibility",
      source: "inputMonitoring" as const,
      fields: { accessibility: false },
      action: { command: "request_accessibility", source: "accessibility" },
    },
    {
      why: "listening with Accessibility re-checks",
      source: "inputMonitoring" as const,
      fields: { inputMonitoringEffective: false },
      action: { command: null, source: "inputMonitoring" },
    },
    {
      why: "Accessibility",
      source: "accessibility" as const,
      fields: { accessibility: false },
      action: { command: "request_accessibility", source: "accessibility" },
    },
    {
      why: "a microphone never looked for",
      source: "microphone" as const,
      fields: { microphone: "unknown" as const },
      action: { command: "request_microphone", source: "microphone" },
    },
    {
      why: "a denied microphone opens the sound settings",
      source: "microphone" as const,
      fields: { microphone: "denied" as const },
      action: { command: "open_permission_settings", source: "microphone" },
    },
  ])("grant: $why", ({ source, fields, action }) => {
    expect(grantAction(source, { ...granted, ...fields })).toEqual(action);
  });

  test.each([
    { answer: { ...granted }, status: "检查完成，快捷键监听已就绪。" },
    {
      answer: { ...granted, inputMonitoringEffective: false, inputMonitoringRestartSuggested: true },
      status: "快捷键监听启动失败，请重新检查或尝试重启阔维。",
    },
    {
      answer: { ...granted, inputMonitoringEffective: false },
      status: "快捷键监听尚未运行，请结束当前任务后重新检查。",
    },
    { answer: { ...granted, accessibility: false }, status: "检查完成，请先允许辅助功能，再重新检查快捷键监听。" },
  ])("status after a check: $status", ({ answer, status }) => {
    expect(checkedStatus(answer, false)).toBe(status);
  });

  test("failures are worded by exact code; anything else is the panel's generic text", () => {
    expect(panelFailure("SESSION_BUSY", true)).toBe(
      "Finish the current task before checking again. Existing recording and results were preserved.",
    );
    expect(panelFailure("PERMISSION_SETTINGS_OPEN_FAILED", false)).toContain("无法打开系统设置");
    for (const other of ["SESSION_BUSY: detail", "Error: SESSION_BUSY", "PERMISSION_CHECK_FAILED", 42]) {
      expect(panelFailure(other, false)).toBe("检查或授权操作失败，请重试。已有权限状态未被覆盖。");
    }
  });

  test("restart and the separate key-event request only while Accessibility is on and the listener is not", () => {
    const stalled = {
      ...granted,
      inputMonitoring: false,
      inputMonitoringEffective: false,
      inputMonitoringRestartSuggested: true,
    };
    expect(restartSuggested(stalled)).toBe(true);
    expect(inputMonitoringOffered(stalled)).toBe(true);
    expect(restartSuggested({ ...stalled, accessibility: false })).toBe(false);
    expect(inputMonitoringOffered({ ...stalled, inputMonitoring: true })).toBe(false);
    expect(restartSuggested({ ...stalled, inputMonitoringEffective: true })).toBe(false);
  });

  test("the guidance follows the permission last acted on while it is missing, else the first missing", () => {
    const missing = { ...granted, accessibility: false, microphone: "unknown" as const };
    expect(guidedPermission(missing, null)).toBe("inputMonitoring");
    expect(guidedPermission(missing, "microphone")).toBe("microphone");
    expect(guidedPermission({ ...missing, microphone: "granted" }, "microphone")).toBe("inputMonitoring");
  });
});
