// The guidance beside the permission list: how to allow the permission that is still missing.

import type { ComponentChildren } from "preact";
import type { Snapshot } from "../../model";
import { Icon, type IconName } from "../../shared/Icon";
import { textsFor } from "../../texts/index";
import { guidedPermission, type PermissionSource, restartSuggested } from "./permission-rules";

function GuidanceCard({
  icon,
  eyebrow,
  heading,
  children,
}: {
  icon: IconName;
  eyebrow: string;
  heading: string;
  children: ComponentChildren;
}) {
  return (
    <aside class="split-aside permission-guidance">
      <span class="guidance-icon">
        <Icon name={icon} size={28} />
      </span>
      <p class="eyebrow">{eyebrow}</p>
      <h2>{heading}</h2>
      {children}
    </aside>
  );
}

export function OnboardingPermissionGuide({
  snapshot,
  english,
  lastActed,
}: {
  snapshot: Snapshot;
  english: boolean;
  lastActed: PermissionSource | null;
}) {
  const texts = textsFor(english).permissionGuide;
  const shown = guidedPermission(snapshot, lastActed);
  const caption = <p class="caption">{texts.caption}</p>;
  if (shown === null) {
    return (
      <GuidanceCard icon="check" eyebrow={texts.allSetEyebrow} heading={texts.allSetHeading}>
        <p>{texts.allSetText}</p>
        {caption}
      </GuidanceCard>
    );
  }
  const listening = shown === "inputMonitoring" && snapshot.accessibility;
  const heading = listening
    ? texts.headingListening
    : shown === "microphone"
      ? texts.headingMicrophone
      : texts.headingAccessibility;
  let text: string;
  let steps: readonly string[];
  if (listening) {
    text = restartSuggested(snapshot) ? texts.listeningFailed : texts.listeningInactive;
    steps = texts.listeningSteps;
  } else {
    text =
      shown !== "microphone"
        ? texts.accessibilityText
        : snapshot.microphone === "denied"
          ? texts.microphoneDenied
          : texts.microphoneUnknown;
    steps = texts.steps;
  }
  return (
    <GuidanceCard
      icon={shown === "microphone" ? "mic" : shown === "accessibility" ? "shield" : "keyboard"}
      eyebrow={texts.eyebrow}
      heading={heading}
    >
      <p>{text}</p>
      <ol class="guidance-steps">
        {steps.map((step) => (
          <li key={step}>{step}</li>
        ))}
      </ol>
      {caption}
    </GuidanceCard>
  );
}
