// Stands where a screen that is not built yet goes: its title and a line that says it comes later.
import type { PageId } from "../../model";
import { Button, EmptyState, PageHeader } from "../../shared/controls";
import { textsFor } from "../../texts/index";
import { OnboardingHeader } from "../onboarding/OnboardingHeader";

export function PendingScreen({ page, english }: { page: PageId; english: boolean }) {
  const texts = textsFor(english);
  return (
    <div class="pending-screen">
      <PageHeader title={texts.pages[page]} />
      <EmptyState text={texts.pending.text} />
    </div>
  );
}

// Where the first-use guide goes: it lets the user go on to the screens.
export function PendingGuide({ english, onDone }: { english: boolean; onDone: () => void }) {
  const texts = textsFor(english).pending;
  return (
    <div class="onboarding-page split-page">
      <OnboardingHeader english={english} step="permissions" />
      <div class="onboarding-body split-body">
        <section class="onboarding-copy split-copy">
          <h1>{texts.guideTitle}</h1>
          <p class="lead">{texts.guideText}</p>
          <Button variant="primary" onClick={onDone}>
            {texts.guideContinue}
          </Button>
        </section>
      </div>
    </div>
  );
}
