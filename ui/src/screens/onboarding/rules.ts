// What the first-use guide shows, derived from the snapshot and the guide's own state. Pure.
import { errorText, messageFor } from "../../messages";
import type { OnboardingInput, ShortcutBinding, Snapshot } from "../../model";
import { holdKeyLabel, shortcutLabel } from "../../shared/keys";
import { permissionsReady } from "../../shared/permissions";
import { sessionActive } from "../../shell/rules";
import { textsFor } from "../../texts/index";

export type GuideStep = "permissions" | "test";
export type GuideWay = "fn" | "dictation";
export type GuidePhase = "permissions" | "result" | "recording" | "arming" | "processing" | "retry" | "ready";

// The guide input registered in the back end, as enter_onboarding_input answered it.
export interface GuideInput {
  guideId: number;
  mode: OnboardingInput["mode"];
}

export interface GuideInputs {
  snapshot: Snapshot;
  input: GuideInput | null;
  step: GuideStep;
  way: GuideWay;
  working: boolean;
  entering: boolean;
  error: string;
  applied: GuideWay | null | undefined;
  checking: boolean;
  checkError: string;
  available: boolean;
  authorized: boolean;
  shortcuts: readonly ShortcutBinding[];
  english: boolean;
  holdKey: string | null;
}

export type FooterAction =
  | { kind: "continue"; entered: boolean; disabled: boolean }
  | { kind: "result"; finishDisabled: boolean }
  | { kind: "test"; recording: boolean }
  | { kind: "retry"; disabled: boolean }
  | { kind: "waiting"; text: string };

export function dictationShortcut(shortcuts: readonly ShortcutBinding[]): ShortcutBinding | null {
  return shortcuts.find((binding) => binding.target === "dictation") ?? null;
}

export function shortcutUsable(binding: ShortcutBinding | null): boolean {
  return binding !== null && (binding.keyCode !== null || binding.modifiers !== 0);
}

// The test session of the guide's own test, or null when the snapshot shows no test of this guide.
export function ownTestSession(snapshot: Snapshot, input: GuideInput | null): number | null {
  const session = snapshot.onboardingTestSession;
  if (!input || snapshot.onboardingInput?.guideId !== input.guideId) return null;
  if (session === null || session === undefined || snapshot.taskVersion !== session) return null;
  return session;
}

// The mode the back end should hold for the guide's keys: the chosen way only on the test step,
// signed in, ready and available.
export function wantedMode(inputs: GuideInputs): GuideWay | null {
  const usable = inputs.way === "fn" || shortcutUsable(dictationShortcut(inputs.shortcuts));
  return inputs.step === "test" && inputs.authorized && readyToTest(inputs) && inputs.available && usable
    ? inputs.way
    : null;
}

// The back end holds the mode the guide wants, and it is a way to test.
function modeApplied(inputs: GuideInputs): boolean {
  const wanted = wantedMode(inputs);
  return wanted !== null && inputs.applied === wanted;
}

export function readyToTest(inputs: Pick<GuideInputs, "snapshot" | "checking" | "checkError">): boolean {
  return permissionsReady(inputs.snapshot) && !inputs.checking && inputs.checkError === "";
}

export function guideView(inputs: GuideInputs) {
  const { snapshot, input, english } = inputs;
  const texts = textsFor(english).guide;
  const active = sessionActive(snapshot.stage);
  const testSession = ownTestSession(snapshot, input);
  const ownTest = testSession !== null;
  const withText = ownTest && snapshot.resultVersion === testSession && (snapshot.finalText ?? "").trim() !== "";
  const succeeded = withText && snapshot.stage === "completed";
  const failedWithText = withText && snapshot.stage === "error";
  const ownInput = input !== null && snapshot.onboardingInput?.guideId === input.guideId;
  const arming = ownInput && snapshot.stage === "arming";
  const recording = ownTest && snapshot.stage === "recording";
  const processing = ownTest && active && !recording && !arming;
  const shownError = inputs.error || (ownTest && snapshot.errorCode ? errorText(snapshot.errorCode) : "");
  const retry = !active && !succeeded && (ownTest || shownError !== "");
  const ready = readyToTest(inputs);
  const shortcut = dictationShortcut(inputs.shortcuts);
  const usable = shortcutUsable(shortcut);
  const holdKey = holdKeyLabel(inputs.holdKey, english);
  // A binding with neither key nor modifier names nothing: it reads as no shortcut.
  const shortcutName = shortcut && usable ? shortcutLabel(shortcut, english) : texts.noShortcut;

  const phase: GuidePhase =
    inputs.step === "permissions"
      ? "permissions"
      : succeeded
        ? "result"
        : recording
          ? "recording"
          : arming
            ? "arming"
            : processing
              ? "processing"
              : retry
                ? "retry"
                : "ready";

  // The way the keys and hints name: the back end's mode while recording or after success.
  const backEndMode = snapshot.onboardingInput?.mode;
  const shownWay: GuideWay = (recording || succeeded) && backEndMode ? backEndMode : inputs.way;
  const keys = (way: GuideWay) => (way === "fn" ? [holdKey] : usable ? shortcutName.split(" + ") : []);

  let footer: FooterAction;
  if (inputs.step === "permissions") {
    footer = {
      kind: "continue",
      entered: input !== null,
      disabled: inputs.entering || (input !== null && !ready),
    };
  } else if (succeeded) {
    footer = { kind: "result", finishDisabled: !ready };
  } else if (ownTest && active && !arming) {
    footer = { kind: "test", recording };
  } else if (retry) {
    footer = { kind: "retry", disabled: !ready || !inputs.available || active };
  } else {
    let text: string;
    if (input === null || inputs.entering) text = texts.waitingTask;
    else if (arming) text = texts.waitingArming;
    else if (!inputs.available) text = texts.waitingService;
    else if (!ready) text = texts.checkPermissionsFirst;
    else text = modeApplied(inputs) ? texts.waitingShortcut : texts.preparingShortcuts;
    footer = { kind: "waiting", text };
  }

  return {
    active,
    testSession,
    ownTest,
    succeeded,
    failedWithText,
    arming,
    recording,
    processing,
    retry,
    ready,
    phase,
    shortcut,
    usable,
    holdKey,
    shortcutName,
    shownWay,
    keys,
    errorMessage: shownError ? messageFor(shownError, english) : "",
    cancelled: ownTest && snapshot.stage === "idle",
    footer,
  };
}

export type GuideView = ReturnType<typeof guideView>;
