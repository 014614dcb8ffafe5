import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { installTransport } from "../bridge";
import type { Snapshot } from "../model";
import { INITIAL_SNAPSHOT } from "../model";
import { DEFAULT_SETTINGS } from "../shared/settings";
import { ScriptedShell, settle } from "../testing/scripted-shell";
import { ShellController } from "./controller";

const operational = { enabled: true, serviceStatus: "OPERATIONAL", features: { cloudDictation: true, account: true } };
const signedOut = { authState: "signedOut", loginState: "idle" };
const signedIn = { authState: "signedIn", loginState: "success", displayName: "林" };
const granted = { inputMonitoring: true, inputMonitoringEffective: true, accessibility: true, microphone: "granted" };

let shell: ScriptedShell;
let controller: ShellController;

function script(): ScriptedShell {
  return new ScriptedShell()
    .answer("get_onboarding_state", { state: "completed" })
    .answer("check_system_permissions", granted)
    .answer("get_mac_snapshot", { ...INITIAL_SNAPSHOT })
    .answer("get_launch_at_login", false)
    .answer("get_app_info", { version: "1.0.4" })
    .answer("get_client_capabilities", {})
    .answer("get_dictation_settings", {})
    .answer("get_desktop_bootstrap", operational)
    .answer("get_account_state", signedIn);
}

async function started(): Promise<void> {
  controller = new ShellController();
  controller.start();
  await settle();
}

beforeEach(() => {
  shell = script();
});

afterEach(() => {
  controller?.dispose();
  installTransport(null);
});

describe("start-up", () => {
  test("a settings answer without uiLanguage leaves Chinese; missing keys keep their defaults", async () => {
    shell.answer("get_dictation_settings", { revision: 3, textModel: "disabled" });
    await started();
    expect(controller.state.language).toBe("zh-CN");
    expect(controller.state.settings).toEqual({ ...DEFAULT_SETTINGS, revision: 3, textModel: "disabled" });
  });

  test.each([
    { uiLanguage: "en-US", language: "en-US" },
    { uiLanguage: "en-GB", language: "zh-CN" },
    { uiLanguage: "EN-US", language: "zh-CN" },
  ])("uiLanguage $uiLanguage shows $language", async ({ uiLanguage, language }) => {
    shell.answer("get_dictation_settings", { uiLanguage });
    await started();
    expect(controller.state.language).toBe(language);
  });

  test("a settings-changed payload replaces the settings without the defaults", async () => {
    await started();
    const payload = { revision: 9, uiLanguage: "en-US" } as unknown as typeof DEFAULT_SETTINGS;
    shell.emit("quorvel://settings-changed", payload);
    expect(controller.state.settings).toEqual(payload);
    expect(controller.state.language).toBe("en-US");
  });

  test("the start-up failures show in Chinese whatever the language", async () => {
    shell
      .answer("get_dictation_settings", { uiLanguage: "en-US" })
      .fail("get_client_capabilities", "X")
      .fail("get_dictation_settings", "SETTINGS_READ_FAILED");
    await started();
    expect(controller.state.banner.message).toBe("读取应用状态失败，请重新打开窗口后重试。");
    expect(controller.state.settings).toEqual(DEFAULT_SETTINGS);
  });

  test.each([
    { answer: { ok: "Super_R" }, holdKey: "Super_R" },
    { answer: { ok: null }, holdKey: null },
    { answer: { err: "X" }, holdKey: null },
  ])("the hold key is the program's own answer: $answer", async ({ answer, holdKey }) => {
    shell.handle("get_hold_key", () => answer);
    await started();
    expect(controller.state.holdKey).toBe(holdKey);
    expect(controller.state.banner.message).toBe("");
  });
});

