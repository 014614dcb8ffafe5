// What Home shows, derived from the snapshot and the settings on every render, and when an action's
// feedback is kept. Pure.
import { commitWarningSettled } from "../../messages";
import type { DictationSettings, ShortcutBinding, Snapshot, Stage } from "../../model";
import { DEFAULT_SETTINGS } from "../../shared/settings";
import { sessionActive } from "../../shell/rules";

// How long "Copied" or "Discarded" stays after the action.
export const FEEDBACK_MS = 650;

export type ActiveStage = "arming" | "recording" | "finalizingAsr" | "processing" | "delivering";

export function activeStage(stage: Stage): stage is ActiveStage {
  return sessionActive(stage);
}

// The binding that starts a dictation; the defaults' first one when the settings have none.
export function dictationBinding(settings: Pick<DictationSettings, "shortcuts">): ShortcutBinding {
  const found = settings.shortcuts?.find((binding) => binding.target === "dictation");
  return found ?? (DEFAULT_SETTINGS.shortcuts[0] as ShortcutBinding);
}

type ResultFields = Pick<
  Snapshot,
  | "stage"
  | "finalText"
  | "errorCode"
  | "deliveryEvidence"
  | "resultVersion"
  | "lastResultVersion"
  | "resultNeedsAttention"
>;

export function unconfirmed(snapshot: ResultFields): boolean {
  return (
    snapshot.deliveryEvidence === "unconfirmed" ||
    (snapshot.deliveryEvidence === undefined && snapshot.errorCode === "TEXT_COMMIT_UNCONFIRMED")
  );
}

function hasText(text: string | null | undefined): text is string {
  return typeof text === "string" && text !== "";
}

export function hasLastResult(snapshot: ResultFields): boolean {
  const last = snapshot.lastResultVersion;
  return (
    (last !== undefined && last !== null && last !== 0) ||
    (hasText(snapshot.finalText) && snapshot.deliveryEvidence !== "confirmed")
  );
}

// The version restore, copy and discard send.
export function resultVersion(snapshot: ResultFields): number {
  return snapshot.lastResultVersion || snapshot.resultVersion || 0;
}

// The error code Home shows, or null: a delivered text that only awaits confirmation is no error.
export function shownError(snapshot: ResultFields): string | null {
  const code = snapshot.errorCode;
  if (!code || commitWarningSettled(code, snapshot as Snapshot)) return null;
  return code;
}

export type CompletedLine = null | { mark: "check" | "text"; copy: boolean };

export function completedLine(snapshot: ResultFields): CompletedLine {
  if (snapshot.stage !== "completed") return null;
  const pending = unconfirmed(snapshot);
  const last = hasLastResult(snapshot);
  if (pending && !last && !hasText(snapshot.finalText)) return null;
  if (shownError(snapshot) !== null) return null;
  return {
    mark: pending || snapshot.deliveryEvidence === "confirmed" ? "check" : "text",
    copy: copyResultOffered(snapshot),
  };
}

// "Copy result" beside the completed or error line: a text and no last-result block to copy it from.
export function copyResultOffered(snapshot: ResultFields): boolean {
  return hasText(snapshot.finalText) && !hasLastResult(snapshot);
}

// Finish shows only while recording; Cancel stays usable while busy when the stage is "arming".
export function finishShown(stage: Stage): boolean {
  return stage === "recording";
}

export function cancelDisabled(stage: Stage, busy: boolean): boolean {
  return busy && stage !== "arming";
}

export type FeedbackKind = "copy" | "discard";

export interface Feedback {
  version: number;
  kind: FeedbackKind;
}

// After a copy or discard answered: whether its feedback shows. `before` is the result version when
// the action started; `now` what the screen shows after it.
export function keepFeedback(
  kind: FeedbackKind,
  succeeded: boolean,
  tokenChanged: boolean,
  before: number,
  now: { active: boolean; version: number; hasLastResult: boolean },
): boolean {
  if (!succeeded || tokenChanged || now.active) return false;
  if (now.version !== before && (kind === "copy" || now.hasLastResult)) return false;
  return true;
}

export function copiedShown(feedback: Feedback | null, version: number, active: boolean): boolean {
  return feedback?.kind === "copy" && feedback.version === version && !active;
}

export function discardedShown(feedback: Feedback | null, active: boolean): boolean {
  return feedback?.kind === "discard" && !active;
}

export const MENU_WIDTH = 200;
const MENU_MARGIN = 8;
const MENU_HEIGHT = 44;

// Where the result menu floats: under the trigger's right edge, kept inside the viewport.
export function menuPosition(
  trigger: { right: number; bottom: number },
  viewport: { width: number; height: number },
): { left: number; top: number } {
  return {
    left: Math.max(MENU_MARGIN, Math.min(trigger.right - MENU_WIDTH, viewport.width - MENU_WIDTH - MENU_MARGIN)),
    top: Math.max(MENU_MARGIN, Math.min(trigger.bottom + 4, viewport.height - MENU_HEIGHT - MENU_MARGIN)),
  };
}
