// The root state of the page and the flows that change it: start-up, the service bootstrap with the
// account restore, account reads, the permission check, the onboarding decision, the shell's actions,
// clearing local data and updates. Calls the back end only through the bridge. Answers that arrive
// after a newer request of their kind are dropped by generation counters.
import { invoke } from "../bridge";
import type { CommandArgs, CommandName } from "../commands";
import { bootstrapFailure, errorText, leadingCode, messageFor } from "../messages";
import type { AccountView, ClearOutcome, PageId, PermissionAnswer, Snapshot } from "../model";
import { INITIAL_SNAPSHOT } from "../model";
import { permissionsReady } from "../shared/permissions";
import { DEFAULT_SETTINGS, withDefaults } from "../shared/settings";
import { Subscriptions } from "../shared/subscriptions";
import { isEnglish, textsFor } from "../texts/index";
import { startupBanners } from "../texts/zh";
import { english, type ShellState } from "./rules";

export const ACCOUNT_STATE_READ_FAILED = "ACCOUNT_STATE_READ_FAILED";
export const PERMISSION_CHECK_FAILED = "PERMISSION_CHECK_FAILED";
export const LOCAL_DATA_BUSY = "LOCAL_DATA_BUSY";
const ONBOARDING_STATES = ["required", "completed", "legacy"];
const LOGIN_RUNNING = ["creating", "pending"];

export function initialShellState(): ShellState {
  return {
    settings: DEFAULT_SETTINGS,
    language: "zh-CN",
    page: "home",
    guideMode: null,
    onboardingLoading: true,
    onboardingFailed: false,
    permissionChecking: false,
    permissionCheckError: "",
    snapshot: INITIAL_SNAPSHOT,
    settingsFocusShortcut: false,
    settingsTab: "general",
    actionBusy: false,
    localDataGeneration: 0,
    banner: { message: "", code: null },
    bannerPage: "home",
    textOrigin: null,
    appInfo: null,
    launchAtLogin: false,
    updateInfo: null,
    updateState: { phase: "idle", downloaded: 0, total: null },
    bootstrap: null,
    bootstrapErrorCode: "",
    bootstrapHttpStatus: null,
    bootstrapChecking: true,
    accountRecovery: { checking: false, errorCode: "", revision: 0 },
    accountView: null,
    signedInOnce: false,
    holdKey: null,
  };
}

function acceptableView(view: unknown): view is AccountView {
  return (
    typeof view === "object" &&
    view !== null &&
    typeof (view as AccountView).authState === "string" &&
    typeof (view as AccountView).loginState === "string"
  );
}

type Settled<T> = { ok: true; value: T } | { ok: false; error: unknown };

function settle<T>(promise: Promise<T>): Promise<Settled<T>> {
  return promise.then(
    (value) => ({ ok: true, value }),
    (error: unknown) => ({ ok: false, error }),
  );
}

export class ShellController {
  private current: ShellState = initialShellState();
  private readonly watchers = new Set<() => void>();
  private readonly subscriptions = new Subscriptions();
  private readonly windowListeners: [EventTarget, string, () => void][] = [];
  private accountGeneration = 0;
  private bootstrapGeneration = 0;
  private onboardingGeneration = 0;
  private bootstrapInFlight = false;
  private permissionRun: Promise<PermissionAnswer> | null = null;
  private clearing = false;
  private lastSignedIn = false;

  get state(): ShellState {
    return this.current;
  }

  subscribe(watcher: () => void): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  private set(patch: Partial<ShellState> | ((state: ShellState) => Partial<ShellState>)): void {
    const change = typeof patch === "function" ? patch(this.current) : patch;
    this.current = { ...this.current, ...change };
    for (const watcher of [...this.watchers]) watcher();
  }

