// The rules of the file-transcription panel: the task view it reads, the words for its failures and
// statuses, which tasks it shows, and what a retry preview asks of the user.
import { errorText } from "../../messages";
import { textsFor } from "../../texts/index";

export const FILE_BATCH_MAX = 15;
export const RECENT_KEEP_MS = 8_000;

export interface FileTaskView {
  id: string;
  fileName: string;
  status: string;
  busy: boolean;
  model: string;
  mixedModels: boolean;
  completedSegments: number;
  totalSegments: number;
  retryable: boolean;
  replacementJobId: string | null;
  billingOwner: string;
  errorCode: string | null;
  eventId: string | null;
  result: string | null;
}

export interface RetryPreview {
  currentModel: string;
  configChanged: boolean;
  requiresNewJob: boolean;
  billingUncertain: boolean;
  mayChargeAgain: boolean;
  configFingerprint: string;
}

export const ATTENTION_STATUSES = ["failed", "blockedQuota", "awaitingConsent", "billingUncertain"];
const RETRY_STATUSES = ["failed", "blockedQuota", "billingUncertain"];
const CANCELLABLE_STATUSES = ["preparing", "queued", "transcribing"];

// The first code of the table, in table order, that occurs in the error's text decides.
export function fileMessage(error: unknown, english: boolean): string {
  const texts = textsFor(english).files;
  const text = errorText(error);
  return texts.messages.find(([code]) => text.includes(code))?.[1] ?? texts.otherFailure;
}

export function statusLabel(task: FileTaskView, english: boolean): string {
  const label = textsFor(english).files.statuses[task.status];
  if (typeof label === "function") return label(task.completedSegments, task.totalSegments);
  return label ?? task.status;
}

// The tasks shown: the active ones (attention statuses first, else in the answer's order) and the
// finished ones still worth showing.
export function shownTasks(tasks: readonly FileTaskView[], recent: ReadonlySet<string>) {
  const active = tasks.filter((task) => task.status !== "completed" && task.status !== "cancelled");
  const attention = active.filter((task) => ATTENTION_STATUSES.includes(task.status));
  const others = active.filter((task) => !ATTENTION_STATUSES.includes(task.status));
  const finished = tasks.filter(
    (task) => task.status === "completed" && (recent.has(task.id) || (!task.eventId && task.result !== null)),
  );
  return { active: [...attention, ...others], finished };
}

export function canRetry(task: FileTaskView): boolean {
  return RETRY_STATUSES.includes(task.status) && task.retryable && !task.replacementJobId;
}

export function canCancel(task: FileTaskView): boolean {
  return CANCELLABLE_STATUSES.includes(task.status);
}

// A transcription that may already have sent audio to a billed service asks before it is cancelled.
export function cancelNeedsConfirmation(task: FileTaskView): boolean {
  return task.status === "transcribing" && task.billingOwner !== "local";
}

export function retryLabel(task: FileTaskView, english: boolean): string {
  const texts = textsFor(english).files;
  if (task.status === "billingUncertain") return texts.resolve;
  if (task.status === "blockedQuota") return texts.checkAgain;
  return texts.retry;
}

export function retryNeedsDialog(preview: RetryPreview): boolean {
  return preview.configChanged || preview.billingUncertain || preview.mayChargeAgain || preview.requiresNewJob;
}

export function retryArguments(id: string, preview: RetryPreview) {
  return {
    id,
    billingConfirmed: preview.billingUncertain === true,
    fullReprocessConfirmed: preview.requiresNewJob === true && preview.mayChargeAgain === true,
    expectedConfigFingerprint: preview.configFingerprint,
  };
}

// Reads the `list_file_transcriptions` answer; an answer that is not a list is a failed read.
export function readTasks(answer: unknown): FileTaskView[] {
  if (!Array.isArray(answer)) throw "FILE_TASK_LIST_INVALID";
  return answer.filter(
    (task): task is FileTaskView =>
      typeof task === "object" && task !== null && typeof task.id === "string" && typeof task.status === "string",
  );
}
