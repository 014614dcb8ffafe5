import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { installTransport } from "../../bridge";
import { ScriptedShell, settle } from "../../testing/scripted-shell";
import { FileTasks } from "./fileTasks";
import { fileMessage, type RetryPreview, retryArguments, shownTasks, statusLabel } from "./rules";
import { task } from "./taskFixture";

let shell: ScriptedShell;
let tasks: FileTasks;
let completions: number;

const preview = (flags: Partial<RetryPreview> = {}): RetryPreview => ({
  currentModel: "qwen3-asr-flash-realtime",
  configChanged: false,
  requiresNewJob: false,
  billingUncertain: false,
  mayChargeAgain: false,
  configFingerprint: "fp-1",
  ...flags,
});

beforeEach(() => {
  vi.useFakeTimers();
  shell = new ScriptedShell();
  completions = 0;
  tasks = new FileTasks(false, () => completions++);
});
afterEach(() => {
  tasks.dispose();
  installTransport(null);
  vi.useRealTimers();
});

describe("list reads", () => {
  test("one read at a time, and the reads asked for meanwhile run once after it", async () => {
    const held = shell.hold("list_file_transcriptions");
    void tasks.reload();
    void tasks.reload();
    void tasks.reload();
    await settle();
    expect(shell.count("list_file_transcriptions")).toBe(1);
    held[0]?.resolve([]);
    await settle();
    expect(shell.count("list_file_transcriptions")).toBe(2);
    held[1]?.resolve([]);
    await settle();
    expect(shell.count("list_file_transcriptions")).toBe(2);
  });

  test("every event reads the list; listening starts with a read", async () => {
    shell.answer("list_file_transcriptions", []);
    tasks.start();
    await settle();
    expect(shell.count("list_file_transcriptions")).toBe(1);
    shell.emit("quorvel://file-task-changed", null);
    await settle();
    expect(shell.count("list_file_transcriptions")).toBe(2);
  });

  test("a task seen completing is kept 8,000 ms; one completed at the first read is not announced", async () => {
    shell.answer("list_file_transcriptions", [task("a", "transcribing"), task("old", "completed", { eventId: "h0" })]);
    await tasks.reload();
    expect(tasks.state.recent.size).toBe(0);
    shell.answer("list_file_transcriptions", [task("a", "completed", { eventId: "h1" }), task("old", "completed")]);
    await tasks.reload();
    expect([...tasks.state.recent]).toEqual(["a"]);
    expect(completions).toBe(1);
    expect(shownTasks(tasks.state.tasks, tasks.state.recent).finished.map((shown) => shown.id)).toEqual(["a"]);
    vi.advanceTimersByTime(7_999);
    expect(tasks.state.recent.has("a")).toBe(true);
    vi.advanceTimersByTime(1);
    expect(tasks.state.recent.has("a")).toBe(false);
  });

  test("a repeated completion starts the time again", async () => {
    shell.answer("list_file_transcriptions", [task("a", "transcribing")]);
    await tasks.reload();
    shell.answer("list_file_transcriptions", [task("a", "completed")]);
    await tasks.reload();
    vi.advanceTimersByTime(5_000);
    shell.answer("list_file_transcriptions", [task("a", "queued")]);
    await tasks.reload();
    shell.answer("list_file_transcriptions", [task("a", "completed")]);
    await tasks.reload();
    vi.advanceTimersByTime(5_000);
    expect(tasks.state.recent.has("a")).toBe(true);
    vi.advanceTimersByTime(3_000);
    expect(tasks.state.recent.has("a")).toBe(false);
  });

  test("a failed read keeps the last list and says so", async () => {
    shell.answer("list_file_transcriptions", [task("a", "queued")]);
    await tasks.reload();
    shell.fail("list_file_transcriptions", "BRIDGE_CLOSED");
    await tasks.reload();
    expect(tasks.state.tasks.map((shown) => shown.id)).toEqual(["a"]);
    expect(tasks.state.error).toBe("无法读取录音导入任务，请重新进入历史页重试。");
  });
});

describe("import", () => {
  test("more than 15 files fail with the batch limit and nothing is submitted", async () => {
    shell.answer(
      "pick_file_transcription_files",
      Array.from({ length: 16 }, (_, index) => `/a/${index}.wav`),
    );
    await tasks.importFiles();
    expect(tasks.state.error).toBe("每次请选择 1–15 个录音。");
    expect(shell.count("submit_file_transcriptions")).toBe(0);
  });

  test("none picked ends quietly; fifteen are submitted", async () => {
    shell.answer("list_file_transcriptions", []).answer("pick_file_transcription_files", []);
    await tasks.importFiles();
    expect(tasks.state.error).toBe("");
    const paths = Array.from({ length: 15 }, (_, index) => `/a/${index}.wav`);
    shell.answer("pick_file_transcription_files", paths);
    await tasks.importFiles();
    expect(shell.calls.map((call) => call.cmd)).toContain("validate_file_transcription_config");
    expect(shell.calls.find((call) => call.cmd === "submit_file_transcriptions")?.args).toEqual({ paths });
  });

  test("a refused configuration stops before the picker", async () => {
    shell.fail("validate_file_transcription_config", "FILE_MODEL_UNSUPPORTED");
    await tasks.importFiles();
    expect(shell.count("pick_file_transcription_files")).toBe(0);
    expect(tasks.state.error).toBe("当前语音模型不支持文件转写，请在设置中选择受支持的模型。");
  });
});

