// The History screen's rules: the list built from records and recovery copies, their texts, which
// actions an item offers, the search, and the words of a failed delete. Pure.
import { textsFor } from "../../texts/index";

export const RECOVERY_LIFETIME_S = 86_400;

export interface HistoryRecord {
  id: string;
  createdAt: number;
  eventType?: string | null;
  status?: string | null;
  recognitionText?: string | null;
  finalText?: string | null;
  preview?: string | null;
  instruction?: string | null;
  audioPath?: string | null;
  recording?: { phase?: string | null; durationMs?: number | null; audioError?: string | null } | null;
  processingFailure?: unknown;
  lastAttempt?: unknown;
  legacy?: boolean | null;
}

export interface RecoveryCopy {
  id: string;
  createdAt: number;
  historyId?: string | null;
  recordingCheckpoint?: unknown;
  raw?: string | null;
  finalText?: string | null;
  billingUncertain?: boolean | null;
}

export interface HistoryItem extends HistoryRecord {
  history: HistoryRecord | null;
  recovery: RecoveryCopy | null;
}

export function expiresAt(copy: RecoveryCopy): number {
  return copy.createdAt + RECOVERY_LIFETIME_S;
}

// `now` in Unix milliseconds; a copy is gone from the moment its 24 hours are over.
export function unexpired(copies: readonly RecoveryCopy[], nowMs: number): RecoveryCopy[] {
  return copies.filter((copy) => expiresAt(copy) * 1000 > nowMs);
}

// Milliseconds until one millisecond after the earliest copy expires, or null without copies.
export function nextExpiryDelay(copies: readonly RecoveryCopy[], nowMs: number): number | null {
  if (copies.length === 0) return null;
  const earliest = Math.min(...copies.map((copy) => expiresAt(copy) * 1000));
  return Math.max(0, earliest - nowMs + 1);
}

