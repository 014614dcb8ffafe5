// Covers the time the onboarding state and the permissions are read, with a retry after a failure.
import { Button } from "../../shared/controls";
import { Icon } from "../../shared/Icon";
import { textsFor } from "../../texts/index";
import { OnboardingHeader } from "./OnboardingHeader";
import "./onboarding.css";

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
    <div class="onboarding-page">
      <OnboardingHeader english={english} step="permissions" />
      <div class="onboarding-body">
        <section class="onboarding-copy">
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
        <aside class="onboarding-aside">
          <span class="guidance-icon">
            <Icon name="shield" size={28} />
          </span>
          <h2>{texts.asideHeading}</h2>
          <p>{texts.asideText}</p>
        </aside>
      </div>
    </div>
  );
}
