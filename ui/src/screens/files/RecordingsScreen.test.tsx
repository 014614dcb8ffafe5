import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { installTransport } from "../../bridge";
import { cleanupNow, ScriptedShell, settle } from "../../testing/scripted-shell";
import { RecordingsScreen } from "./RecordingsScreen";
import { task } from "./taskFixture";

let shell: ScriptedShell;

beforeEach(() => {
  shell = new ScriptedShell();
  shell.answer("list_history", [{ id: "h1", createdAt: 1, finalText: "第一条记录的文字" }]);
});
afterEach(() => {
  cleanupNow();
  installTransport(null);
});

async function draw(uiLanguage = "zh-CN") {
  const drawn = render(<RecordingsScreen uiLanguage={uiLanguage} />);
  await act(() => settle());
  return drawn;
}

describe("the tasks panel", () => {
  test("consent is sent through 确认并记住 and a running task shows its progress", async () => {
    shell.answer("list_file_transcriptions", [
      task("a", "awaitingConsent"),
      task("b", "transcribing", { completedSegments: 1, totalSegments: 2 }),
    ]);
    await draw();
    // Two active tasks: collapsed behind the summary.
    expect(screen.queryByText("确认并记住")).toBeNull();
    fireEvent.click(screen.getByText("2 个录音任务"));
    expect(screen.getByText("正在转写 1/2 · qwen3-asr-flash-realtime")).toBeTruthy();
    fireEvent.click(screen.getByText("确认并记住"));
    await act(() => settle());
    expect(shell.calls.find((call) => call.cmd === "confirm_file_transcription_consent")?.args).toEqual({ id: "a" });
  });

  test("one active task is shown directly", async () => {
    shell.answer("list_file_transcriptions", [task("b", "queued")]);
    await draw("en-US");
    expect(screen.getByText("Queued · qwen3-asr-flash-realtime")).toBeTruthy();
    expect(screen.queryByText(/recording tasks/)).toBeNull();
  });

  test("View text opens the linked record, or the result dialog when the record is gone", async () => {
    shell.answer("list_file_transcriptions", [task("a", "transcribing"), task("b", "transcribing")]);
    await draw();
    shell.answer("list_file_transcriptions", [
      task("a", "completed", { eventId: "h1", result: "第一条记录的文字" }),
      task("b", "completed", { eventId: "gone", result: "另一段文字" }),
    ]);
    shell.emit("quorvel://file-task-changed", null);
    await act(() => settle());
    const [first, second] = screen.getAllByText("查看文字");
    if (!first || !second) throw new Error("two completed tasks");
    fireEvent.click(first);
    await act(() => settle());
    expect(screen.getByRole("button", { name: /^查看历史/ }).getAttribute("aria-expanded")).toBe("true");
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(second);
    await act(() => settle());
    expect(screen.getByRole("dialog").textContent).toContain("另一段文字");
    fireEvent.click(screen.getByText("复制"));
    await act(() => settle());
    expect(shell.calls.find((call) => call.cmd === "copy_result")?.args).toEqual({ text: "另一段文字" });
    // Both were dismissed from the recently completed set.
    fireEvent.click(screen.getByText("确定"));
    expect(screen.queryByText("查看文字")).toBeNull();
  });

  test("a finished task reloads the history list", async () => {
    shell.answer("list_file_transcriptions", [task("a", "transcribing")]);
    await draw();
    const before = shell.count("list_history");
    shell.answer("list_file_transcriptions", [task("a", "completed", { eventId: "h1" })]);
    shell.emit("quorvel://file-task-changed", null);
    await act(() => settle());
    expect(shell.count("list_history")).toBe(before + 1);
  });
});
