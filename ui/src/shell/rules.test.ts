import { describe, expect, test } from "vitest";
import { INITIAL_SNAPSHOT } from "../model";
import { initialShellState } from "./controller";
import {
  aiTextAvailable,
  bannerAlerts,
  cloudAvailable,
  contentClass,
  dictationAvailable,
  homeSnapshot,
  presentation,
  type ShellState,
  screensBuilt,
  serviceMessage,
  signedIn,
  unavailableReason,
} from "./rules";

const operational = { enabled: true, serviceStatus: "OPERATIONAL", features: { cloudDictation: true, account: true } };

function state(patch: Partial<ShellState> = {}): ShellState {
  return {
    ...initialShellState(),
    onboardingLoading: false,
    bootstrapChecking: false,
    bootstrap: operational,
    accountView: { authState: "signedIn", loginState: "success" },
    snapshot: { ...INITIAL_SNAPSHOT, accountSignedIn: true },
    ...patch,
  };
}

describe("derived values", () => {
  test("signed in needs the view and the snapshot to agree", () => {
    expect(signedIn(state())).toBe(true);
    expect(signedIn(state({ snapshot: { ...INITIAL_SNAPSHOT, accountSignedIn: false } }))).toBe(false);
    expect(signedIn(state({ accountView: { authState: "refreshing", loginState: "idle" } }))).toBe(false);
  });

  test.each([
    { patch: {}, cloud: true },
    { patch: { bootstrapErrorCode: "NETWORK_TIMEOUT" }, cloud: false },
    { patch: { bootstrapChecking: true }, cloud: false },
    { patch: { bootstrap: { ...operational, features: { cloudDictation: false } } }, cloud: false },
    { patch: { bootstrap: null }, cloud: false },
  ])("cloud available with $patch", ({ patch, cloud }) => {
    expect(cloudAvailable(state(patch))).toBe(cloud);
  });

  test.each([
    { asrModel: "qwen3-asr-flash-realtime", textModel: "qwen3.7-flash", cloud: true, dictation: true, text: true },
    { asrModel: "qwen3-asr-flash-realtime", textModel: "qwen3.7-flash", cloud: false, dictation: false, text: false },
    { asrModel: "localZipformer", textModel: "disabled", cloud: false, dictation: true, text: false },
    { asrModel: "custom:abc", textModel: "custom:def", cloud: false, dictation: true, text: true },
    { asrModel: "custom:abc", textModel: "disabled", cloud: true, dictation: true, text: false },
  ])("$asrModel / $textModel, cloud $cloud", ({ asrModel, textModel, cloud, dictation, text }) => {
    const base = state(cloud ? {} : { bootstrapErrorCode: "NETWORK_TIMEOUT" });
    const shell = { ...base, settings: { ...base.settings, asrModel, textModel } };
    expect(dictationAvailable(shell)).toBe(dictation);
    expect(aiTextAvailable(shell)).toBe(text);
  });

  test("Home and the guide word an unavailable service in the interface language", () => {
    const offline = state({ bootstrapErrorCode: "MACOS_SERVICE_MAINTENANCE", bootstrap: null });
    expect(unavailableReason(offline)).toBe("云端正在维护");
    expect(serviceMessage(offline)).toBe("云端正在维护");
    const english = { ...offline, language: "en-US" };
    expect(unavailableReason(english)).toBe(
      "Cloud dictation is unavailable. Check the service or select another speech model in Settings.",
    );
    expect(unavailableReason({ ...english, bootstrapChecking: true })).toBe("Checking cloud availability…");
    expect(serviceMessage(english)).toBe("Dictation is temporarily unavailable. Check the connection and try again.");
  });

  test("Home hides the guide's test result", () => {
    const snapshot = { ...INITIAL_SNAPSHOT, onboardingTestSession: 3, finalText: "x", resultVersion: 3 };
    expect(homeSnapshot(snapshot)).toMatchObject({ finalText: null, resultVersion: 0 });
    expect(homeSnapshot({ ...snapshot, onboardingTestSession: null }).finalText).toBe("x");
  });
});

