// The guide's footer: the way back on the left, the step's next action or a waiting status on the right.
import type { ComponentChildren } from "preact";
import { Button } from "../../shared/controls";
import { textsFor } from "../../texts/index";
import type { GuideStep, GuideView } from "./rules";

export function GuideFooter({
  view,
  step,
  manual,
  english,
  working,
  onBackToPermissions,
  onBackToSettings,
  onContinue,
  onTestAgain,
  onFinish,
  onCancelTest,
  onStop,
}: {
  view: GuideView;
  step: GuideStep;
  manual: boolean;
  english: boolean;
  working: boolean;
  onBackToPermissions: () => void;
  onBackToSettings: () => void;
  onContinue: () => void;
  onTestAgain: () => void;
  onFinish: () => void;
  onCancelTest: () => void;
  onStop: () => void;
}) {
  const texts = textsFor(english).guide;
  const footer = view.footer;
  let left = <span class="onboarding-footer-note">{texts.setUpOnce}</span>;
  if (step === "test") {
    left = (
      <Button variant="ghost" disabled={working || view.active} onClick={onBackToPermissions}>
        ‹ {texts.backToPermissions}
      </Button>
    );
  } else if (manual) {
    left = (
      <Button variant="ghost" disabled={working} onClick={onBackToSettings}>
        ‹ {texts.backToSettings}
      </Button>
    );
  }

  let right: ComponentChildren;
  switch (footer.kind) {
    case "continue":
      right = (
        <Button
          variant="primary"
          disabled={footer.disabled || working}
          onClick={footer.entered ? onContinue : onTestAgain}
        >
          {footer.entered ? texts.continue : texts.retry}
        </Button>
      );
      break;
    case "result":
      right = (
        <>
          <Button variant="ghost" disabled={working} onClick={onTestAgain}>
            {texts.testAgain}
          </Button>
          <Button variant="primary" disabled={footer.finishDisabled || working} onClick={onFinish}>
            {texts.finish}
          </Button>
        </>
      );
      break;
    case "test":
      right = (
        <>
          <Button variant="ghost" disabled={working} onClick={onCancelTest}>
            {texts.cancelTest}
          </Button>
          <Button
            variant={footer.recording ? "primary" : "secondary"}
            disabled={!footer.recording || working}
            onClick={onStop}
          >
            {footer.recording ? texts.finishRecording : texts.recognizingButton}
          </Button>
        </>
      );
      break;
    case "retry":
      right = (
        <Button variant="primary" disabled={footer.disabled || working} onClick={onTestAgain}>
          {texts.testAgain}
        </Button>
      );
      break;
    default:
      right = (
        <span class="onboarding-waiting" role="status">
          {footer.text}
        </span>
      );
  }
  return (
    <footer class="onboarding-footer">
      <div class="onboarding-footer-left">{left}</div>
      <div class="onboarding-footer-right">{right}</div>
    </footer>
  );
}
