// Covers the time the onboarding state and the permissions are read, with a retry after a failure.
import { Aside, Button } from "../../shared/controls";
import { textsFor } from "../../texts/index";
import { OnboardingHeader } from "./OnboardingHeader";

export function OnboardingLoading({
  english,
  error,
  onRetry,
}: {
  english: boolean;
  error: boolean;
  onRetry: () => void;
}) {
  const texts = textsFor(english).onboardingLoading;
  return (
    <div class="onboarding-page split-page">
      <OnboardingHeader english={english} step="permissions" />
      <div class="onboarding-body split-body">
        <section class="onboarding-copy split-copy">
          <p class="eyebrow">{texts.eyebrow}</p>
          <h1>{error ? texts.headingFailed : texts.heading}</h1>
          {error ? (
            <>
              <p class="alert" role="alert">
                {texts.failed}
              </p>
              <Button variant="primary" onClick={onRetry}>
                {texts.retry}
              </Button>
            </>
          ) : (
            <p class="lead" role="status">
              {texts.status}
            </p>
          )}
        </section>
        <Aside icon="shield" heading={texts.asideHeading}>
          <p>{texts.asideText}</p>
        </Aside>
      </div>
    </div>
  );
}