  // The start-up sequence, run once when the shell is first shown.
  start(): void {
    void this.decideOnboarding();
    const refresh = () => {
      void this.readLaunchAtLogin().catch(() => {});
      void this.checkPermissions().catch(() => {});
    };
    this.onWindow(window, "focus", refresh);
    this.onWindow(document, "visibilitychange", () => {
      if (document.visibilityState === "visible") refresh();
    });

    void Promise.all([invoke("get_client_capabilities"), this.readSnapshot()]).catch(() =>
      this.setBanner(startupBanners.loadStateFailed, null),
    );
    // Without an answer the screens name the default hold key.
    void invoke("get_hold_key").then(
      (holdKey) => this.set({ holdKey: typeof holdKey === "string" ? holdKey : null }),
      () => {},
    );
    void this.readLaunchAtLogin().catch(() => this.setBanner(startupBanners.loadLaunchAtLoginFailed, null));
    void invoke("get_app_info").then(
      (appInfo) => this.set({ appInfo }),
      () => this.setBanner(startupBanners.loadAppInfoFailed, null),
    );
    void invoke("get_dictation_settings").then(
      (answer) => {
        const settings = withDefaults(answer);
        this.set({ settings, language: isEnglish(settings.uiLanguage) ? "en-US" : "zh-CN" });
      },
      () => {},
    );

    void this.runBootstrap();

    this.subscriptions.listen("quorvel://mac-state", ({ payload }) => {
      this.set({ snapshot: payload });
      if (payload.accountSignedIn !== this.lastSignedIn)
        void this.readAccountView().catch(() => this.accountReadFailed());
    });
    this.subscriptions.listen("quorvel://update-available", ({ payload }) => this.set({ updateInfo: payload }));
    this.subscriptions.listen("quorvel://text-context", ({ payload }) =>
      this.set({ textOrigin: { kind: "captured", id: String(payload.session) }, page: "text" }),
    );
    this.subscriptions.listen("quorvel://settings-changed", ({ payload }) =>
      this.set({ settings: payload, language: isEnglish(payload.uiLanguage) ? "en-US" : "zh-CN" }),
    );
    this.subscriptions.listen("quorvel://local-data-changed", () =>
      this.set((state) => ({ localDataGeneration: state.localDataGeneration + 1, textOrigin: null })),
    );
    this.subscriptions.listen("quorvel://update-state", ({ payload }) =>
      this.set({
        updateState: {
          phase: payload.phase as ShellState["updateState"]["phase"],
          downloaded: payload.downloaded,
          total: payload.total,
        },
      }),
    );
    this.onWindow(window, "focus", () => void this.readAccountView().catch(() => this.accountReadFailed()));
  }

  // Ends every flow: late answers are dropped, listeners removed.
  dispose(): void {
    this.accountGeneration++;
    this.bootstrapGeneration++;
    this.onboardingGeneration++;
    this.bootstrapInFlight = false;
    for (const [target, type, listener] of this.windowListeners.splice(0)) target.removeEventListener(type, listener);
    this.subscriptions.dispose();
    this.watchers.clear();
  }

  private onWindow(target: EventTarget, type: string, listener: () => void): void {
    target.addEventListener(type, listener);
    this.windowListeners.push([target, type, listener]);
  }

  private setBanner(message: string, code: unknown): void {
    this.set({ banner: { message, code } });
  }

  private accountReadFailed(): void {
    this.set((state) => ({ accountRecovery: { ...state.accountRecovery, errorCode: ACCOUNT_STATE_READ_FAILED } }));
  }

  private async readLaunchAtLogin(): Promise<void> {
    const enabled = await invoke("get_launch_at_login");
    this.set({ launchAtLogin: enabled === true });
  }

  // get_mac_snapshot replaces the snapshot but keeps the permission fields the page already holds.
  async readSnapshot(): Promise<void> {
    const answer = await invoke("get_mac_snapshot");
    this.set((state) => ({
      snapshot: {
        ...answer,
        inputMonitoring: state.snapshot.inputMonitoring,
        inputMonitoringEffective: state.snapshot.inputMonitoringEffective,
        inputMonitoringRestartSuggested: state.snapshot.inputMonitoringRestartSuggested,
        accessibility: state.snapshot.accessibility,
        microphone: state.snapshot.microphone,
      },
    }));
  }

  private acceptView(view: unknown): AccountView {
    if (!acceptableView(view)) throw ACCOUNT_STATE_READ_FAILED;
    const isSignedIn = view.authState === "signedIn";
    this.lastSignedIn = isSignedIn;
    this.set((state) => ({
      accountView: view,
      signedInOnce: state.signedInOnce || isSignedIn,
      accountRecovery: isSignedIn ? { ...state.accountRecovery, errorCode: "" } : state.accountRecovery,
      snapshot: { ...state.snapshot, accountSignedIn: isSignedIn },
    }));
    return view;
  }

  // Reads the account view; undefined when a newer read started meanwhile.
  async readAccountView(): Promise<AccountView | undefined> {
    const generation = ++this.accountGeneration;
    const answer = await settle(invoke("get_account_state"));
    if (generation !== this.accountGeneration) return undefined;
    if (!answer.ok) throw answer.error;
    return this.acceptView(answer.value);
  }

  // A view handed over by the sign-in gate: a read still in flight is dropped.
  acceptIdentity(view: unknown): void {
    this.accountGeneration++;
    this.acceptView(view);
  }

