// The JSON shapes the page reads from the back end's answers and events. Only the keys the page uses
// are named; the back end may send more.

export type Stage =
  "idle" | "arming" | "recording" | "finalizingAsr" | "processing" | "delivering" | "completed" | "error";

export type DeliveryEvidence = "notAttempted" | "unconfirmed" | "confirmed" | "failed";
export type MicrophoneState = "granted" | "denied" | "unknown";

export interface OnboardingInput {
  guideId: number;
  mode: "fn" | "dictation" | null;
}

// The session's state model as pushed with "quorvel://mac-state" or answered by get_mac_snapshot.
export interface Snapshot {
  stage: Stage;
  taskVersion?: number;
  resultVersion?: number;
  lastResultVersion?: number | null;
  resultNeedsAttention?: boolean;
  deliveryEvidence?: DeliveryEvidence;
  partialText: string | null;
  finalText: string | null;
  errorCode: string | null;
  inputMonitoring: boolean;
  inputMonitoringEffective?: boolean;
  inputMonitoringRestartSuggested?: boolean;
  onboardingTestSession?: number | null;
  onboardingInput?: OnboardingInput | null;
  accessibility: boolean;
  microphone: MicrophoneState;
  microphoneFallback: boolean;
  fallbackHotkey: string;
  accountSignedIn: boolean;
  accountDisplayName: string | null;
}

export const INITIAL_SNAPSHOT: Snapshot = {
  stage: "idle",
  partialText: null,
  finalText: null,
  errorCode: null,
  inputMonitoring: false,
  accessibility: false,
  microphone: "unknown",
  microphoneFallback: false,
  fallbackHotkey: "⌥Space",
  accountSignedIn: false,
  accountDisplayName: null,
};

// The answer of check_system_permissions: the fields copied into the snapshot.
export interface PermissionAnswer {
  inputMonitoring: boolean;
  accessibility: boolean;
  inputMonitoringEffective?: boolean;
  inputMonitoringRestartSuggested?: boolean;
  microphone?: MicrophoneState;
}

export interface ShortcutBinding {
  target: string;
  keyCode: number | null;
  modifiers: number;
}

export interface AppIdentity {
  bundleId?: string | null;
  bundlePath?: string | null;
  displayName?: string | null;
  [field: string]: unknown;
}

export interface AppAssignment {
  app: AppIdentity;
  category: string;
}

export type StyleCategory = "personal" | "work" | "email" | "other";
export type StyleSelections = Record<"zhCn" | "enUs", Record<StyleCategory, string>>;

// A user's own speech or text endpoint as the settings keep it. The API key is never part of it.
export interface Provider {
  id: string;
  name: string;
  baseUrl: string;
  model: string;
  timeoutSeconds: number;
  protocol: string;
  hasApiKey: boolean;
  [field: string]: unknown;
}

export type ProviderKind = "speech" | "text";

// One entry of the service's model catalogue (get_asr_models).
export interface CatalogueModel {
  id: string;
  kind: string;
  displayName?: string | null;
}

export type LocalModelState = "notInstalled" | "downloading" | "ready" | "error";

// The on-device speech package as get_local_model_status reports it.
export interface LocalModelStatus {
  state: LocalModelState;
  downloadedBytes: number;
  totalBytes: number | null;
  error: string | null;
}

export interface DictationSettings {
  contextAwarenessEnabled: boolean;
  contextSources: { application: boolean; selectedText: boolean; screenOcr: boolean; screenImage: boolean };
  contextMigrationVersion: number;
  contextMigrationError?: string | null;
  styleSelections: StyleSelections;
  appCategoryAssignments: AppAssignment[];
  styleMigrationVersion: number;
  styleMigrationError?: string | null;
  schemaVersion: number;
  revision: number;
  asrModel: string;
  recognitionLanguage: string;
  outputLanguage: string;
  microphoneId: string | null;
  cleanupLevel: string;
  textModel: string;
  speechProviders: Provider[];
  textProviders: Provider[];
  shortcuts: ShortcutBinding[];
  translationTarget: string;
  uiLanguage: string;
  autoCheckUpdates: boolean;
  showIdleAnchor: boolean;
  autoPaste: boolean;
  restoreClipboard: boolean;
  playStartSound: boolean;
  playStopSound: boolean;
  overlayPlacements: unknown[];
}

// The answer of capture_shortcut: the saved document, or the code that ended the capture.
export interface CaptureAnswer {
  settings: DictationSettings | null;
  errorCode: string | null;
  cancelled: boolean;
}

export interface DesktopBootstrap {
  enabled?: boolean;
  serviceStatus?: string;
  features?: {
    cloudDictation?: boolean;
    account?: boolean;
    appleLogin?: boolean;
    wechatNativeBilling?: boolean;
  };
  [field: string]: unknown;
}

// A failed get_desktop_bootstrap as the page keeps it.
export interface BootstrapFailure {
  code: string;
  httpStatus: number | null;
}

export type AuthState = "signedIn" | "signedOut" | "authFailed" | "restoring" | "refreshing";
export type LoginState = "idle" | "creating" | "pending" | "cancelled" | "expired" | "error" | "success";

export interface AccountView {
  authState: AuthState | string;
  loginState: LoginState | string;
  loginProvider?: string | null;
  displayName?: string | null;
  errorCode?: string | null;
  [field: string]: unknown;
}

export interface AppInfo {
  name?: string;
  version?: string;
  buildCommit?: string;
  gatewayOrigin?: string;
  [field: string]: unknown;
}

export interface ClientCapabilities {
  [field: string]: unknown;
}

export interface UpdateInfo {
  available: boolean;
  version?: string | null;
  notes?: string | null;
  [field: string]: unknown;
}

export type UpdatePhase =
  | "idle"
  | "checking"
  | "available"
  | "upToDate"
  | "failed"
  | "downloading"
  | "installing"
  | "restartRequired"
  | "blocked";

export interface UpdateState {
  phase: UpdatePhase;
  downloaded: number;
  total: number | null;
}

export interface ClearOutcome {
  outcome?: string;
  issues?: unknown[];
  refreshFailed?: boolean;
  [field: string]: unknown;
}

export type PageId =
  "home" | "vocabulary" | "snippets" | "styles" | "history" | "settings" | "help" | "account" | "text";
export type SettingsTab = string;
