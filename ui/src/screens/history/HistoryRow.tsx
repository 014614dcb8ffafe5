// One item of the history list: its row of time, type, preview and actions, the floating menu of
// actions, and the details when expanded.
import { createPortal } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { Button } from "../../shared/controls";
import { Icon, type IconName } from "../../shared/Icon";
import { textsFor } from "../../texts/index";
import {
  availableActions,
  expiresAt,
  finalOf,
  formatDuration,
  type HistoryItem,
  menuPosition,
  type Operation,
  originalText,
  previewLine,
  statusLine,
  copyText as textToCopy,
} from "./rules";

interface HistoryRowProps {
  item: HistoryItem;
  english: boolean;
  locale: string;
  expanded: boolean;
  blocked: boolean;
  deleting: boolean;
  textProcessing: boolean;
  playback: "playing" | "paused" | null;
  duration: number | null;
  // The playing position while this item's recording is loaded.
  position: number | null;
  onSeek: (seconds: number) => void;
  onToggle: () => void;
  onExpand: () => void;
  onPlay: () => void;
  onCopy: (text: string) => void;
  onAction: (operation: Operation) => void;
  onDelete: (recoveryOnly: boolean) => void;
}

function timeOf(createdAt: number, locale: string, unavailable: string): string {
  const at = new Date(createdAt * 1000);
  if (Number.isNaN(at.getTime())) return unavailable;
  return at.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
}

export function HistoryRow(props: HistoryRowProps) {
  const { item, english } = props;
  const texts = textsFor(english).history;
  const [menu, setMenu] = useState<{ left: number; top: number } | null>(null);
  const actionsRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target && (actionsRef.current?.contains(target) || menuRef.current?.contains(target))) return;
      close();
    };
    window.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPointer, true);
    window.addEventListener("scroll", close, true);
    window.addEventListener("resize", close);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPointer, true);
      window.removeEventListener("scroll", close, true);
      window.removeEventListener("resize", close);
    };
  }, [menu]);

  const kind = item.eventType || "dictation";
  const typeIcon: IconName = kind === "assist" ? "sparkle" : kind === "workflow" ? "briefcase" : "mic";
  const typeName =
    kind === "assist" ? texts.filters.assist : kind === "workflow" ? "Workflow" : texts.filters.dictation;
  const preview = previewLine(item, english);
  const status = statusLine(item, english);
  const copyable = textToCopy(item);
  const actions = availableActions(item, props.textProcessing);
  const playName = props.playback === "playing" ? texts.pause : props.playback === "paused" ? texts.resume : texts.play;

  const playButton = item.audioPath ? (
    <Button
      variant="ghost"
      className="icon-button"
      aria-label={playName}
      title={texts.recording}
      onClick={props.onPlay}
    >
      <Icon name={props.playback === "playing" ? "pause" : "play"} size={16} />
    </Button>
  ) : null;

  const choose = (run: () => void) => {
    setMenu(null);
    run();
  };

  return (
    <li class={props.expanded ? "history-item expanded" : "history-item"} data-history-id={item.id}>
      <div class="history-row">
        <span class="history-time">{timeOf(item.createdAt, props.locale, texts.timeUnavailable)}</span>
        <span class="history-type" role="img" aria-label={typeName} title={typeName}>
          <Icon name={typeIcon} size={16} />
        </span>
        <button
          type="button"
          class="history-preview"
          aria-expanded={props.expanded}
          aria-label={texts.viewHistory(preview)}
          onClick={props.onToggle}
        >
          <span class="history-preview-text">{preview}</span>
          {status && status.text !== preview && (
            <span class={status.warning ? "history-status-line warning" : "history-status-line"}>{status.text}</span>
          )}
        </button>
        <div class="history-actions" ref={actionsRef}>
          {playButton}
          {copyable !== "" && (
            <Button
              variant="ghost"
              className="icon-button"
              aria-label={texts.copyHistory}
              title={texts.copy}
              onClick={() => props.onCopy(copyable)}
            >
              <Icon name="copy" size={16} />
            </Button>
          )}
          <Button
            variant="ghost"
            className="icon-button"
            aria-label={texts.moreActions}
            aria-haspopup="menu"
            aria-expanded={menu !== null}
            onClick={(event) => {
              if (menu) {
                setMenu(null);
                return;
              }
              const box = event.currentTarget.getBoundingClientRect();
              setMenu(menuPosition(box, { width: window.innerWidth, height: window.innerHeight }));
            }}
          >
            <Icon name="more" size={16} />
          </Button>
        </div>
      </div>
      {menu &&
        createPortal(
          <div class="history-menu" role="menu" ref={menuRef} style={{ left: `${menu.left}px`, top: `${menu.top}px` }}>
            {actions.map((operation) => (
              <button
                key={operation}
                type="button"
                role="menuitem"
                disabled={props.blocked}
                onClick={() => choose(() => props.onAction(operation))}
              >
                {texts[operation]}
              </button>
            ))}
            <button type="button" role="menuitem" onClick={() => choose(props.onExpand)}>
              {texts.viewDetails}
            </button>
            {item.recovery && (
              <button
                type="button"
                role="menuitem"
                disabled={props.blocked || props.deleting}
                onClick={() => choose(() => props.onDelete(true))}
              >
                {texts.removeRecovery}
              </button>
            )}
            <button
              type="button"
              role="menuitem"
              class="danger"
              disabled={props.blocked || props.deleting}
              onClick={() => choose(() => props.onDelete(false))}
            >
              {texts.delete}
            </button>
          </div>,
          document.body,
        )}
      {props.expanded && <Details {...props} playButton={playButton} />}
    </li>
  );
}

