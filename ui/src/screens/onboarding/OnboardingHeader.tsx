// The guide's header: the logo and the two steps of the first use.
import logo from "../../assets/quorvel-logo.png";
import { Icon } from "../../shared/Icon";
import { textsFor } from "../../texts/index";
import "./onboarding.css";

export function OnboardingHeader({ english, step }: { english: boolean; step: "permissions" | "test" }) {
  const texts = textsFor(english).onboardingLoading;
  const steps = [
    { number: "1", label: texts.stepPermissions, current: step === "permissions", done: step === "test" },
    { number: "2", label: texts.stepTest, current: step === "test", done: false },
  ];
  return (
    <header class="onboarding-header split-header">
      <img src={logo} alt={texts.logoAlt} width={32} height={32} />
      <ol class="onboarding-progress" aria-label={texts.progress}>
        {steps.map((item) => (
          <li
            key={item.number}
            class={item.current ? "current" : item.done ? "done" : undefined}
            aria-current={item.current ? "step" : undefined}
          >
            <span class="step-number">{item.done ? <Icon name="check" size={14} /> : item.number}</span>
            {item.label}
          </li>
        ))}
      </ol>
    </header>
  );
}
