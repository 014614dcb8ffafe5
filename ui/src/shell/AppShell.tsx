// The root component: runs the shell's controller and draws the gate, the guide or the screens.
import { useEffect, useReducer, useState } from "preact/hooks";
import type { AccountView, PageId } from "../model";
import { HelpPage } from "../screens/help/HelpPage";
import { LoginPrerequisite } from "../screens/login/LoginPrerequisite";
import { ModelsScreen } from "../screens/models/ModelsScreen";
import { OnboardingLoading } from "../screens/onboarding/OnboardingLoading";
import { PendingGuide, PendingScreen } from "../screens/pending/PendingScreen";
import { ShellController } from "./controller";
import {
  accountView,
  bannerAlerts,
  contentClass,
  english,
  gateShown,
  type ShellState,
  screensBuilt,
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
        onNavigate={(next: PageId) => controller.navigate(next)}
      />
    );
  }
  // Until the Settings screen hosts it, its Models tab stands in for it.
  if (page === "settings") return <ModelsScreen />;
  // Vocabulary, Snippets, Styles, History and AI text start afresh after local data was cleared.
  const key =
    page === "text"
      ? `text-${state.localDataGeneration}-${state.textOrigin?.kind ?? ""}-${state.textOrigin?.id ?? ""}`
      : `${page}-${state.localDataGeneration}`;
  return <PendingScreen key={key} page={page} english={words} />;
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
  if (state.guideMode !== null) return <PendingGuide english={words} onDone={() => controller.finishGuide("home")} />;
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
