import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { installTransport } from "../../bridge";
import type { Stage } from "../../model";
import { cleanupNow, ScriptedShell, settle } from "../../testing/scripted-shell";
import { HistoryPage } from "./HistoryPage";
import type { HistoryRecord, RecoveryCopy } from "./rules";

const NOW_S = 1_800_000_000;

const record = (patch: Partial<HistoryRecord> = {}): HistoryRecord => ({
  id: "h1",
  createdAt: NOW_S - 100,
  status: "completed",
  recognitionText: "raw words",
  finalText: "Final words.",
  recording: { durationMs: 4000 },
  audioPath: "/home/u/history-audio/h1.wav",
  ...patch,
});

let shell: ScriptedShell;
let records: HistoryRecord[];
let copies: RecoveryCopy[];

beforeEach(() => {
  vi.useFakeTimers({ now: NOW_S * 1000 });
  shell = new ScriptedShell();
  records = [record()];
  copies = [];
  shell
    .handle("list_history", () => ({ ok: records }))
    .handle("list_long_recoveries", () => ({ ok: copies }))
    .answer("get_history_enabled", true);
});
afterEach(() => {
  cleanupNow();
  installTransport(null);
  vi.useRealTimers();
});

async function show(stage: Stage = "idle") {
  const view = render(<HistoryPage stage={stage} textProcessing={true} uiLanguage="zh-CN" onOpenSettings={() => {}} />);
  await act(() => settle());
  await act(() => settle());
  return view;
}

async function click(name: string | RegExp, role: "button" | "menuitem" = "button") {
  await act(async () => {
    fireEvent.click(screen.getByRole(role, { name }));
    await settle();
  });
}

async function menu(item: string) {
  await click("更多操作");
  await click(item, "menuitem");
}

const actions = () => shell.calls.filter((call) => call.cmd === "run_history_action").map((call) => call.args);

describe("actions", () => {
  test("a retranscribe the back end wants confirmed opens the confirmation and resends with billingConfirmed", async () => {
    let first = true;
    shell.handle("run_history_action", () => {
      if (first) {
        first = false;
        return { err: "FILE_BILLING_CONFIRMATION_REQUIRED: segment 3" };
      }
      return { ok: 7 };
    });
    await show();
    await menu("重新转写语音");
    expect(screen.getByRole("dialog", { name: "确认重新转写" })).toBeTruthy();
    expect(screen.queryByText(/操作失败/)).toBeNull();
    await click("确认继续");
    expect(actions()).toEqual([
      { id: "h1", operation: "retranscribe" },
      { id: "h1", operation: "retranscribe", billingConfirmed: true },
    ]);
    expect(screen.getByText("正在转写…")).toBeTruthy();
  });

  test("an event of another record keeps the action running but reloads; the matching one ends it", async () => {
    shell.answer("run_history_action", 7);
    await show();
    await menu("重新优化文字");
    const reads = shell.count("list_history");
    await act(async () => {
      shell.emit("quorvel://history-action", {
        id: "h2",
        operation: "optimize",
        session: 7,
        status: "completed",
        errorCode: null,
      });
      await settle();
    });
    expect(screen.getByText("正在优化…")).toBeTruthy();
    expect(shell.count("list_history")).toBe(reads + 1);
    await act(async () => {
      shell.emit("quorvel://history-action", {
        id: "h1",
        operation: "optimize",
        session: 8,
        status: "failed",
        errorCode: "X",
      });
      await settle();
    });
    // another session of the same record and operation is not this action
    expect(screen.getByText("正在优化…")).toBeTruthy();
    await act(async () => {
      shell.emit("quorvel://history-action", {
        id: "h1",
        operation: "optimize",
        session: 7,
        status: "failed",
        errorCode: null,
      });
      await settle();
    });
    expect(screen.queryByText("正在优化…")).toBeNull();
    expect(screen.getByText("处理失败，原结果保留。 (HISTORY_ACTION_FAILED)")).toBeTruthy();
  });

  test("another failure keeps the result and shows at most 160 characters of the error", async () => {
    shell.fail("run_history_action", `BOOM${"x".repeat(300)}`);
    await show();
    await menu("重新转写语音");
    expect(screen.getByText(`操作失败，原结果保留。 (BOOM${"x".repeat(156)})`)).toBeTruthy();
  });
});

describe("deleting", () => {
  test("refused while a dictation runs", async () => {
    await show("recording");
    await click("更多操作");
    expect(screen.getByRole("menuitem", { name: "删除" }).hasAttribute("disabled")).toBe(true);
  });

  test("a busy failure asks to finish the task first; another names its code, inside the dialog", async () => {
    shell.fail("delete_history", "FILE_TASK_BUSY");
    await show();
    await menu("删除");
    await click("确认删除");
    const dialog = screen.getByRole("dialog", { name: "删除记录" });
    expect(dialog.textContent).toContain("请先结束当前任务，再删除。");
    shell.fail("delete_history", "LOCAL_STORE_WRITE_FAILED: disk full");
    await click("确认删除");
    expect(dialog.textContent).toContain("删除未完成，请重试。 (LOCAL_STORE_WRITE_FAILED)");
  });

  test("a deleted record leaves the list with the toast", async () => {
    shell.handle("delete_history", () => {
      records = [];
      return { ok: null };
    });
    await show();
    await menu("删除");
    await click("确认删除");
    expect(shell.calls.find((call) => call.cmd === "delete_history")?.args).toEqual({ id: "h1" });
    expect(screen.getByText("已删除")).toBeTruthy();
    expect(screen.getByText("完成一次听写后，结果会出现在这里。")).toBeTruthy();
  });
});

