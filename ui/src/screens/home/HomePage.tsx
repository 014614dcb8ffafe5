// Home: how to dictate, a dictation started from the window and followed stage by stage, and the last
// result that was not confirmed as inserted. Everything shown comes from the snapshot and the
// settings; every action is one of the shell's.
import { useEffect, useRef, useState } from "preact/hooks";
import { messageFor } from "../../messages";
import type { DictationSettings, PageId, Snapshot } from "../../model";
import { Button } from "../../shared/controls";
import { Icon, type IconName } from "../../shared/Icon";
import { holdKeyLabel, shortcutLabel } from "../../shared/keys";
import { isEnglish, textsFor } from "../../texts/index";
import { ResultMenu } from "./ResultMenu";
import {
  activeStage,
  cancelDisabled,
  completedLine,
  copiedShown,
  copyResultOffered,
  dictationBinding,
  discardedShown,
  FEEDBACK_MS,
  type Feedback,
  type FeedbackKind,
  finishShown,
  hasLastResult,
  keepFeedback,
  menuPosition,
  resultVersion,
  shownError,
} from "./rules";
import "./home.css";

export interface HomePageProps {
  settings: DictationSettings;
  snapshot: Snapshot;
  busy: boolean;
  available: boolean;
  checking: boolean;
  unavailableReason: string;
  // The X keysym of the key held to dictate, as the program reports it.
  holdKey: string | null;
  onStart: () => void;
  onStop: () => void;
  onCancel: () => void;
  onRetry: () => void;
  onCopy: () => Promise<boolean>;
  onRestoreLast: () => void;
  onDiscard: () => Promise<boolean>;
  onNavigate: (page: PageId) => void;
}

interface CardProps {
  icon: IconName;
  title: string;
  description: string;
  primary?: boolean;
  keyCap?: string;
  disabled?: boolean;
  onClick: () => void;
}

function ActionCard({ icon, title, description, primary = false, keyCap, disabled = false, onClick }: CardProps) {
  return (
    <button type="button" class={primary ? "home-card primary" : "home-card"} disabled={disabled} onClick={onClick}>
      <span class="home-card-icon">
        <Icon name={icon} size={20} />
      </span>
      <span class="home-card-text">
        <strong>{title}</strong>
        <span>{description}</span>
      </span>
      {keyCap ? <kbd>{keyCap}</kbd> : <Icon name="chevron" />}
    </button>
  );
}