describe("account reads", () => {
  test("a snapshot whose sign-in differs from the last view reads the account once; one that agrees reads none", async () => {
    await started();
    const reads = shell.count("get_account_state");
    const pushed = (accountSignedIn: boolean): Snapshot => ({ ...INITIAL_SNAPSHOT, accountSignedIn });
    shell.emit("quorvel://mac-state", pushed(true));
    await settle();
    expect(shell.count("get_account_state")).toBe(reads);
    shell.answer("get_account_state", signedOut);
    shell.emit("quorvel://mac-state", pushed(false));
    await settle();
    expect(shell.count("get_account_state")).toBe(reads + 1);
    expect(controller.state.accountView?.authState).toBe("signedOut");
  });

  test("an older read that answers last is dropped", async () => {
    await started();
    const held = shell.hold("get_account_state");
    const older = controller.readAccountView();
    const newer = controller.readAccountView();
    held[1]?.resolve(signedOut);
    held[0]?.resolve(signedIn);
    await expect(newer).resolves.toEqual(signedOut);
    await expect(older).resolves.toBeUndefined();
    expect(controller.state.accountView).toEqual(signedOut);
  });

  test("a view without a string loginState fails the read and keeps the previous view", async () => {
    await started();
    shell.answer("get_account_state", { authState: "signedOut" });
    await expect(controller.readAccountView()).rejects.toBe("ACCOUNT_STATE_READ_FAILED");
    expect(controller.state.accountView).toEqual(signedIn);
  });

  test("a failed read on focus records ACCOUNT_STATE_READ_FAILED", async () => {
    await started();
    shell.fail("get_account_state", "INTERNAL");
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(controller.state.accountRecovery.errorCode).toBe("ACCOUNT_STATE_READ_FAILED");
  });

  test("a view handed over by the gate drops a read still in flight", async () => {
    await started();
    const held = shell.hold("get_account_state");
    const read = controller.readAccountView();
    controller.acceptIdentity(signedIn);
    held[0]?.resolve(signedOut);
    await expect(read).resolves.toBeUndefined();
    expect(controller.state.accountView).toEqual(signedIn);
    expect(controller.state.snapshot.accountSignedIn).toBe(true);
    expect(controller.state.signedInOnce).toBe(true);
  });
});

describe("bootstrap and account restore", () => {
  test("a signed-out account is refreshed and read again; the revision rises once", async () => {
    shell.answer("get_account_state", signedOut);
    shell.handle("refresh_account", () => {
      shell.answer("get_account_state", signedIn);
      return { ok: signedIn };
    });
    await started();
    expect(shell.count("refresh_account")).toBe(1);
    expect(controller.state.accountView).toEqual(signedIn);
    expect(controller.state.accountRecovery).toEqual({ checking: false, errorCode: "", revision: 1 });
    expect(controller.state.bootstrapChecking).toBe(false);
  });

  test("a sign-in under way is not refreshed", async () => {
    shell.answer("get_account_state", { authState: "signedOut", loginState: "pending" });
    await started();
    expect(shell.count("refresh_account")).toBe(0);
  });

  test("a failed refresh records its code and reads the view once more", async () => {
    shell.answer("get_account_state", signedOut).fail("refresh_account", "AUTH_REFRESH_FAILED");
    await started();
    expect(controller.state.accountRecovery).toEqual({
      checking: false,
      errorCode: "AUTH_REFRESH_FAILED",
      revision: 1,
    });
    // the parallel read, the restore's read and the read after the failure
    expect(shell.count("get_account_state")).toBe(3);
  });

  test("a failed bootstrap keeps its code and status; no restore runs", async () => {
    shell.fail("get_desktop_bootstrap", { code: "NETWORK_TIMEOUT", httpStatus: 504 });
    await started();
    expect(controller.state.bootstrapErrorCode).toBe("NETWORK_TIMEOUT");
    expect(controller.state.bootstrapHttpStatus).toBe(504);
    expect(controller.state.accountRecovery.revision).toBe(0);
    expect(shell.count("refresh_account")).toBe(0);
  });

  test("a failure without a code counts as BOOTSTRAP_INITIALIZATION_FAILED", async () => {
    shell.fail("get_desktop_bootstrap", 17);
    await started();
    expect(controller.state.bootstrapErrorCode).toBe("BOOTSTRAP_INITIALIZATION_FAILED");
  });

  test("a run while one is in flight does nothing", async () => {
    const held = shell.hold("get_desktop_bootstrap");
    await started();
    await controller.runBootstrap();
    expect(shell.count("get_desktop_bootstrap")).toBe(1);
    held[0]?.resolve(operational);
    await settle();
    void controller.runBootstrap();
    await settle();
    expect(shell.count("get_desktop_bootstrap")).toBe(2);
  });

  test("an answer after the shell is gone changes nothing", async () => {
    const held = shell.hold("get_desktop_bootstrap");
    await started();
    controller.dispose();
    held[0]?.resolve({ ...operational, enabled: false });
    await settle();
    expect(controller.state.bootstrap).toBeNull();
  });
});