  async runBootstrap(): Promise<void> {
    if (this.bootstrapInFlight) return;
    this.bootstrapInFlight = true;
    const generation = ++this.bootstrapGeneration;
    const current = () => generation === this.bootstrapGeneration;
    this.set((state) => ({
      bootstrapChecking: true,
      bootstrapErrorCode: "",
      bootstrapHttpStatus: null,
      accountRecovery: { ...state.accountRecovery, checking: false, errorCode: "" },
    }));

    const [bootstrap] = await Promise.all([
      settle(invoke("get_desktop_bootstrap")),
      this.readAccountView().catch(() => this.accountReadFailed()),
    ]);
    if (!current()) return;
    if (bootstrap.ok) {
      const boot = bootstrap.value;
      this.set({ bootstrap: boot, bootstrapChecking: false });
      if (boot.enabled === true && boot.serviceStatus === "OPERATIONAL" && boot.features?.account === true) {
        await this.restoreAccount(current);
      }
    } else {
      const failure = bootstrapFailure(bootstrap.error);
      this.set({ bootstrapErrorCode: failure.code, bootstrapHttpStatus: failure.httpStatus });
    }
    if (!current()) return;
    this.set({ bootstrapChecking: false });
    this.bootstrapInFlight = false;
  }

  private async restoreAccount(current: () => boolean): Promise<void> {
    this.set((state) => ({ accountRecovery: { ...state.accountRecovery, checking: true, errorCode: "" } }));
    try {
      const view = await this.readAccountView();
      if (view && current()) {
        const signedOut = view.authState === "signedOut" || view.authState === "authFailed";
        if (signedOut && !LOGIN_RUNNING.includes(view.loginState)) {
          await invoke("refresh_account");
          if (current()) await this.readAccountView();
        }
      }
    } catch (error) {
      if (current()) {
        const code = bootstrapFailure(error).code;
        this.set((state) => ({ accountRecovery: { ...state.accountRecovery, errorCode: code } }));
        await this.readAccountView().catch(() => {});
      }
    }
    if (current()) {
      this.set((state) => ({
        accountRecovery: { ...state.accountRecovery, checking: false, revision: state.accountRecovery.revision + 1 },
      }));
    }
  }

  // At most one check runs; a call meanwhile shares it.
  checkPermissions(): Promise<PermissionAnswer> {
    if (this.permissionRun) return this.permissionRun;
    this.set({ permissionChecking: true, permissionCheckError: "" });
    const run = (async () => {
      try {
        const answer = await invoke("check_system_permissions");
        if (typeof answer?.inputMonitoring !== "boolean" || typeof answer.accessibility !== "boolean") {
          throw PERMISSION_CHECK_FAILED;
        }
        this.set((state) => ({ snapshot: withPermissions(state.snapshot, answer) }));
        return answer;
      } catch (error) {
        this.set({ permissionCheckError: PERMISSION_CHECK_FAILED });
        throw error;
      } finally {
        this.permissionRun = null;
        this.set({ permissionChecking: false });
      }
    })();
    this.permissionRun = run;
    return run;
  }

  async decideOnboarding(): Promise<void> {
    const generation = ++this.onboardingGeneration;
    this.set({ onboardingLoading: true, onboardingFailed: false });
    const [onboarding, permissions] = await Promise.all([
      settle(invoke("get_onboarding_state")),
      settle(this.checkPermissions()),
    ]);
    if (generation !== this.onboardingGeneration) return;
    const state = onboarding.ok ? onboarding.value?.state : undefined;
    if (!onboarding.ok || typeof state !== "string" || !ONBOARDING_STATES.includes(state) || !permissions.ok) {
      this.set({ onboardingFailed: true, onboardingLoading: false });
      return;
    }
    const ready = permissionsReady({
      accessibility: permissions.value.accessibility,
      inputMonitoringEffective: permissions.value.inputMonitoringEffective,
      microphone: permissions.value.microphone ?? "unknown",
    });
    this.set({ guideMode: state === "required" || !ready ? "auto" : null, onboardingLoading: false });
  }

  // The shell's action wrapper: the command, then a fresh snapshot; a failure shows in the banner.
  async action<K extends CommandName>(name: K, args?: CommandArgs<K>): Promise<void> {
    this.set((state) => ({ actionBusy: true, banner: { message: "", code: null }, bannerPage: state.page }));
    try {
      await (invoke as (name: K, args?: CommandArgs<K>) => Promise<unknown>)(name, args);
      await this.readSnapshot();
    } catch (error) {
      this.setBanner(messageFor(error, english(this.current)), error);
    } finally {
      this.set({ actionBusy: false });
    }
  }

  private resultVersion(): number {
    const snapshot = this.current.snapshot;
    return snapshot.lastResultVersion || snapshot.resultVersion || 0;
  }

  startFromHome(): Promise<void> {
    return this.action("start_recording_from_home");
  }

  stop(): Promise<void> {
    return this.action("stop_recording", {});
  }

  cancel(): Promise<void> {
    return this.action("cancel_recording");
  }

  restoreLast(): Promise<void> {
    return this.action("restore_pending_result", { version: this.resultVersion() });
  }