describe("retry", () => {
  test.each([
    [{}, { billingConfirmed: false, fullReprocessConfirmed: false }],
    [{ billingUncertain: true }, { billingConfirmed: true, fullReprocessConfirmed: false }],
    [{ requiresNewJob: true }, { billingConfirmed: false, fullReprocessConfirmed: false }],
    [
      { requiresNewJob: true, mayChargeAgain: true },
      { billingConfirmed: false, fullReprocessConfirmed: true },
    ],
  ])("the arguments of %o", (flags, expected) => {
    expect(retryArguments("t", preview(flags))).toEqual({ id: "t", ...expected, expectedConfigFingerprint: "fp-1" });
  });

  test("a preview without flags retries at once", async () => {
    shell.answer("preview_file_transcription_retry", preview());
    await tasks.retry(task("t", "failed"));
    expect(tasks.state.retryDialog).toBeNull();
    expect(shell.calls.find((call) => call.cmd === "retry_file_transcription")?.args).toEqual({
      id: "t",
      billingConfirmed: false,
      fullReprocessConfirmed: false,
      expectedConfigFingerprint: "fp-1",
    });
  });

  test("a changed configuration shows a fresh preview and still reports the failure", async () => {
    shell.answer("preview_file_transcription_retry", preview({ billingUncertain: true }));
    await tasks.retry(task("t", "billingUncertain"));
    expect(tasks.state.retryDialog?.preview.configFingerprint).toBe("fp-1");
    expect(shell.count("retry_file_transcription")).toBe(0);
    shell
      .fail("retry_file_transcription", "FILE_CONFIG_CHANGED")
      .answer("preview_file_transcription_retry", preview({ configChanged: true, configFingerprint: "fp-2" }));
    await tasks.confirmRetry();
    expect(tasks.state.retryDialog?.preview.configFingerprint).toBe("fp-2");
    expect(tasks.state.error).toBe("语音配置已变化，请根据更新后的信息重新确认。");
    shell.answer("retry_file_transcription", null);
    await tasks.confirmRetry();
    expect(shell.calls.filter((call) => call.cmd === "retry_file_transcription").at(-1)?.args).toMatchObject({
      expectedConfigFingerprint: "fp-2",
      billingConfirmed: false,
    });
    expect(tasks.state.retryDialog).toBeNull();
  });

  test("the dialog cannot close while the retry runs", async () => {
    shell.answer("preview_file_transcription_retry", preview({ mayChargeAgain: true }));
    await tasks.retry(task("t", "failed"));
    const held = shell.hold("retry_file_transcription");
    const running = tasks.confirmRetry();
    await settle();
    tasks.closeRetry();
    expect(tasks.state.retryDialog).not.toBeNull();
    held[0]?.resolve(null);
    await running;
    expect(tasks.state.retryDialog).toBeNull();
  });
});

describe("cancel and actions", () => {
  test.each([
    ["transcribing", "managed", true],
    ["transcribing", "provider", true],
    ["transcribing", "local", false],
    ["queued", "managed", false],
  ])("cancelling a %s task billed by %s asks first: %s", async (status, billingOwner, asks) => {
    await tasks.cancel(task("t", status, { billingOwner }));
    expect(tasks.state.cancelTask !== null).toBe(asks);
    expect(shell.count("cancel_file_transcription")).toBe(asks ? 0 : 1);
  });

  test("a second action while one runs is ignored; the list is read only after a success", async () => {
    const held = shell.hold("confirm_file_transcription_consent");
    void tasks.consent(task("t", "awaitingConsent"));
    await settle();
    void tasks.consent(task("t", "awaitingConsent"));
    await settle();
    expect(shell.count("confirm_file_transcription_consent")).toBe(1);
    held[0]?.reject("FILE_TASK_STATE_INVALID");
    await settle();
    expect(shell.count("list_file_transcriptions")).toBe(0);
    expect(tasks.state.busy).toBe(false);
  });
});

describe("words", () => {
  test.each([
    ["FILE_BATCH_LIMIT", true, "Select 1–15 recordings at a time."],
    // The earlier row of the table wins when the text names two codes.
    ["FILE_TASK_BUSY: FILE_UNREADABLE", false, "任务正在处理或释放资源，请稍后重试。"],
    ["ASR_DEVICE_BUSY: detail", false, "上一条语音连接仍被服务占用，已停止等待。已有结果保留，请稍后手动重试。"],
    ["FILE_PICKER_FAILED", false, "无法打开文件选择窗口，请重试。"],
    ["SOMETHING_ELSE", true, "The recording could not be processed. Your existing results remain."],
  ])("%s", (code, english, text) => expect(fileMessage(code, english)).toBe(text));

  test("status labels carry the progress, unknown statuses show as they are", () => {
    expect(statusLabel(task("t", "transcribing", { completedSegments: 1, totalSegments: 2 }), false)).toBe(
      "正在转写 1/2",
    );
    expect(statusLabel(task("t", "transcribing", { completedSegments: 1, totalSegments: 2 }), true)).toBe(
      "Transcribing 1/2",
    );
    expect(statusLabel(task("t", "paused"), true)).toBe("paused");
  });

  test("shown tasks: attention first; finished ones only while recent or holding an unlinked result", () => {
    const list = [
      task("q", "queued"),
      task("f", "failed"),
      task("c", "cancelled"),
      task("done", "completed", { eventId: "h" }),
      task("orphan", "completed", { result: "text" }),
    ];
    const shown = shownTasks(list, new Set());
    expect(shown.active.map((item) => item.id)).toEqual(["f", "q"]);
    expect(shown.finished.map((item) => item.id)).toEqual(["orphan"]);
  });
});
