// The root component: runs the shell's controller and draws the gate, the guide or the screens.
import { useEffect, useReducer, useState } from "preact/hooks";
import type { AccountView, PageId } from "../model";
import { AccountWindow } from "../screens/account/AccountWindow";
import { HelpPage } from "../screens/help/HelpPage";
import { HistoryPage } from "../screens/history/HistoryPage";
import { HomePage } from "../screens/home/HomePage";
import { dictationBinding } from "../screens/home/rules";
import { LoginPrerequisite } from "../screens/login/LoginPrerequisite";
import { OnboardingLoading } from "../screens/onboarding/OnboardingLoading";
import { OnboardingPage } from "../screens/onboarding/OnboardingPage";
import { SettingsScreen } from "../screens/settings/SettingsScreen";
import { StylesScreen } from "../screens/styles/StylesScreen";
import { TextPage } from "../screens/text/TextPage";
import { LibraryScreen } from "../screens/vocabulary/LibraryScreen";
import { shortcutLabel } from "../shared/keys";
import { ShellController } from "./controller";
import {
  accountView,
  aiTextAvailable,
  bannerAlerts,
  contentClass,
  dictationAvailable,
  english,
  gateShown,
  homeSnapshot,
  type ShellState,
  screensBuilt,
  serviceMessage,
  sessionActive,
  signedIn,
  unavailableReason,
  withSidebar,
} from "./rules";
import { Sidebar } from "./Sidebar";
import "./shell.css";

function Screen({ state, controller }: { state: ShellState; controller: ShellController }) {
  const words = english(state);
  const page = state.page;
  if (page === "help") {
    return (
      <HelpPage
        snapshot={state.snapshot}
        uiLanguage={state.settings.uiLanguage}
        holdKey={state.holdKey}
        shortcut={shortcutLabel(dictationBinding(state.settings), words)}
        onNavigate={(next: PageId) => controller.navigate(next)}
      />
    );
  }
  if (page === "account") {
    return (
      <AccountWindow
        appleLogin={state.bootstrap?.features?.appleLogin === true}
        billing={state.bootstrap?.features?.wechatNativeBilling === true}
        signedIn={state.snapshot.accountSignedIn}
        availability={accountView(state)}
        onRecheck={() => void controller.runBootstrap()}
        recoveryIssue={state.accountRecovery.errorCode}
        recoveryRevision={state.accountRecovery.revision}
        uiLanguage={state.settings.uiLanguage}
      />
    );
  }
  if (page === "home") {
    return (
      <HomePage
        settings={{ ...state.settings, uiLanguage: state.language }}
        snapshot={homeSnapshot(state.snapshot)}
        busy={state.actionBusy}
        available={dictationAvailable(state)}
        checking={state.bootstrapChecking}
        unavailableReason={unavailableReason(state)}
        holdKey={state.holdKey}
        onStart={() => void controller.startFromHome()}
        onStop={() => void controller.stop()}
        onCancel={() => void controller.cancel()}
        onRetry={() => void controller.runBootstrap()}
        onCopy={() => controller.pendingResult("copy")}
        onRestoreLast={() => void controller.restoreLast()}
        onDiscard={() => controller.pendingResult("discard")}
        onNavigate={(next: PageId) => controller.navigateFromHome(next)}
      />
    );
  }
  if (page === "settings") {
    return (
      <SettingsScreen
        english={words}
        initialTab={state.settingsTab}
        focusDictationShortcut={state.settingsFocusShortcut}
        active={sessionActive(state.snapshot.stage) || state.actionBusy}
        microphoneFallback={state.snapshot.microphoneFallback}
        holdKey={state.holdKey}
        launchAtLogin={state.launchAtLogin}
        updateInfo={state.updateInfo}
        updateState={state.updateState}
        appInfo={state.appInfo}
        onLaunchAtLogin={(enabled) => controller.setLaunchAtLogin(enabled)}
        onCheckUpdate={() => void controller.checkUpdate()}
        onInstallUpdate={() => void controller.installUpdate()}
        onAction={(name) => void controller.action(name)}
        onClearData={() => controller.clearLocalData()}
        onLanguageChange={(language) => controller.setLanguage(language)}
        onReplayOnboarding={() => controller.replayOnboarding()}
      />
    );
  }
  // Vocabulary, Snippets, Styles, History and AI text start afresh after local data was cleared.
  if (page === "history") {
    return (
      <HistoryPage
        key={`history-${state.localDataGeneration}`}
        stage={state.snapshot.stage}
        textProcessing={aiTextAvailable(state)}
        uiLanguage={state.settings.uiLanguage}
        onOpenSettings={() => controller.openSettings("system")}
      />
    );
  }
  const key =
    page === "text"
      ? `text-${state.localDataGeneration}-${state.textOrigin?.kind ?? ""}-${state.textOrigin?.id ?? ""}`
      : `${page}-${state.localDataGeneration}`;
  // These keep words of the language they were opened in: a new language opens them afresh.
  const uiLanguage = state.settings.uiLanguage;
  const languageKey = `${key}-${uiLanguage}`;
  if (page === "vocabulary" || page === "snippets") {
    return <LibraryScreen key={languageKey} page={page} uiLanguage={uiLanguage} />;
  }
  if (page === "styles") return <StylesScreen key={languageKey} uiLanguage={uiLanguage} />;
  return (
    <TextPage key={key} origin={state.textOrigin} cloudAvailable={aiTextAvailable(state)} uiLanguage={state.language} />
  );
}

