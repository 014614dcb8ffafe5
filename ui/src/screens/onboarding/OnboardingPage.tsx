// The first-use guide: the three permissions, then one real test dictation whose text stays in the
// guide. The back end's guide input is entered when the guide shows and its key mode kept in step
// with the chosen way while no session runs; completing the test records onboarding as done.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { errorText } from "../../messages";
import type { PermissionAnswer, ShortcutBinding, Snapshot } from "../../model";
import { DEFAULT_SETTINGS } from "../../shared/settings";
import { textsFor } from "../../texts/index";
import { GuideFooter } from "./GuideFooter";
import { useGuideInput } from "./guide-input";
import { OnboardingHeader } from "./OnboardingHeader";
import { OnboardingPermissionGuide } from "./OnboardingPermissionGuide";
import { PermissionPanel } from "./PermissionPanel";
import type { PermissionSource } from "./permission-rules";
import { type GuideStep, type GuideWay, guideView, readyToTest, wantedMode } from "./rules";
import { TestPanel, TestWays } from "./TestStep";
import "./onboarding.css";

export interface OnboardingPageProps {
  snapshot: Snapshot;
  manual: boolean;
  english: boolean;
  checking: boolean;
  checkError: string;
  available: boolean;
  authorized?: boolean;
  shortcuts?: readonly ShortcutBinding[];
  serviceMessage: string;
  holdKey?: string | null;
  onCheck: () => Promise<PermissionAnswer>;
  onRetryService: () => void;
  onDone: () => void;
  onBack: () => void;
}

export function OnboardingPage({
  snapshot,
  manual,
  english,
  checking,
  checkError,
  available,
  authorized = true,
  shortcuts = DEFAULT_SETTINGS.shortcuts,
  serviceMessage,
  holdKey = null,
  onCheck,
  onRetryService,
  onDone,
  onBack,
}: OnboardingPageProps) {
  const texts = textsFor(english).guide;
  const [step, setStep] = useState<GuideStep>("permissions");
  const [way, setWay] = useState<GuideWay>("fn");
  const [working, setWorking] = useState(false);
  const [error, setError] = useState("");
  const [lastActed, setLastActed] = useState<PermissionSource | null>(null);
  // The mode last applied in the back end; undefined when none is known.
  const [applied, setApplied] = useState<GuideWay | null | undefined>(undefined);
  const guide = useGuideInput({ authorized, onError: setError });
  const input = guide.input;

  const inputs = {
    snapshot,
    input,
    step,
    way,
    working,
    entering: guide.entering,
    error,
    applied,
    checking,
    checkError,
    available,
    authorized,
    shortcuts,
    english,
    holdKey,
  };
  const view = guideView(inputs);
  const wanted = wantedMode(inputs);

  // Keeps the back end's mode in step while no session runs; a newer sync supersedes an older one.
  const syncs = useRef(0);
  useEffect(() => {
    if (!input) {
      setApplied(undefined);
      return;
    }
    if (view.active) return;
    const sync = ++syncs.current;
    setApplied(undefined);
    invoke("set_onboarding_input_mode", { guideId: input.guideId, mode: wanted }).then(
      () => {
        if (sync === syncs.current) setApplied(wanted);
      },
      (failure: unknown) => {
        if (sync === syncs.current) setError(errorText(failure));
      },
    );
  }, [input, wanted, view.active]);

  // A new test of this guide starts without the previous error.
  const clearedFor = useRef<number | null>(null);
  useEffect(() => {
    if (view.ownTest && view.active && view.testSession !== clearedFor.current) {
      clearedFor.current = view.testSession;
      setError("");
    }
  }, [view.ownTest, view.active, view.testSession]);

  const run = async (action: () => Promise<void>) => {
    setWorking(true);
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setWorking(false);
    }
  };

  const chooseWay = (next: GuideWay) => {
    if (!authorized || !input || working || view.active) return;
    void run(async () => {
      setError("");
      const mode = readyToTest(inputs) && available ? next : null;
      await invoke("set_onboarding_input_mode", { guideId: input.guideId, mode });
      setWay(next);
    });
  };

  const testAgain = (next: GuideWay = way) =>
    void run(async () => {
      setError("");
      if (view.testSession !== null) await invoke("dismiss_onboarding_test", { session: view.testSession });
      setWay(next);
      const entered = await guide.enter();
      const usable = next === "fn" || view.usable;
      const mode = step === "test" && authorized && view.ready && available && usable ? next : null;
      const sync = ++syncs.current;
      await invoke("set_onboarding_input_mode", { guideId: entered.guideId, mode });
      if (sync === syncs.current) setApplied(mode);
    });

  const testCommand = (kind: "stop" | "cancel" | "complete") => {
    const session = view.testSession;
    if (session === null || working) return;
    void run(async () => {
      if (kind === "stop") {
        await invoke("stop_recording", { expectedSession: session });
      } else if (kind === "cancel") {
        await invoke("cancel_onboarding_test", { session });
      } else {
        await invoke("complete_onboarding_test", { session });
        // Onboarding is recorded as done: the guide ends even if the back end cannot let go of
        // its input now (it does when the input next changes or the window closes).
        await guide.leave().catch(() => guide.forget());
        onDone();
      }
    });
  };

  const backToSettings = () =>
    void run(async () => {
      try {
        await guide.leave();
      } catch {
        throw "SESSION_BUSY";
      }
      onBack();
    });

  return (
    <div class="onboarding-page split-page" data-phase={view.phase}>
      <OnboardingHeader english={english} step={step} />
      <div class="onboarding-body split-body">
        <section class="onboarding-copy split-copy">
          <p class="eyebrow">{texts.eyebrow}</p>
          <h1>
            {step === "permissions"
              ? texts.headingPermissions
              : view.succeeded
                ? texts.headingSucceeded
                : texts.headingTest}
          </h1>
          <p class="lead">
            {step === "permissions" ? texts.leadPermissions : view.succeeded ? texts.leadSucceeded : texts.leadTest}
          </p>
          {step === "permissions" ? (
            <PermissionPanel
              snapshot={snapshot}
              english={english}
              checking={checking}
              checkError={checkError}
              presentation="onboarding"
              holdKey={holdKey}
              onActivePermission={setLastActed}
              onCheck={onCheck}
            />
          ) : (
            <TestWays
              view={view}
              english={english}
              way={way}
              working={working}
              available={available}
              serviceMessage={serviceMessage}
              onChoose={chooseWay}
              onTryOther={() => testAgain(view.shownWay === "fn" ? "dictation" : "fn")}
              onRetryService={onRetryService}
            />
          )}
          {view.errorMessage && (
            <p class="alert" role="alert">
              {view.errorMessage}
            </p>
          )}
        </section>
        {step === "permissions" ? (
          <OnboardingPermissionGuide snapshot={snapshot} english={english} lastActed={lastActed} />
        ) : (
          <TestPanel view={view} snapshot={snapshot} english={english} />
        )}
      </div>
      <GuideFooter
        view={view}
        step={step}
        manual={manual}
        english={english}
        working={working}
        onBackToPermissions={() => setStep("permissions")}
        onBackToSettings={backToSettings}
        onContinue={() => setStep("test")}
        onTestAgain={() => testAgain()}
        onFinish={() => testCommand("complete")}
        onCancelTest={() => testCommand("cancel")}
        onStop={() => testCommand("stop")}
      />
    </div>
  );
}