describe("what the window shows", () => {
  const signedOut = { accountView: { authState: "signedOut", loginState: "idle" } };
  test.each([
    { why: "signed out", patch: signedOut, shown: "gate", built: false, css: "onboarding-content" },
    {
      why: "signed out during a session",
      patch: { ...signedOut, snapshot: { ...INITIAL_SNAPSHOT, stage: "recording" as const } },
      shown: "screens",
      built: true,
      css: "home-content",
    },
    {
      why: "signed out after a sign-in",
      patch: { ...signedOut, signedInOnce: true },
      shown: "gate",
      built: true,
      css: "onboarding-content",
    },
    { why: "loading", patch: { onboardingLoading: true }, shown: "loading", built: true, css: "onboarding-content" },
    { why: "load failed", patch: { onboardingFailed: true }, shown: "loading", built: true, css: "onboarding-content" },
    { why: "guide", patch: { guideMode: "manual" as const }, shown: "guide", built: true, css: "onboarding-content" },
    { why: "settings", patch: { page: "settings" as const }, shown: "screens", built: true, css: "settings-content" },
    { why: "help", patch: { page: "help" as const }, shown: "screens", built: true, css: "" },
  ])("$why", ({ patch, shown, built, css }) => {
    const shell = state(patch);
    expect(presentation(shell)).toBe(shown);
    expect(screensBuilt(shell)).toBe(built);
    expect(contentClass(shell)).toBe(css);
  });
});

describe("banners", () => {
  const busy = "其他任务正在处理，请完成或取消后重试。";
  const withError = (errorCode: string | null, extra = {}) => ({
    ...INITIAL_SNAPSHOT,
    accountSignedIn: true,
    errorCode,
    ...extra,
  });

  test.each([
    {
      why: "the banner on its page",
      patch: { page: "settings" as const, bannerPage: "settings" as const },
      alerts: [busy],
    },
    { why: "not on another page", patch: { page: "help" as const, bannerPage: "settings" as const }, alerts: [] },
    {
      why: "Home shows the snapshot's own error itself",
      patch: { snapshot: withError("SESSION_BUSY") },
      alerts: [],
    },
    {
      why: "Home shows a banner that differs from the snapshot's error",
      patch: { snapshot: withError("RECORDING_CANCELLED") },
      alerts: [busy],
    },
    {
      why: "an insertion error shows on other pages, once",
      patch: {
        page: "help" as const,
        bannerPage: "help" as const,
        banner: { message: "原输入位置已变化，文字未写入。可复制结果。", code: "INSERTION_TARGET_CHANGED" },
        snapshot: withError("INSERTION_TARGET_CHANGED"),
      },
      alerts: ["原输入位置已变化，文字未写入。可复制结果。"],
    },
    {
      why: "any snapshot error shows on the AI text page",
      patch: { page: "text" as const, bannerPage: "home" as const, snapshot: withError("UPSTREAM_FAILED") },
      alerts: ["云端服务处理失败，请稍后重试。"],
    },
    {
      why: "other snapshot errors stay on Home",
      patch: { page: "help" as const, bannerPage: "home" as const, snapshot: withError("UPSTREAM_FAILED") },
      alerts: [],
    },
    {
      why: "a delivered text awaiting confirmation is no error",
      patch: {
        banner: { message: "请在历史记录中查看或恢复文字结果。", code: "TEXT_COMMIT_UNCONFIRMED" },
        snapshot: withError(null, {
          stage: "completed",
          deliveryEvidence: "unconfirmed",
          finalText: "好",
          resultNeedsAttention: false,
        }),
      },
      alerts: [],
    },
  ])("$why", ({ patch, alerts }) => {
    expect(bannerAlerts(state({ banner: { message: busy, code: "SESSION_BUSY" }, ...patch }))).toEqual(alerts);
  });
});
