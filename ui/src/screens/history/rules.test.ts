import { describe, expect, test } from "vitest";
import {
  availableActions,
  buildItems,
  deleteErrorCode,
  deleteErrorText,
  type HistoryItem,
  type HistoryRecord,
  matches,
  menuPosition,
  nextExpiryDelay,
  previewLine,
  type RecoveryCopy,
  statusLine,
} from "./rules";

const NOW_S = 1_800_000_000;
const now = NOW_S * 1000;

const record = (patch: Partial<HistoryRecord> = {}): HistoryRecord => ({
  id: "h1",
  createdAt: NOW_S - 100,
  status: "completed",
  recognitionText: "raw words",
  finalText: "Final words.",
  recording: { durationMs: 4000 },
  audioPath: "/tmp/h1.wav",
  ...patch,
});

const copy = (patch: Partial<RecoveryCopy> = {}): RecoveryCopy => ({
  id: "r1",
  createdAt: NOW_S - 60,
  historyId: "h1",
  recordingCheckpoint: { at: 1 },
  raw: "confirmed raw",
  finalText: null,
  ...patch,
});

describe("the list", () => {
  test("a record takes the one unexpired copy that names it with a checkpoint", () => {
    const items = buildItems([record()], [copy()], now);
    expect(items).toHaveLength(1);
    expect(items[0]?.recovery?.id).toBe("r1");
  });

  test.each([
    ["two copies name the record", [copy(), copy({ id: "r2" })], 3],
    ["the copy has no checkpoint", [copy({ recordingCheckpoint: undefined })], 2],
    ["the copy names another record", [copy({ historyId: "h9" })], 2],
  ])("no copy is attached when %s; each shows on its own", (_why, copies, count) => {
    const items = buildItems([record()], copies, now);
    expect(items).toHaveLength(count);
    expect(items.find((item) => item.id === "h1")?.recovery).toBeNull();
    for (const item of items.filter((candidate) => candidate.id !== "h1")) {
      expect(item.id).toMatch(/^recovery:/);
      expect(item.history).toBeNull();
      expect(item.recognitionText).toBe("confirmed raw");
    }
  });

  test("a record without a recording never takes a copy", () => {
    expect(buildItems([record({ recording: null })], [copy()], now)).toHaveLength(2);
  });

  test("a copy of exactly 24 hours is gone, one a millisecond younger is shown", () => {
    const old = copy({ id: "old", createdAt: NOW_S - 86_400, historyId: null });
    expect(buildItems([], [old], now)).toEqual([]);
    expect(buildItems([], [old], now - 1)).toHaveLength(1);
  });

  test("the reload comes one millisecond after the earliest copy expires", () => {
    const copies = [copy({ createdAt: NOW_S - 1000 }), copy({ id: "r2", createdAt: NOW_S - 86_000 })];
    expect(nextExpiryDelay(copies, now)).toBe(400_001);
    expect(nextExpiryDelay([], now)).toBeNull();
  });

  test("newest first, equal times by id", () => {
    const items = buildItems(
      [record({ id: "b", createdAt: 5 }), record({ id: "a", createdAt: 5 }), record({ id: "c", createdAt: 9 })],
      [],
      now,
    );
    expect(items.map((item) => item.id)).toEqual(["c", "a", "b"]);
  });
});