describe("permission check", () => {
  test("two quick focus events start one check", async () => {
    await started();
    const before = shell.count("check_system_permissions");
    shell.hold("check_system_permissions");
    window.dispatchEvent(new Event("focus"));
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(shell.count("check_system_permissions")).toBe(before + 1);
  });

  test("an answer without boolean fields fails and keeps the previous states", async () => {
    await started();
    const before = controller.state.snapshot;
    shell.answer("check_system_permissions", { inputMonitoring: "yes", accessibility: true });
    await expect(controller.checkPermissions()).rejects.toBe("PERMISSION_CHECK_FAILED");
    expect(controller.state.permissionCheckError).toBe("PERMISSION_CHECK_FAILED");
    expect(controller.state.permissionChecking).toBe(false);
    expect(controller.state.snapshot.accessibility).toBe(before.accessibility);
  });

  test("a snapshot read keeps the permission fields the page holds; a pushed snapshot replaces them", async () => {
    await started();
    expect(controller.state.snapshot.microphone).toBe("granted");
    shell.answer("get_mac_snapshot", { ...INITIAL_SNAPSHOT, stage: "recording", microphone: "denied" });
    await controller.readSnapshot();
    expect(controller.state.snapshot.stage).toBe("recording");
    expect(controller.state.snapshot.microphone).toBe("granted");
    shell.emit("quorvel://mac-state", { ...INITIAL_SNAPSHOT, microphone: "denied" });
    expect(controller.state.snapshot.microphone).toBe("denied");
  });
});

describe("onboarding decision", () => {
  test.each([
    { state: "required", permissions: granted, mode: "auto", failed: false },
    { state: "completed", permissions: granted, mode: null, failed: false },
    { state: "legacy", permissions: { ...granted, microphone: "unknown" }, mode: "auto", failed: false },
    {
      state: "completed",
      permissions: { ...granted, inputMonitoringEffective: undefined },
      mode: "auto",
      failed: false,
    },
    { state: "started", permissions: granted, mode: null, failed: true },
  ])("$state with $permissions.microphone", async ({ state, permissions, mode, failed }) => {
    shell.answer("get_onboarding_state", { state }).answer("check_system_permissions", permissions);
    await started();
    expect(controller.state.guideMode).toBe(mode);
    expect(controller.state.onboardingFailed).toBe(failed);
    expect(controller.state.onboardingLoading).toBe(false);
  });

  test("a failed permission check fails the decision", async () => {
    shell.fail("check_system_permissions", "PERMISSION_CHECK_FAILED");
    await started();
    expect(controller.state.onboardingFailed).toBe(true);
  });
});

describe("actions", () => {
  test("a failed action shows its message on the page where it started", async () => {
    await started();
    controller.navigate("settings");
    shell.fail("start_recording_from_home", "SESSION_BUSY: capture");
    await controller.startFromHome();
    expect(controller.state.banner).toEqual({
      message: "其他任务正在处理，请完成或取消后重试。",
      code: "SESSION_BUSY: capture",
    });
    expect(controller.state.bannerPage).toBe("settings");
    expect(controller.state.actionBusy).toBe(false);
  });

  test("restore sends the last result version, else the result version", async () => {
    await started();
    shell.emit("quorvel://mac-state", { ...INITIAL_SNAPSHOT, lastResultVersion: 4, resultVersion: 6 });
    await controller.restoreLast();
    shell.emit("quorvel://mac-state", { ...INITIAL_SNAPSHOT, lastResultVersion: null, resultVersion: 6 });
    await controller.restoreLast();
    shell.emit("quorvel://mac-state", { ...INITIAL_SNAPSHOT });
    await controller.restoreLast();
    expect(shell.calls.filter((call) => call.cmd === "restore_pending_result").map((call) => call.args)).toEqual([
      { version: 4 },
      { version: 6 },
      { version: 0 },
    ]);
  });

  test.each([
    { kind: "copy" as const, error: "RESULT_STALE", english: false, text: "结果已更新，请重试。" },
    { kind: "copy" as const, error: "COPY_FAILED", english: true, text: "Could not copy. Try again." },
    { kind: "discard" as const, error: "x RESULT_STALE", english: true, text: "The result changed. Try again." },
    { kind: "discard" as const, error: "INTERNAL", english: false, text: "放弃失败，请重试。" },
  ])("$kind failing with $error", async ({ kind, error, english, text }) => {
    shell.answer("get_dictation_settings", { uiLanguage: english ? "en-US" : "zh-CN" });
    await started();
    shell.fail(kind === "copy" ? "copy_pending_result" : "discard_pending_result", error);
    await expect(controller.pendingResult(kind)).resolves.toBe(false);
    expect(controller.state.banner.message).toBe(text);
    expect(controller.state.bannerPage).toBe("home");
  });

  test("a copy whose refresh fails still succeeds and says so", async () => {
    await started();
    shell.fail("get_mac_snapshot", "INTERNAL");
    await expect(controller.pendingResult("copy")).resolves.toBe(true);
    expect(controller.state.banner.message).toBe("操作已完成，但状态刷新失败。");
  });
});

