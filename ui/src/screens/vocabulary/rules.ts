// The rules of the Vocabulary and Snippets screens: which kind a screen edits, the field limits an
// entry must keep before it is saved, and the words for the failures of list operations.
import { catalogueCode, errorText, messageFor } from "../../messages";
import { codePoints, utf8Bytes } from "../../shared/measure";
import { textsFor } from "../../texts/index";

export type LibraryPage = "vocabulary" | "snippets";

export interface LocalEntry {
  id: string;
  kind: string;
  title: string;
  body: string;
  keyboardEnabled: boolean;
  createdAtUnix: number;
}

export interface EntryDraft {
  id: string | null;
  title: string;
  body: string;
}

// The entry kind a screen lists and the import target it sends.
export function entryKind(page: LibraryPage): "vocabulary" | "snippet" {
  return page === "vocabulary" ? "vocabulary" : "snippet";
}

export const VOCABULARY_LIMITS = { codePoints: 128, bytes: 256 };
export const TRIGGER_LIMITS = { codePoints: 120, bytes: 512 };
export const CONTENT_LIMITS = { codePoints: 16_000, bytes: 65_536 };

export interface DraftCheck {
  // Every rule holds: the entry may be saved.
  valid: boolean;
  // The row-message code of the first limit broken that is worded, or null.
  message: string | null;
}

// The request `save_local_entry` receives for a draft: vocabulary fields trimmed, snippet content as typed.
export function saveRequest(page: LibraryPage, draft: EntryDraft) {
  const vocabulary = page === "vocabulary";
  return {
    id: draft.id,
    kind: entryKind(page),
    title: draft.title.trim(),
    body: vocabulary ? draft.body.trim() : draft.body,
    keyboardEnabled: !vocabulary,
  };
}

// Checks a draft against the limits in a fixed order; the first worded violation is the message.
export function checkDraft(page: LibraryPage, draft: EntryDraft): DraftCheck {
  const request = saveRequest(page, draft);
  const { title, body } = request;
  const nul = title.includes("\0") || body.includes("\0");
  if (page === "vocabulary") {
    const { codePoints: points, bytes } = VOCABULARY_LIMITS;
    let message: string | null = null;
    if (codePoints(title) > points) message = "IMPORT_INVALID_ORIGINAL";
    else if (codePoints(body) > points) message = "IMPORT_INVALID_CORRECTION";
    else if (utf8Bytes(title) > bytes || utf8Bytes(body) > bytes) message = "IMPORT_VOCABULARY_BYTE_LIMIT";
    return { valid: message === null && body !== "" && !nul, message };
  }
  let message: string | null = null;
  if (codePoints(title) > TRIGGER_LIMITS.codePoints) message = "IMPORT_INVALID_TRIGGER";
  else if (codePoints(body) > CONTENT_LIMITS.codePoints) message = "IMPORT_INVALID_CONTENT";
  const withinBytes = utf8Bytes(title) <= TRIGGER_LIMITS.bytes && utf8Bytes(body) <= CONTENT_LIMITS.bytes;
  return { valid: message === null && title !== "" && body.trim() !== "" && withinBytes && !nul, message };
}

// The message of a row code; null for a code the tables do not word (never shown raw).
export function rowMessage(code: string | null | undefined, english: boolean): string | null {
  if (!code) return null;
  return textsFor(english).library.rowMessages[code] ?? null;
}

// The words for a failed list operation (save, delete), first match wins.
export function listErrorText(error: unknown, english: boolean): string {
  const texts = textsFor(english).library;
  const text = errorText(error);
  if (text.includes("LOCAL_ENTRY_CONFLICT")) return texts.conflict;
  if (text.includes("LOCAL_ENTRY_LIMIT_EXCEEDED")) return texts.rowMessages.IMPORT_CAPACITY_EXCEEDED ?? texts.failed;
  const code = text.match(/IMPORT_[A-Z_]+/)?.[0];
  const worded = rowMessage(code, english);
  if (worded) return worded;
  // A code of the general catalogue adds its words; a raw code is never shown.
  return catalogueCode(error) ? `${texts.failed} ${messageFor(error, english)}` : texts.failed;
}

// What a row shows: the vocabulary pair as "original → correction" (the correction alone without
// an original), a snippet as its trigger and content.
export function entryLine(page: LibraryPage, entry: { title: string; body: string }): string {
  if (page === "vocabulary") return entry.title ? `${entry.title} → ${entry.body}` : entry.body;
  return `${entry.title} → ${entry.body}`;
}

// Reads the `list_local_entries` answer; anything that is not an entry is left out.
export function readEntries(answer: unknown): LocalEntry[] {
  if (!Array.isArray(answer)) throw "LOCAL_ENTRY_INVALID";
  return answer.filter(
    (item): item is LocalEntry =>
      typeof item === "object" &&
      item !== null &&
      typeof item.id === "string" &&
      typeof item.title === "string" &&
      typeof item.body === "string",
  );
}
