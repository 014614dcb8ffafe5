// What the window shows, derived from the shell's state on every render. Pure.
import {
  type AccountAvailability,
  accountAvailability,
  type CloudAvailability,
  cloudAvailability,
  commitWarningSettled,
  errorText,
  messageFor,
} from "../messages";
import type {
  AccountView,
  AppInfo,
  DesktopBootstrap,
  DictationSettings,
  PageId,
  Snapshot,
  Stage,
  UpdateInfo,
  UpdateState,
} from "../model";
import { isEnglish, textsFor } from "../texts/index";

export type GuideMode = "auto" | "manual" | null;

export interface Banner {
  message: string;
  code: unknown;
}

export interface ShellState {
  settings: DictationSettings;
  language: string;
  page: PageId;
  guideMode: GuideMode;
  onboardingLoading: boolean;
  onboardingFailed: boolean;
  permissionChecking: boolean;
  permissionCheckError: string;
  snapshot: Snapshot;
  settingsFocusShortcut: boolean;
  settingsTab: string;
  actionBusy: boolean;
  localDataGeneration: number;
  banner: Banner;
  bannerPage: PageId;
  textOrigin: { kind: "captured"; id: string } | null;
  appInfo: AppInfo | null;
  launchAtLogin: boolean;
  updateInfo: UpdateInfo | null;
  updateState: UpdateState;
  bootstrap: DesktopBootstrap | null;
  bootstrapErrorCode: string;
  bootstrapHttpStatus: number | null;
  bootstrapChecking: boolean;
  accountRecovery: { checking: boolean; errorCode: string; revision: number };
  accountView: AccountView | null;
  signedInOnce: boolean;
  holdKey: string | null;
}

const ACTIVE_STAGES: readonly Stage[] = ["arming", "recording", "finalizingAsr", "processing", "delivering"];

export function sessionActive(stage: Stage): boolean {
  return ACTIVE_STAGES.includes(stage);
}

export function english(state: Pick<ShellState, "language">): boolean {
  return isEnglish(state.language);
}

export function cloudAvailable(state: ShellState): boolean {
  const boot = state.bootstrap;
  return (
    state.bootstrapErrorCode === "" &&
    !state.bootstrapChecking &&
    boot !== null &&
    boot.enabled === true &&
    boot.serviceStatus === "OPERATIONAL" &&
    boot.features?.cloudDictation === true
  );
}

// The account view and the snapshot must agree.
export function signedIn(state: ShellState): boolean {
  return state.accountView?.authState === "signedIn" && state.snapshot.accountSignedIn === true;
}

export function dictationAvailable(state: ShellState): boolean {
  const model = state.settings.asrModel;
  return signedIn(state) && (cloudAvailable(state) || model === "localZipformer" || model.startsWith("custom:"));
}

export function aiTextAvailable(state: ShellState): boolean {
  const model = state.settings.textModel;
  return signedIn(state) && model !== "disabled" && (cloudAvailable(state) || model.startsWith("custom:"));
}

export function cloudView(state: ShellState): CloudAvailability {
  return cloudAvailability(
    state.bootstrapErrorCode ? null : state.bootstrap,
    state.bootstrapErrorCode,
    state.bootstrapChecking,
  );
}

export function accountView(state: ShellState): AccountAvailability {
  return accountAvailability(
    state.bootstrapErrorCode ? null : state.bootstrap,
    state.bootstrapErrorCode,
    state.bootstrapChecking || state.accountRecovery.checking,
    english(state),
    state.bootstrapHttpStatus,
  );
}

export type Presentation = "gate" | "loading" | "guide" | "screens";

export function gateShown(state: ShellState): boolean {
  return !signedIn(state) && !sessionActive(state.snapshot.stage);
}

export function presentation(state: ShellState): Presentation {
  if (gateShown(state)) return "gate";
  if (state.onboardingLoading || state.onboardingFailed) return "loading";
  if (state.guideMode !== null) return "guide";
  return "screens";
}

// Screens stay built behind the gate once the user has signed in, so they keep their state.
export function screensBuilt(state: ShellState): boolean {
  return signedIn(state) || state.signedInOnce || sessionActive(state.snapshot.stage);
}

export function withSidebar(state: ShellState): boolean {
  return presentation(state) === "screens";
}

export function contentClass(state: ShellState): string {
  if (!withSidebar(state)) return "onboarding-content";
  if (state.page === "settings") return "settings-content";
  if (state.page === "home") return "home-content";
  if (state.page === "account") return "account-content";
  return "";
}

// Home hides the guide's test result while the guide's test session is set.
export function homeSnapshot(snapshot: Snapshot): Snapshot {
  if (snapshot.onboardingTestSession === null || snapshot.onboardingTestSession === undefined) return snapshot;
  return { ...snapshot, finalText: null, resultVersion: 0 };
}

const SNAPSHOT_ALERT_CODES = [
  "SELECTION_READ_FAILED",
  "ACCESSIBILITY_REQUIRED",
  "INSERTION_TARGET_UNAVAILABLE",
  "SENSITIVE_FIELD_BLOCKED",
  "TEXT_MODEL_DISABLED",
  "AI_TEXT_TOO_LONG",
  "INSERTION_TARGET_CHANGED",
];

// The alerts above the current screen: the banner, then the snapshot's error where Home does not show it.
export function bannerAlerts(state: ShellState): string[] {
  const { banner, snapshot, page } = state;
  const words = english(state);
  const alerts: string[] = [];
  const snapshotCode = snapshot.errorCode;
  if (
    banner.message !== "" &&
    !commitWarningSettled(banner.code, snapshot) &&
    page === state.bannerPage &&
    (page !== "home" || !snapshotCode || banner.message !== messageFor(snapshotCode, words))
  ) {
    alerts.push(banner.message);
  }
  if (
    page !== "home" &&
    snapshotCode &&
    !commitWarningSettled(snapshotCode, snapshot) &&
    (page === "text" || SNAPSHOT_ALERT_CODES.includes(errorText(snapshotCode)))
  ) {
    const message = messageFor(snapshotCode, words);
    if (!alerts.includes(message)) alerts.push(message);
  }
  return alerts;
}

// Why dictation through the service is unavailable, for Home.
export function unavailableReason(state: ShellState): string {
  if (!english(state)) return cloudView(state).title;
  const shell = textsFor(true).shell;
  return state.bootstrapChecking ? shell.checkingCloud : shell.dictationUnavailable;
}

// The same for the guide.
export function serviceMessage(state: ShellState): string {
  if (!english(state)) return cloudView(state).title;
  return textsFor(true).shell.serviceUnavailable;
}