function TextSection({
  heading,
  text,
  english,
  onCopy,
}: {
  heading: string;
  text: string;
  english: boolean;
  onCopy: (text: string) => void;
}) {
  const texts = textsFor(english).history;
  return (
    <div class="history-text-section">
      <div class="history-text-head">
        <h3>{heading}</h3>
        <Button variant="ghost" aria-label={`${texts.copy}${heading}`} onClick={() => onCopy(text)}>
          <Icon name="copy" size={14} />
        </Button>
      </div>
      <p class="history-text">{text === "" ? texts.unavailableText : text}</p>
    </div>
  );
}

function Details(props: HistoryRowProps & { playButton: preact.JSX.Element | null }) {
  const { item, english } = props;
  const texts = textsFor(english).history;
  const kind = item.eventType || "dictation";
  const final = finalOf(item);
  const original = originalText(item);
  const originalHeading = item.recovery
    ? texts.originalRecovery
    : kind === "dictation"
      ? texts.originalDictation
      : kind === "assist"
        ? texts.originalAssist
        : texts.originalOther;
  const seconds = props.duration ?? (item.recording?.durationMs ?? 0) / 1000;
  const until = item.recovery
    ? new Date(expiresAt(item.recovery) * 1000).toLocaleString(props.locale, {
        month: "numeric",
        day: "numeric",
        hour: "2-digit",
        minute: "2-digit",
        hourCycle: "h23",
      })
    : "";
  return (
    <div class="history-details">
      {item.status === "processing" && <p>{previewLine(item, english)}</p>}
      {item.recovery?.billingUncertain && <p class="history-warning">{texts.billingDetail}</p>}
      <TextSection
        heading={kind === "dictation" ? texts.finalDictation : texts.finalOther}
        text={final}
        english={english}
        onCopy={props.onCopy}
      />
      {original !== "" && original !== final && (
        <TextSection heading={originalHeading} text={original} english={english} onCopy={props.onCopy} />
      )}
      {item.recovery && (
        <p class="history-note">
          {texts.recoveryNote} {until}
        </p>
      )}
      {item.status === "failed" && final === "" && !(item.recovery && original !== "") && (
        <p>
          {kind === "dictation" ? texts.recognitionFailed : texts.processingFailed}{" "}
          {item.audioPath ? texts.failedAudioHint : texts.failedRetryHint}
        </p>
      )}
      {item.status === "interrupted" && <p>{texts.interruptedDetail}</p>}
      {Boolean(item.lastAttempt) && <p>{texts.lastAttemptDetail}</p>}
      {Boolean(item.processingFailure) && <p>{texts.processingFailureDetail}</p>}
      {item.recording?.audioError && <p>{texts.audioErrorDetail}</p>}
      {item.audioPath && (
        <div class="history-recording">
          <h3>{texts.recording}</h3>
          {props.playButton}
          {props.position !== null && (
            <input
              type="range"
              class="history-seek"
              aria-label={texts.position}
              min={0}
              max={seconds}
              step={0.1}
              value={props.position}
              onInput={(event) => props.onSeek(Number(event.currentTarget.value))}
            />
          )}
          <span>
            {props.position !== null && `${formatDuration(props.position)} / `}
            {formatDuration(seconds)}
          </span>
        </div>
      )}
    </div>
  );
}