describe("clearing local data", () => {
  test("clearing twice fails the second at once with LOCAL_DATA_BUSY and no call", async () => {
    await started();
    const held = shell.hold("clear_local_data");
    const first = controller.clearLocalData();
    await expect(controller.clearLocalData()).rejects.toBe("LOCAL_DATA_BUSY");
    expect(shell.count("clear_local_data")).toBe(1);
    held[0]?.resolve({ outcome: "cleared", issues: [] });
    await expect(first).resolves.toEqual({ outcome: "cleared", issues: [] });
    expect(controller.state.localDataGeneration).toBe(1);
    expect(controller.state.actionBusy).toBe(false);
  });

  test("a failed refresh marks the outcome; a failed clearing passes its error on", async () => {
    await started();
    shell.answer("clear_local_data", { outcome: "partial", issues: ["history"] }).fail("get_mac_snapshot", "X");
    await expect(controller.clearLocalData()).resolves.toEqual({
      outcome: "partial",
      issues: ["history"],
      refreshFailed: true,
    });
    shell.fail("clear_local_data", "LOCAL_DATA_BUSY");
    await expect(controller.clearLocalData()).rejects.toBe("LOCAL_DATA_BUSY");
    expect(controller.state.localDataGeneration).toBe(1);
  });

  test("a local-data event raises the generation and forgets the text origin", async () => {
    await started();
    shell.emit("quorvel://text-context", { session: 12 });
    expect(controller.state.page).toBe("text");
    expect(controller.state.textOrigin).toEqual({ kind: "captured", id: "12" });
    shell.emit("quorvel://local-data-changed", null);
    expect(controller.state.textOrigin).toBeNull();
    expect(controller.state.localDataGeneration).toBe(1);
  });
});

describe("launch at login", () => {
  test("a refused change still reads the state back, then fails", async () => {
    await started();
    shell.fail("set_launch_at_login", "LAUNCH_AT_LOGIN_APPROVAL_REQUIRED").answer("get_launch_at_login", true);
    await expect(controller.setLaunchAtLogin(false)).rejects.toBe("LAUNCH_AT_LOGIN_APPROVAL_REQUIRED");
    expect(controller.state.launchAtLogin).toBe(true);
  });
});

describe("updates", () => {
  const info = { available: true, version: "1.0.5", notes: "" };

  test("a check stores the information and its phase", async () => {
    await started();
    shell.answer("check_for_updates", info);
    await controller.checkUpdate();
    expect(controller.state.updateState.phase).toBe("available");
    shell.answer("check_for_updates", { available: false });
    await controller.checkUpdate();
    expect(controller.state.updateState.phase).toBe("upToDate");
    shell.fail("check_for_updates", "UPDATE_CHECK_FAILED");
    await controller.checkUpdate();
    expect(controller.state.updateState.phase).toBe("failed");
    expect(controller.state.updateInfo).toBeNull();
  });

  test.each([
    { error: "UPDATE_BUSY", phase: "blocked", kept: true },
    { error: "SESSION_BUSY", phase: "blocked", kept: true },
    { error: "UPDATE_BUSY: installing", phase: "blocked", kept: true },
    { error: "signature did not verify", phase: "failed", kept: false },
  ])("an install refused with $error", async ({ error, phase, kept }) => {
    await started();
    shell.answer("check_for_updates", info).fail("install_update", error);
    await controller.checkUpdate();
    await controller.installUpdate();
    expect(controller.state.updateState.phase).toBe(phase);
    expect(controller.state.updateInfo).toEqual(kept ? info : null);
  });

  test("update-state events replace the state", async () => {
    await started();
    shell.emit("quorvel://update-state", { phase: "downloading", downloaded: 10, total: 100 });
    expect(controller.state.updateState).toEqual({ phase: "downloading", downloaded: 10, total: 100 });
  });
});

describe("the guide's end", () => {
  test("finishing clears the guide's test result and shows Home; going back shows Settings' system tab", async () => {
    await started();
    shell.emit("quorvel://mac-state", {
      ...INITIAL_SNAPSHOT,
      stage: "completed",
      onboardingTestSession: 5,
      finalText: "明天三点开会",
      resultVersion: 5,
    });
    controller.replayOnboarding();
    controller.finishGuide("home");
    expect(controller.state.snapshot).toMatchObject({
      stage: "idle",
      onboardingTestSession: null,
      finalText: null,
      resultVersion: 0,
    });
    expect(controller.state.guideMode).toBeNull();
    expect(controller.state.page).toBe("home");
    controller.replayOnboarding();
    controller.finishGuide("settings");
    expect(controller.state.page).toBe("settings");
    expect(controller.state.settingsTab).toBe("system");
  });
});