test("a recovery copy disappears one millisecond after its 24 hours", async () => {
  copies = [{ id: "r1", createdAt: NOW_S - 86_400 + 10, historyId: null, raw: "kept words" }];
  shell.handle("list_long_recoveries", () => ({ ok: copies }));
  await show();
  expect(screen.getByText("kept words")).toBeTruthy();
  await act(async () => {
    await vi.advanceTimersByTimeAsync(10_000);
    await settle();
  });
  expect(screen.getByText("kept words")).toBeTruthy();
  await act(async () => {
    await vi.advanceTimersByTimeAsync(1);
    await settle();
  });
  expect(screen.queryByText("kept words")).toBeNull();
});

test("a recording plays from the shell's file URL", async () => {
  const play = vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
  await show();
  await click("播放录音");
  const audio = document.querySelector("audio");
  expect(audio?.getAttribute("src")).toBe("scripted:///home/u/history-audio/h1.wav");
  expect(play).toHaveBeenCalledTimes(1);
  expect(screen.getByRole("button", { name: "暂停录音" })).toBeTruthy();
  // expanded, the loaded recording offers its position to seek
  await click(/^查看历史/);
  const seek = screen.getByRole("slider", { name: "播放位置" });
  await act(async () => {
    fireEvent.input(seek, { target: { value: "2.5" } });
    await settle();
  });
  expect(audio?.currentTime).toBe(2.5);
  play.mockRestore();
});

// WebKitGTK lets an element readied by the click play after the reading; later it would refuse.
test("the player is readied in the click, before the recording is read", async () => {
  const play = vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
  const load = vi.spyOn(HTMLMediaElement.prototype, "load");
  const loadsWhenRead: number[] = [];
  const read = shell.recordingUrl.bind(shell);
  shell.recordingUrl = (path) => {
    loadsWhenRead.push(load.mock.calls.length);
    return read(path);
  };
  await show();
  await click("播放录音");
  expect(loadsWhenRead).toEqual([1]);
  expect(play).toHaveBeenCalledTimes(1);
  play.mockRestore();
  load.mockRestore();
});

// WebKitGTK's player now and then misreads the Blob under load; a fresh load reads it right.
describe("a recording whose load fails", () => {
  const refused = () => Promise.reject(new DOMException("The operation is not supported.", "NotSupportedError"));
  const pauses = async () => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
      await settle();
    });
  };

  test("is loaded again and plays, with nothing worded", async () => {
    const play = vi
      .spyOn(HTMLMediaElement.prototype, "play")
      .mockImplementationOnce(refused)
      .mockImplementationOnce(refused)
      .mockResolvedValue(undefined);
    const load = vi.spyOn(HTMLMediaElement.prototype, "load");
    await show();
    await click("播放录音");
    await pauses();
    expect(play).toHaveBeenCalledTimes(3);
    expect(load).toHaveBeenCalledTimes(3);
    expect(screen.getByRole("button", { name: "暂停录音" })).toBeTruthy();
    expect(screen.queryByRole("status")).toBeNull();
    play.mockRestore();
    load.mockRestore();
  });

  test("is worded once when every load failed", async () => {
    const play = vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(refused);
    await show();
    await click("播放录音");
    await act(async () => {
      document.querySelector("audio")?.dispatchEvent(new Event("error"));
      await settle();
    });
    expect(screen.queryByRole("status")).toBeNull();
    await pauses();
    expect(play).toHaveBeenCalledTimes(4);
    expect(screen.getByRole("status").textContent).toBe("录音无法播放，请重试或重新转写。");
    expect(screen.getByRole("button", { name: "播放录音" })).toBeTruthy();
    play.mockRestore();
  });

  test("stops being tried once another recording takes the player", async () => {
    records = [record(), record({ id: "h2", audioPath: "/home/u/history-audio/h2.wav" })];
    const play = vi
      .spyOn(HTMLMediaElement.prototype, "play")
      .mockImplementationOnce(refused)
      .mockResolvedValue(undefined);
    await show();
    const buttons = screen.getAllByRole("button", { name: "播放录音" });
    expect(buttons).toHaveLength(2);
    await act(async () => {
      fireEvent.click(buttons[0] as HTMLElement);
      await settle();
      fireEvent.click(buttons[1] as HTMLElement);
      await settle();
    });
    await pauses();
    expect(play).toHaveBeenCalledTimes(2);
    expect(document.querySelector("audio")?.getAttribute("src")).toBe("scripted:///home/u/history-audio/h2.wav");
    expect(screen.queryByRole("status")).toBeNull();
    play.mockRestore();
  });
});

test("a recording the shell cannot read is worded and nothing plays", async () => {
  const play = vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
  shell.recordingFailure = "RECORDING_TOO_LARGE";
  await show();
  await click("播放录音");
  expect(screen.getByRole("status").textContent).toBe("录音无法播放，请重试或重新转写。");
  expect(document.querySelector("audio")?.getAttribute("src")).toBeNull();
  expect(play).not.toHaveBeenCalled();
  expect(screen.getByRole("button", { name: "播放录音" })).toBeTruthy();
  play.mockRestore();
});
