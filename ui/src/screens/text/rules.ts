// The AI text screen's rules: the preset instructions, the words of an error, what an insertion's
// snapshot says happened, and what may be pressed. Pure.
import { leadingCode } from "../../messages";
import type { Snapshot } from "../../model";
import { textsFor } from "../../texts/index";

export interface TextOrigin {
  kind: string;
  id: string;
}

export interface TextResult {
  kind: string;
  text: string;
}

// The view the text commands answer.
export interface TextView {
  session: number;
  source: string | null;
  initialInstruction: string | null;
  result: TextResult | null;
  hasTarget: boolean;
}

export type PresetId = "concise" | "email" | "notes";

// The instructions are sent in English whatever the page language.
export const PRESETS: readonly { id: PresetId; instruction: string }[] = [
  {
    id: "concise",
    instruction:
      "Rewrite the dictated text as a concise, natural message. Remove filler words and false starts while preserving the speaker's meaning, tone, names, numbers, URLs, and factual claims. Do not add greetings, sign-offs, or information the speaker did not provide.",
  },
  {
    id: "email",
    instruction:
      "Rewrite the dictated text as a clear professional email body with sensible paragraphs. Preserve meaning and tone. Only include a subject, greeting, recipient name, or signature if the speaker explicitly dictated it. Never invent facts or commitments.",
  },
  {
    id: "notes",
    instruction:
      "Turn the dictated text into a well-structured note. Use short paragraphs, headings, or bullet lists only when the content naturally calls for them. Preserve all facts, names, numbers, and intent; do not add conclusions or information.",
  },
];

const CODE_SHAPE = /^[A-Z][A-Z0-9_]*$/;

// The words for an error, chosen by its exact code; another code gets the general text with the code.
export function aiTextMessage(error: unknown, english: boolean): string {
  const texts = textsFor(english).aiText;
  const code = leadingCode(error);
  const words = Object.hasOwn(texts.errors, code) ? (texts.errors as Record<string, string>)[code] : undefined;
  if (words !== undefined) return words;
  return texts.otherError(CODE_SHAPE.test(code) ? code : "");
}

export type InsertOutcome = "inserted" | "pending" | "restoreFromHome";

// After deliver_text_result: the snapshot tells whether this session's result arrived.
export function insertOutcome(
  snapshot: Pick<Snapshot, "resultVersion" | "deliveryEvidence"> | null,
  session: number,
): InsertOutcome {
  if (snapshot && snapshot.resultVersion === session) {
    if (snapshot.deliveryEvidence === "confirmed") return "inserted";
    if (snapshot.deliveryEvidence === "unconfirmed") return "pending";
  }
  return "restoreFromHome";
}

// A captured selection (or none) is read as it is; another origin is started from its record.
export function readsCapture(origin: TextOrigin | null): boolean {
  return origin === null || origin.kind === "captured";
}

// The arguments of begin_text_from_record for the start button.
export function beginArgs(origin: TextOrigin | null): TextOrigin {
  return readsCapture(origin) ? { kind: "new", id: "" } : { kind: origin?.kind ?? "new", id: origin?.id ?? "" };
}

// The captured text, or null for a free question or generation (the back end answers "" for none).
export function sourceOf(view: TextView | null): string | null {
  const source = view?.source;
  return typeof source === "string" && source.trim() !== "" ? source : null;
}

// The instruction field, the presets and "Process text" are locked while working and once a result exists.
export function inputsLocked(view: TextView | null, working: boolean): boolean {
  return working || view?.result != null;
}

export function processEnabled(view: TextView | null, instruction: string, working: boolean, cloud: boolean) {
  return view !== null && cloud && instruction.trim() !== "" && !inputsLocked(view, working);
}