export function HomePage(props: HomePageProps) {
  const { settings, snapshot, busy, available, checking } = props;
  const english = isEnglish(settings.uiLanguage);
  const texts = textsFor(english).home;
  const active = activeStage(snapshot.stage);
  const last = hasLastResult(snapshot);
  const version = resultVersion(snapshot);
  const shortcut = shortcutLabel(dictationBinding(settings), english);

  const [menu, setMenu] = useState<{ left: number; top: number } | null>(null);
  const [feedback, setFeedback] = useState<Feedback | null>(null);
  const token = useRef(0);
  const running = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  // What the screen shows now, for an action that answers later.
  const live = useRef({ active, version, hasLastResult: last });
  live.current = { active, version, hasLastResult: last };

  const clearFeedback = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    setFeedback(null);
  };

  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  const firstRender = useRef(true);
  useEffect(() => {
    if (firstRender.current) return;
    token.current++;
    clearFeedback();
  }, [active]);

  useEffect(() => {
    if (firstRender.current) return;
    // A copy or discard still running judges the new version itself when it answers.
    if (version !== 0) {
      if (!running.current) token.current++;
      clearFeedback();
    }
  }, [version]);

  useEffect(() => {
    if (firstRender.current) return;
    setMenu(null);
  }, [version, last]);

  useEffect(() => {
    firstRender.current = false;
  }, []);

  const act = async (kind: FeedbackKind) => {
    const mine = ++token.current;
    setMenu(null);
    clearFeedback();
    const before = live.current.version;
    running.current = true;
    let succeeded = false;
    try {
      succeeded = await (kind === "copy" ? props.onCopy() : props.onDiscard());
    } finally {
      running.current = false;
    }
    if (!keepFeedback(kind, succeeded, mine !== token.current, before, live.current)) return;
    setFeedback({ version: live.current.version, kind });
    timer.current = setTimeout(() => {
      timer.current = null;
      setFeedback(null);
    }, FEEDBACK_MS);
  };

  const openMenu = () => {
    if (menu) {
      setMenu(null);
      return;
    }
    const rect = trigger.current?.getBoundingClientRect();
    if (!rect) return;
    setMenu(menuPosition(rect, { width: window.innerWidth, height: window.innerHeight }));
  };

  const copied = copiedShown(feedback, version, active);
  const error = shownError(snapshot);
  const completed = completedLine(snapshot);
  const copyResultButton = (
    <Button disabled={busy} onClick={() => void act("copy")}>
      {copied ? texts.copied : texts.copyResult}
    </Button>
  );

  return (
    <div class="home-page">
      <section class="home-welcome">
        <p class="eyebrow">{texts.eyebrow}</p>
        <h1>{texts.heading}</h1>
        <p class="lead">{texts.howTo(shortcut)}</p>
        <p class="lead">{texts.hold(holdKeyLabel(props.holdKey, english))}</p>
      </section>

      {activeStage(snapshot.stage) && (
        <section class="home-block home-live" aria-live="polite">
          <p class="home-stage">{texts.stages[snapshot.stage]}</p>
          {snapshot.stage === "recording" && <p class="home-hint">{texts.escapeHint}</p>}
          {snapshot.partialText && <p class="home-partial">{snapshot.partialText}</p>}
          <div class="home-actions">
            {finishShown(snapshot.stage) && (
              <Button variant="primary" disabled={busy} onClick={props.onStop}>
                {texts.finish}
              </Button>
            )}
            <Button disabled={cancelDisabled(snapshot.stage, busy)} onClick={props.onCancel}>
              {texts.cancel}
            </Button>
          </div>
          {snapshot.microphoneFallback && <p class="home-note">{texts.microphoneFallback}</p>}
        </section>
      )}

      {!available && !active && (
        <section class="home-block home-unavailable">
          <p>{props.unavailableReason}</p>
          <Button disabled={checking || busy} onClick={props.onRetry}>
            {texts.checkAgain}
          </Button>
        </section>
      )}

      {last && (
        <section class="home-block home-last-result">
          <button type="button" class="home-last-entry" disabled={busy || active} onClick={props.onRestoreLast}>
            <Icon name="history" />
            <span>{texts.lastResult}</span>
          </button>
          <div class="home-actions">
            <Button disabled={busy || active} onClick={() => void act("copy")}>
              <Icon name="copy" />
              {copied ? texts.copied : texts.copy}
            </Button>
            <button
              type="button"
              class="button ghost icon-button"
              ref={trigger}
              aria-label={texts.moreActions}
              title={texts.moreActions}
              aria-haspopup="menu"
              aria-expanded={menu !== null}
              disabled={busy || active}
              onClick={openMenu}
            >
              <Icon name="more" />
            </button>
          </div>
        </section>
      )}
      {menu && (
        <ResultMenu
          position={menu}
          trigger={trigger.current}
          label={texts.discardResult}
          onChoose={() => void act("discard")}
          onClose={() => setMenu(null)}
        />
      )}

      {discardedShown(feedback, active) && (
        <p class="home-line" role="status">
          {texts.discarded}
        </p>
      )}

      {completed && (
        <div class="home-line home-completed" role="status">
          <span>{completed.mark === "check" ? "✓" : texts.completed}</span>
          {completed.copy && copyResultButton}
        </div>
      )}

      {error !== null && (
        <div class="home-line home-error" role={error === "RECORDING_CANCELLED" ? "status" : "alert"}>
          <span>{messageFor(error, english)}</span>
          {copyResultOffered(snapshot) && copyResultButton}
        </div>
      )}
      <div class="home-cards">
        <ActionCard
          icon="mic"
          primary
          title={texts.cards.start.title}
          description={texts.cards.start.description}
          keyCap={shortcut}
          disabled={busy || active || !available}
          onClick={props.onStart}
        />
        <ActionCard
          icon="keyboard"
          title={texts.cards.shortcut.title}
          description={texts.cards.shortcut.description}
          onClick={() => props.onNavigate("settings")}
        />
        <ActionCard
          icon="sparkle"
          title={texts.cards.style.title}
          description={texts.cards.style.description}
          onClick={() => props.onNavigate("styles")}
        />
        <ActionCard
          icon="book"
          title={texts.cards.vocabulary.title}
          description={texts.cards.vocabulary.description}
          onClick={() => props.onNavigate("vocabulary")}
        />
      </div>
    </div>
  );
}