function ScreenArea({ state, controller }: { state: ShellState; controller: ShellController }) {
  const words = english(state);
  if (state.onboardingLoading || state.onboardingFailed) {
    return (
      <OnboardingLoading
        english={words}
        error={state.onboardingFailed}
        onRetry={() => void controller.decideOnboarding()}
      />
    );
  }
  if (state.guideMode !== null) {
    return (
      <OnboardingPage
        snapshot={state.snapshot}
        manual={state.guideMode === "manual"}
        english={words}
        checking={state.permissionChecking}
        checkError={state.permissionCheckError}
        available={dictationAvailable(state)}
        authorized={signedIn(state)}
        shortcuts={state.settings.shortcuts}
        serviceMessage={serviceMessage(state)}
        holdKey={state.holdKey}
        onCheck={() => controller.checkPermissions()}
        onRetryService={() => void controller.runBootstrap()}
        onDone={() => controller.finishGuide("home")}
        onBack={() => controller.finishGuide("settings")}
      />
    );
  }
  return (
    <div class="page-content">
      {bannerAlerts(state).map((message) => (
        <p key={message} class="alert banner" role="alert">
          {message}
        </p>
      ))}
      <Screen state={state} controller={controller} />
    </div>
  );
}

export function AppShell({ controller: given }: { controller?: ShellController } = {}) {
  const [controller] = useState(() => given ?? new ShellController());
  const [, redraw] = useReducer((count: number, _change: null) => count + 1, 0);

  useEffect(() => {
    const unsubscribe = controller.subscribe(() => redraw(null));
    controller.start();
    return () => {
      unsubscribe();
      controller.dispose();
    };
  }, [controller]);

  const state = controller.state;
  useEffect(() => {
    document.documentElement.lang = state.language;
  }, [state.language]);

  const words = english(state);
  const gate = gateShown(state);
  const sidebar = withSidebar(state);
  return (
    <div class={sidebar ? "app-shell" : "app-shell onboarding-shell"}>
      {sidebar && <Sidebar page={state.page} english={words} onNavigate={(page) => controller.navigate(page)} />}
      {gate && (
        <main class="page-scroll onboarding-content">
          <LoginPrerequisite
            view={state.accountView}
            checking={state.bootstrapChecking || state.accountRecovery.checking}
            issue={state.accountRecovery.errorCode}
            availability={accountView(state)}
            appleLogin={state.bootstrap?.features?.appleLogin === true}
            english={words}
            onIdentity={(view: AccountView) => controller.acceptIdentity(view)}
            onRetry={() => void controller.runBootstrap()}
          />
        </main>
      )}
      {screensBuilt(state) && (
        <main class={`page-scroll ${contentClass(state)}`} hidden={gate}>
          <ScreenArea state={state} controller={controller} />
        </main>
      )}
    </div>
  );
}
