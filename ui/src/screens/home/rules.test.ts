import { describe, expect, test } from "vitest";
import { INITIAL_SNAPSHOT, type Snapshot } from "../../model";
import { DEFAULT_SETTINGS } from "../../shared/settings";
import {
  cancelDisabled,
  completedLine,
  dictationBinding,
  hasLastResult,
  keepFeedback,
  menuPosition,
  resultVersion,
  shownError,
  unconfirmed,
} from "./rules";

const snap = (fields: Partial<Snapshot>): Snapshot => ({ ...INITIAL_SNAPSHOT, ...fields });

describe("Home's derived values", () => {
  test("no dictation binding falls back to Left Alt + Space", () => {
    expect(dictationBinding({ shortcuts: [{ target: "polish", keyCode: 18, modifiers: 5 }] })).toEqual({
      target: "dictation",
      keyCode: 49,
      modifiers: 4,
    });
    const own = { target: "dictation", keyCode: 2, modifiers: 1 };
    expect(dictationBinding({ shortcuts: [...DEFAULT_SETTINGS.shortcuts.slice(1), own] })).toBe(own);
  });

  test.each([
    ["evidence unconfirmed", { deliveryEvidence: "unconfirmed" }, true],
    ["no evidence, code TEXT_COMMIT_UNCONFIRMED", { errorCode: "TEXT_COMMIT_UNCONFIRMED" }, true],
    [
      "evidence confirmed with the code",
      { deliveryEvidence: "confirmed", errorCode: "TEXT_COMMIT_UNCONFIRMED" },
      false,
    ],
    ["nothing", {}, false],
  ] as const)("unconfirmed: %s", (_, fields, expected) => {
    expect(unconfirmed(snap(fields))).toBe(expected);
  });

  test.each([
    ["a last result version", { lastResultVersion: 4 }, true],
    ["last result version 0", { lastResultVersion: 0 }, false],
    ["a text not confirmed", { finalText: "hi", deliveryEvidence: "unconfirmed" }, true],
    ["a text confirmed", { finalText: "hi", deliveryEvidence: "confirmed", lastResultVersion: null }, false],
    ["an empty text", { finalText: "" }, false],
  ] as const)("hasLastResult: %s", (_, fields, expected) => {
    expect(hasLastResult(snap(fields))).toBe(expected);
  });

  test.each([
    [{ lastResultVersion: 7, resultVersion: 9 }, 7],
    [{ lastResultVersion: null, resultVersion: 9 }, 9],
    [{ lastResultVersion: 0 }, 0],
    [{}, 0],
  ] as const)("result version of %o is %i", (fields, expected) => {
    expect(resultVersion(snap(fields))).toBe(expected);
  });

  test("a confirmed text without a last result: a check mark and Copy result", () => {
    const confirmed = snap({ stage: "completed", finalText: "hello", deliveryEvidence: "confirmed" });
    expect(hasLastResult(confirmed)).toBe(false);
    expect(completedLine(confirmed)).toEqual({ mark: "check", copy: true });
  });

  test("the unconfirmed commit is hidden only when it is harmless", () => {
    const base = { stage: "completed", finalText: "hello", errorCode: "TEXT_COMMIT_UNCONFIRMED" } as const;
    // Without evidence the harmless condition cannot hold: the code shows.
    expect(shownError(snap(base))).toBe("TEXT_COMMIT_UNCONFIRMED");
    expect(completedLine(snap(base))).toBeNull();
    const settled = snap({ ...base, deliveryEvidence: "unconfirmed" });
    expect(shownError(settled)).toBeNull();
    expect(completedLine(settled)).toEqual({ mark: "check", copy: false });
    expect(shownError(snap({ ...base, deliveryEvidence: "unconfirmed", resultNeedsAttention: true }))).toBe(
      "TEXT_COMMIT_UNCONFIRMED",
    );
  });

  test.each([
    ["completed, delivered, no evidence", { stage: "completed", deliveryEvidence: "notAttempted" }, "text"],
    ["completed, unconfirmed, nothing to show", { stage: "completed", deliveryEvidence: "unconfirmed" }, null],
    ["completed with an error", { stage: "completed", errorCode: "ASR_EMPTY" }, null],
    ["not completed", { stage: "idle" }, null],
  ] as const)("completed line: %s", (_, fields, mark) => {
    expect(completedLine(snap(fields))?.mark ?? null).toBe(mark);
  });

  test("Cancel stays enabled while busy only in arming", () => {
    expect(cancelDisabled("arming", true)).toBe(false);
    expect(cancelDisabled("recording", true)).toBe(true);
    expect(cancelDisabled("recording", false)).toBe(false);
  });
});

describe("copy and discard feedback", () => {
  const now = (fields: Partial<{ active: boolean; version: number; hasLastResult: boolean }>) => ({
    active: false,
    version: 3,
    hasLastResult: true,
    ...fields,
  });

  test.each([
    ["a copy that succeeded", "copy", true, false, now({}), true],
    ["a failed copy", "copy", false, false, now({}), false],
    ["a copy overtaken by another action", "copy", true, true, now({}), false],
    ["a copy answered after a dictation started", "copy", true, false, now({ active: true }), false],
    ["a copy after which the version changed", "copy", true, false, now({ version: 4 }), false],
    [
      "a discard after which no result remains",
      "discard",
      true,
      false,
      now({ version: 4, hasLastResult: false }),
      true,
    ],
    ["a discard after which another result remains", "discard", true, false, now({ version: 4 }), false],
  ] as const)("%s", (_, kind, succeeded, overtaken, state, expected) => {
    expect(keepFeedback(kind, succeeded, overtaken, 3, state)).toBe(expected);
  });
});

describe("result menu position", () => {
  test.each([
    [
      { right: 600, bottom: 300 },
      { left: 400, top: 304 },
    ],
    [
      { right: 100, bottom: 300 },
      { left: 8, top: 304 },
    ],
    [
      { right: 1076, bottom: 300 },
      { left: 872, top: 304 },
    ],
    [
      { right: 600, bottom: 700 },
      { left: 400, top: 668 },
    ],
  ])("a trigger at %o opens the menu at %o in 1080×720", (trigger, expected) => {
    expect(menuPosition(trigger, { width: 1080, height: 720 })).toEqual(expected);
  });
});
