// The test step of the guide: the two ways to dictate on the left, the live panel or the result on
// the right.
import type { ComponentChildren } from "preact";
import type { Snapshot } from "../../model";
import { Button } from "../../shared/controls";
import { Icon } from "../../shared/Icon";
import { textsFor } from "../../texts/index";
import type { GuideView, GuideWay } from "./rules";

function wayName(view: GuideView, way: GuideWay, english: boolean): string {
  return way === "fn" ? textsFor(english).guide.holdName(view.holdKey) : view.shortcutName;
}

function wayDescription(view: GuideView, way: GuideWay, english: boolean): string {
  const texts = textsFor(english).guide;
  return way === "fn" ? texts.holdDescription(view.holdKey) : texts.shortcutDescription;
}

function endHint(view: GuideView, english: boolean): string {
  const texts = textsFor(english).guide;
  return view.shownWay === "fn" ? texts.endHintHold(view.holdKey) : texts.endHintShortcut;
}

function KeyCaps({ view, english }: { view: GuideView; english: boolean }) {
  const keys = view.keys(view.shownWay);
  if (keys.length === 0) return <p class="key-caps">{wayName(view, view.shownWay, english)}</p>;
  return (
    <p class="key-caps">
      {keys.map((key, index) => (
        <kbd key={index}>{key}</kbd>
      ))}
    </p>
  );
}

export function TestWays({
  view,
  english,
  way,
  working,
  available,
  serviceMessage,
  onChoose,
  onTryOther,
  onRetryService,
}: {
  view: GuideView;
  english: boolean;
  way: GuideWay;
  working: boolean;
  available: boolean;
  serviceMessage: string;
  onChoose: (way: GuideWay) => void;
  onTryOther: () => void;
  onRetryService: () => void;
}) {
  const texts = textsFor(english).guide;
  return (
    <div class="test-ways">
      {view.succeeded ? (
        <div class="test-used">
          <p class="eyebrow">{texts.usedHeading}</p>
          <p class="way-name">{wayName(view, view.shownWay, english)}</p>
          <p class="way-description">{wayDescription(view, view.shownWay, english)}</p>
          <Button variant="ghost" disabled={!view.usable || working} onClick={onTryOther}>
            {texts.tryOtherWay}
          </Button>
          <p class="caption">{texts.oneWayEnough}</p>
        </div>
      ) : (
        <>
          <fieldset class="way-choices" aria-label={texts.waysLabel}>
            {(["fn", "dictation"] as const).map((option) => (
              <button
                key={option}
                type="button"
                class={way === option ? "way-choice selected" : "way-choice"}
                aria-pressed={way === option}
                disabled={view.active || working || (option === "dictation" && !view.usable)}
                onClick={() => onChoose(option)}
              >
                <span class="way-name">
                  {wayName(view, option, english)}
                  {option === "fn" && <span class="badge">{texts.recommended}</span>}
                </span>
                <span class="way-description">{wayDescription(view, option, english)}</span>
              </button>
            ))}
          </fieldset>
          <div class="test-example">
            <p class="eyebrow">{texts.exampleHeading}</p>
            <p class="example-sentence">{texts.example}</p>
            {view.recording && <p class="end-hint">{endHint(view, english)}</p>}
          </div>
        </>
      )}
      {!available && !view.active && !view.succeeded && (
        <div class="service-note">
          <p>{serviceMessage}</p>
          <Button variant="ghost" onClick={onRetryService}>
            {texts.retryService}
          </Button>
        </div>
      )}
      {!view.ready && !view.active && <p class="caption">{texts.notReady}</p>}
    </div>
  );
}

export function TestPanel({ view, snapshot, english }: { view: GuideView; snapshot: Snapshot; english: boolean }) {
  const texts = textsFor(english).guide;
  let body: ComponentChildren;
  if (view.succeeded || view.failedWithText) {
    body = (
      <div class="test-result">
        <p class={view.succeeded ? "result-title succeeded" : "result-title"}>
          {view.succeeded && <Icon name="check" />}
          {view.succeeded ? texts.resultSucceeded : texts.resultConfirmed}
        </p>
        {/* biome-ignore lint/a11y/noNoninteractiveTabindex: the text scrolls, so the keyboard must reach it. */}
        <section class="result-text" tabIndex={0} aria-label={texts.resultLabel}>
          {snapshot.finalText}
        </section>
        <p class="caption">{view.succeeded ? texts.resultCaption : texts.resultCaptionFailed}</p>
      </div>
    );
  } else if (view.processing) {
    body = (
      <div class="live-panel">
        <p class="live-title">{texts.recognizing}</p>
        <p>{texts.recognizingText}</p>
      </div>
    );
  } else if (view.recording) {
    body = (
      <div class="live-panel recording">
        <p class="live-title">
          <span class="live-dot" aria-hidden="true" />
          {texts.listening}
        </p>
        <p>{texts.listeningText}</p>
        <KeyCaps view={view} english={english} />
        <p class="end-hint">{endHint(view, english)}</p>
      </div>
    );
  } else {
    const fn = view.shownWay === "fn";
    const status = view.arming
      ? texts.statusArming(view.holdKey)
      : view.cancelled
        ? texts.statusCancelled
        : view.retry
          ? texts.statusRetry
          : fn
            ? texts.statusHold(view.holdKey)
            : texts.statusShortcut;
    body = (
      <div class="live-panel">
        <p class="eyebrow">{view.retry ? texts.eyebrowRetry : texts.eyebrowShortcut}</p>
        <KeyCaps view={view} english={english} />
        <p class="live-title" role="status">
          {status}
        </p>
        <p>{fn ? texts.hintHold : texts.hintShortcut}</p>
      </div>
    );
  }
  return (
    <aside class="split-aside test-panel">
      {body}
      <p class="caption">{texts.staysHere}</p>
    </aside>
  );
}