export function buildItems(records: readonly HistoryRecord[], copies: readonly RecoveryCopy[], nowMs: number) {
  const live = unexpired(copies, nowMs);
  const taken = new Set<string>();
  const items: HistoryItem[] = records.map((record) => {
    const naming = record.recording
      ? live.filter(
          (copy) =>
            copy.recordingCheckpoint !== undefined && copy.recordingCheckpoint !== null && copy.historyId === record.id,
        )
      : [];
    const recovery = naming.length === 1 ? (naming[0] ?? null) : null;
    if (recovery) taken.add(recovery.id);
    return { ...record, history: record, recovery };
  });
  for (const copy of live) {
    if (taken.has(copy.id)) continue;
    items.push({
      id: `recovery:${copy.id}`,
      createdAt: copy.createdAt,
      recognitionText: copy.raw ?? null,
      finalText: copy.finalText ?? "",
      eventType: "dictation",
      history: null,
      recovery: copy,
    });
  }
  return items.sort((a, b) => b.createdAt - a.createdAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

const type = (item: HistoryItem) => item.eventType || "dictation";
const present = (text: string | null | undefined): text is string => typeof text === "string" && text !== "";

export function originalText(item: HistoryItem): string {
  return (present(item.recovery?.raw) ? item.recovery.raw : item.recognitionText) ?? "";
}

export function finalOf(item: HistoryItem): string {
  return (present(item.finalText) ? item.finalText : item.recovery?.finalText) ?? "";
}

export function copyText(item: HistoryItem): string {
  return finalOf(item) || originalText(item);
}

export function previewLine(item: HistoryItem, english: boolean): string {
  const texts = textsFor(english).history;
  if (item.status === "processing") return item.recording?.phase === "text" ? texts.processingText : texts.recognizing;
  if (item.recovery) {
    const text = [item.finalText, item.recovery.finalText, item.recovery.raw].find(present);
    if (text) return text;
  } else {
    const text = [item.preview, item.finalText, item.recognitionText].find(present);
    if (text) return text;
  }
  if (item.status === "interrupted") return item.audioPath ? texts.interruptedWithAudio : texts.interrupted;
  if (item.status === "failed" && item.audioPath) return texts.failedWithAudio;
  if (item.recovery) return texts.noRecognition;
  return texts.processingFailed;
}

export interface StatusLine {
  text: string;
  warning: boolean;
}

export function statusLine(item: HistoryItem, english: boolean): StatusLine | null {
  const texts = textsFor(english).history;
  const line = (text: string, warning = false) => ({ text, warning });
  if (item.recovery?.billingUncertain) return line(texts.billingUncertain, true);
  if (item.processingFailure) return line(texts.processingIncomplete);
  if (item.lastAttempt) return line(texts.lastAttemptFailed);
  if (item.status === "interrupted") return line(texts.interrupted);
  if (item.history?.status === "completed" && item.status === "completed" && present(item.finalText)) return null;
  if (present(item.recovery?.finalText)) return line(texts.resultRetained);
  if (present(item.recovery?.raw)) return line(texts.recognitionRetained);
  if (item.recovery && !item.history) return line(texts.noRecognition);
  if (item.status === "failed") return line(item.audioPath ? texts.failedWithAudio : texts.processingFailed);
  return null;
}

export type Operation = "retranscribe" | "optimize" | "regenerate";

export function availableActions(item: HistoryItem, textProcessing: boolean): Operation[] {
  if (!item.history || item.legacy) return [];
  const actions: Operation[] = [];
  const kind = type(item);
  if (kind === "dictation" && item.audioPath) actions.push("retranscribe");
  if (kind === "dictation" && textProcessing && (item.recognitionText ?? "").trim() !== "") actions.push("optimize");
  if (kind === "assist" && textProcessing && item.recognitionText != null && (item.instruction ?? "").trim() !== "")
    actions.push("regenerate");
  return actions;
}

export type TypeFilter = "all" | "dictation" | "assist" | "workflow";

export function matches(item: HistoryItem, filter: TypeFilter, search: string, english: boolean): boolean {
  if (filter !== "all" && type(item) !== filter) return false;
  const needle = search.trim().toLowerCase();
  if (needle === "") return true;
  const haystack = [finalOf(item), originalText(item), item.recovery?.finalText ?? "", previewLine(item, english)]
    .join("\n")
    .toLowerCase();
  return haystack.includes(needle);
}

const DELETE_WORD = /^(LOCAL_|FILE_|LONG_TASK_)|^(OWNERSHIP_UNVERIFIED|SESSION_BUSY)$/;

// The code a failed delete names: its first whole word of the known kinds, else HISTORY_DELETE_FAILED.
export function deleteErrorCode(error: unknown): string {
  const text = typeof error === "string" ? error : String(error);
  const word = text.split(/[^A-Za-z0-9_]+/).find((part) => DELETE_WORD.test(part));
  return word ?? "HISTORY_DELETE_FAILED";
}

export function deleteErrorText(error: unknown, english: boolean): string {
  const texts = textsFor(english).history;
  const code = deleteErrorCode(error);
  if (code === "SESSION_BUSY" || code === "FILE_TASK_BUSY") return texts.finishTaskFirst;
  return `${texts.deleteFailed} (${code})`;
}

// Where the row menu floats, kept inside the viewport.
export function menuPosition(trigger: { right: number; bottom: number }, viewport: { width: number; height: number }) {
  return {
    left: Math.max(8, Math.min(trigger.right - 200, viewport.width - 208)),
    top: Math.max(8, Math.min(trigger.bottom + 4, viewport.height - 180)),
  };
}

export function formatDuration(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

// Local calendar day of a Unix time, as a grouping key.
export function dayKey(createdAt: number): string {
  const at = new Date(createdAt * 1000);
  return `${at.getFullYear()}-${at.getMonth()}-${at.getDate()}`;
}

export function truncateError(error: unknown): string {
  const text = typeof error === "string" ? error : String(error);
  return text.slice(0, 160);
}