  // Copy or discard the pending result; false when the command failed.
  async pendingResult(kind: "copy" | "discard"): Promise<boolean> {
    const shell = textsFor(english(this.current)).shell;
    this.set({ actionBusy: true, banner: { message: "", code: null }, bannerPage: "home" });
    try {
      const version = this.resultVersion();
      try {
        await invoke(kind === "copy" ? "copy_pending_result" : "discard_pending_result", { version });
      } catch (error) {
        const stale = errorText(error).includes("RESULT_STALE");
        this.setBanner(stale ? shell.resultChanged : kind === "copy" ? shell.copyFailed : shell.discardFailed, error);
        return false;
      }
      try {
        await this.readSnapshot();
      } catch (error) {
        this.setBanner(shell.refreshFailed, error);
      }
      return true;
    } finally {
      this.set({ actionBusy: false });
    }
  }

  async clearLocalData(): Promise<ClearOutcome> {
    if (this.clearing) throw LOCAL_DATA_BUSY;
    this.clearing = true;
    this.set({ actionBusy: true });
    try {
      const outcome = await invoke("clear_local_data");
      this.set((state) => ({ localDataGeneration: state.localDataGeneration + 1, textOrigin: null }));
      try {
        await this.readSnapshot();
        return outcome;
      } catch {
        return { ...outcome, refreshFailed: true };
      }
    } finally {
      this.clearing = false;
      this.set({ actionBusy: false });
    }
  }

  async setLaunchAtLogin(enabled: boolean): Promise<void> {
    const change = await settle(invoke("set_launch_at_login", { enabled }));
    const reading = this.readLaunchAtLogin();
    if (!change.ok) {
      await reading.catch(() => {});
      throw change.error;
    }
    await reading;
  }

  async checkUpdate(): Promise<void> {
    this.set({ updateState: { phase: "checking", downloaded: 0, total: null } });
    try {
      const info = await invoke("check_for_updates");
      this.set({
        updateInfo: info,
        updateState: { phase: info?.available === true ? "available" : "upToDate", downloaded: 0, total: null },
      });
    } catch {
      this.set({ updateInfo: null, updateState: { phase: "failed", downloaded: 0, total: null } });
    }
  }

  async installUpdate(): Promise<void> {
    this.set({ updateState: { phase: "downloading", downloaded: 0, total: null } });
    try {
      await invoke("install_update");
    } catch (error) {
      const code = leadingCode(error);
      if (code === "SESSION_BUSY" || code === "UPDATE_BUSY") {
        this.set((state) => ({ updateState: { ...state.updateState, phase: "blocked" } }));
      } else {
        this.set((state) => ({ updateInfo: null, updateState: { ...state.updateState, phase: "failed" } }));
      }
    }
  }

  setLanguage(language: string): void {
    this.set({ language: isEnglish(language) ? "en-US" : "zh-CN" });
  }

  // The sidebar: Settings opens on its first tab without focusing the shortcut.
  navigate(page: PageId): void {
    this.set({ page, settingsTab: "general", settingsFocusShortcut: false });
  }

  // Home asks Settings to focus the dictation shortcut.
  navigateFromHome(page: PageId): void {
    this.set({ page, settingsTab: "general", settingsFocusShortcut: page === "settings" });
  }

  openSettings(tab: string): void {
    this.set({ page: "settings", settingsTab: tab, settingsFocusShortcut: false });
  }

  replayOnboarding(): void {
    this.set({ guideMode: "manual" });
  }

  // The guide ended: its test result leaves the snapshot.
  finishGuide(next: "home" | "settings"): void {
    this.set((state) => ({
      snapshot: clearedGuideTest(state.snapshot),
      guideMode: null,
      page: next,
      settingsTab: next === "settings" ? "system" : state.settingsTab,
      settingsFocusShortcut: false,
    }));
  }
}

function withPermissions(snapshot: Snapshot, answer: PermissionAnswer): Snapshot {
  const next: Snapshot = { ...snapshot, inputMonitoring: answer.inputMonitoring, accessibility: answer.accessibility };
  if (answer.inputMonitoringEffective !== undefined) next.inputMonitoringEffective = answer.inputMonitoringEffective;
  if (answer.inputMonitoringRestartSuggested !== undefined) {
    next.inputMonitoringRestartSuggested = answer.inputMonitoringRestartSuggested;
  }
  if (answer.microphone !== undefined) next.microphone = answer.microphone;
  return next;
}

function clearedGuideTest(snapshot: Snapshot): Snapshot {
  if (snapshot.onboardingTestSession === null || snapshot.onboardingTestSession === undefined) return snapshot;
  return {
    ...snapshot,
    onboardingTestSession: null,
    finalText: null,
    partialText: null,
    resultVersion: 0,
    errorCode: null,
    stage: "idle",
  };
}