describe("texts of an item", () => {
  const item = (patch: Partial<HistoryRecord> = {}, copies: RecoveryCopy[] = []): HistoryItem => {
    const built = buildItems([record(patch)], copies, now)[0];
    if (!built) throw new Error("no item");
    return built;
  };

  test("a completed record with a final text has no status line", () => {
    expect(statusLine(item(), false)).toBeNull();
  });

  test.each([
    [{ status: "processing", recording: { phase: "text" } }, "正在处理文字…"],
    [{ status: "processing", recording: {} }, "识别中…"],
    [{ status: "interrupted", finalText: null, recognitionText: null, preview: null }, "任务中断 · 录音已保留"],
    [{ status: "interrupted", finalText: null, recognitionText: null, audioPath: null, preview: null }, "任务中断"],
    [{ status: "failed", finalText: null, recognitionText: null, preview: null }, "识别失败 · 录音已保存"],
    [{ status: "failed", finalText: null, recognitionText: null, audioPath: null }, "处理失败"],
    [{ preview: "the preview" }, "the preview"],
  ])("preview of %o is %s", (patch, text) => {
    expect(previewLine(item(patch as Partial<HistoryRecord>), false)).toBe(text);
  });

  test("a billing-uncertain copy warns before anything else", () => {
    const line = statusLine(item({ lastAttempt: {} }, [copy({ billingUncertain: true })]), true);
    expect(line).toEqual({ text: "Billing unconfirmed", warning: true });
  });

  test("a copy without a record: its final text, its raw text, or nothing retained", () => {
    const alone = (patch: Partial<RecoveryCopy>) => buildItems([], [copy({ historyId: null, ...patch })], now)[0];
    const withFinal = alone({ finalText: "kept" });
    expect(withFinal && statusLine(withFinal, false)?.text).toBe("结果已保留，可复制");
    const rawOnly = alone({});
    expect(rawOnly && statusLine(rawOnly, false)?.text).toBe("处理未完成，识别文字已保留");
    const nothing = alone({ raw: null });
    expect(nothing && previewLine(nothing, false)).toBe("未保留识别文字");
  });

  test("searching a word found only in a copy's raw text finds the record", () => {
    const withCopy = item({ finalText: "Hello", recognitionText: "hello" }, [copy({ raw: "Zebra crossing" })]);
    expect(matches(withCopy, "all", "  ZEBRA ", false)).toBe(true);
    expect(matches(withCopy, "assist", "zebra", false)).toBe(false);
    expect(matches(withCopy, "all", "giraffe", false)).toBe(false);
  });
});

describe("actions", () => {
  const item = (patch: Partial<HistoryRecord>) => buildItems([record(patch)], [], now)[0];
  test.each([
    [{}, true, ["retranscribe", "optimize"]],
    [{}, false, ["retranscribe"]],
    [{ audioPath: null, recognitionText: "  " }, true, []],
    [{ legacy: true }, true, []],
    [{ eventType: "assist", instruction: "reply politely" }, true, ["regenerate"]],
    [{ eventType: "assist", instruction: " " }, true, []],
  ])("%o with text processing %s offers %o", (patch, processing, operations) => {
    const built = item(patch as Partial<HistoryRecord>);
    expect(built && availableActions(built, processing)).toEqual(operations);
  });

  test("a copy without a record offers no action", () => {
    const alone = buildItems([], [copy({ historyId: null })], now)[0];
    expect(alone && availableActions(alone, true)).toEqual([]);
  });
});

test.each([
  ["LOCAL_HISTORY_DELETE_FAILED: disk", "LOCAL_HISTORY_DELETE_FAILED"],
  ["refused (FILE_TASK_BUSY)", "FILE_TASK_BUSY"],
  ["LONG_TASK_LOCKED", "LONG_TASK_LOCKED"],
  ["OWNERSHIP_UNVERIFIED", "OWNERSHIP_UNVERIFIED"],
  ["SESSION_BUSY", "SESSION_BUSY"],
  ["SESSION_BUSY_X", "HISTORY_DELETE_FAILED"],
  ["NOT_LOCAL_THING", "HISTORY_DELETE_FAILED"],
  ["something broke", "HISTORY_DELETE_FAILED"],
])("the delete failure %s names %s", (error, code) => {
  expect(deleteErrorCode(error)).toBe(code);
});

test("busy deletes ask to finish the task; others name their code", () => {
  expect(deleteErrorText("FILE_TASK_BUSY", false)).toBe("请先结束当前任务，再删除。");
  expect(deleteErrorText("SESSION_BUSY", true)).toBe("Finish the current task before deleting.");
  expect(deleteErrorText({ odd: true }, true)).toBe("Deletion did not complete. Try again. (HISTORY_DELETE_FAILED)");
});

test("the row menu stays inside the viewport", () => {
  expect(menuPosition({ right: 1000, bottom: 100 }, { width: 1080, height: 720 })).toEqual({ left: 800, top: 104 });
  expect(menuPosition({ right: 1080, bottom: 700 }, { width: 1080, height: 720 })).toEqual({ left: 872, top: 540 });
  expect(menuPosition({ right: 50, bottom: -20 }, { width: 1080, height: 720 })).toEqual({ left: 8, top: 8 });
});
