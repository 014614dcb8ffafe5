import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { installTransport } from "../../bridge";
import { INITIAL_SNAPSHOT } from "../../model";
import { cleanupNow, ScriptedShell, settle } from "../../testing/scripted-shell";
import { aiTextMessage, insertOutcome, type TextOrigin, type TextView } from "./rules";
import { TextPage } from "./TextPage";

const view = (fields: Partial<TextView> = {}): TextView => ({
  session: 7,
  source: "teh quick brown fox",
  initialInstruction: null,
  result: null,
  hasTarget: true,
  ...fields,
});
const edited = view({ result: { kind: "EDIT", text: "The quick brown fox." } });

let shell: ScriptedShell;

beforeEach(() => {
  shell = new ScriptedShell();
});

afterEach(() => {
  cleanupNow();
  installTransport(null);
});

async function draw(origin: TextOrigin | null = { kind: "captured", id: "7" }, uiLanguage = "zh-CN", cloud = true) {
  const drawn = render(<TextPage origin={origin} cloudAvailable={cloud} uiLanguage={uiLanguage} />);
  await act(() => settle());
  return drawn;
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const instruction = () => screen.getByLabelText("处理指令") as HTMLTextAreaElement;
const cancels = () => shell.calls.filter((call) => call.cmd === "cancel_text_processing").map((call) => call.args);

async function type(text: string) {
  fireEvent.input(instruction(), { target: { value: text } });
  await act(() => settle());
}

describe("AI text", () => {
  test("a captured selection is read once, shows its source and the presets, and takes the initial instruction", async () => {
    shell.answer("get_text_context", view({ initialInstruction: "Fix the typos" }));
    await draw();
    expect(shell.count("get_text_context")).toBe(1);
    expect(shell.count("begin_text_from_record")).toBe(0);
    expect(screen.getByText("teh quick brown fox")).toBeTruthy();
    expect(instruction().value).toBe("Fix the typos");
    fireEvent.click(button("邮件正文"));
    await act(() => settle());
    expect(instruction().value).toMatch(/^Rewrite the dictated text as a clear professional email body/);
  });

  test("without a selection there are no presets, and a typed question is processed with the held session", async () => {
    shell.answer("get_text_context", null);
    await draw(null, "en-US");
    expect(screen.getByText(/To edit a selection, return to the original app/)).toBeTruthy();
    // The program answers an empty source for a free task.
    shell.answer("begin_text_from_record", view({ session: 11, source: "", hasTarget: false }));
    fireEvent.click(button("Start a question or generation"));
    await act(() => settle());
    expect(shell.calls.find((call) => call.cmd === "begin_text_from_record")?.args).toEqual({ kind: "new", id: "" });
    expect(screen.getByText("No text is selected. Enter a question or generation instruction.")).toBeTruthy();
    expect(screen.queryByText("Concise message")).toBeNull();
    const process = button("Process text");
    fireEvent.input(screen.getByLabelText("Instruction"), { target: { value: "   " } });
    await act(() => settle());
    expect(process.disabled).toBe(true);
    shell.answer(
      "process_text",
      view({ session: 11, source: null, hasTarget: false, result: { kind: "ANSWER", text: "42" } }),
    );
    fireEvent.input(screen.getByLabelText("Instruction"), { target: { value: "What is six times seven?" } });
    await act(() => settle());
    fireEvent.click(button("Process text"));
    await act(() => settle());
    expect(shell.calls.find((call) => call.cmd === "process_text")?.args).toEqual({
      session: 11,
      instruction: "What is six times seven?",
    });
    expect(screen.getByText("42")).toBeTruthy();
    // No target: only copying, with the tray hint.
    expect(screen.queryByText("Insert into original target")).toBeNull();
    expect(screen.getByText(/choose “Insert AI result” from the tray menu/)).toBeTruthy();
  });

  test("Process text waits for an available text service", async () => {
    shell.answer("get_text_context", view());
    await draw({ kind: "captured", id: "7" }, "zh-CN", false);
    await type("Fix it");
    expect(button("处理文字").disabled).toBe(true);
    expect(screen.getByText("云端功能暂不可用，当前原文不会上传。")).toBeTruthy();
  });

  test("once a result exists the instruction and presets are locked; Cancel stays available", async () => {
    shell.answer("get_text_context", edited);
    await draw();
    expect(instruction().disabled).toBe(true);
    expect(button("简洁消息").closest("fieldset")?.disabled).toBe(true);
    expect(button("处理文字").disabled).toBe(true);
    expect(button("取消文字任务").disabled).toBe(false);
    expect(button("替换原选区")).toBeTruthy();
  });

  test("cancelling drops the task, says so and cancels the held session; its late result changes nothing", async () => {
    shell.answer("get_text_context", view());
    await draw();
    const held = shell.hold("process_text");
    await type("Fix it");
    fireEvent.click(button("处理文字"));
    await act(() => settle());
    fireEvent.click(button("取消文字任务"));
    await act(() => settle());
    expect(cancels()).toEqual([{ session: 7 }]);
    expect(screen.getByRole("status").textContent).toBe("已取消，迟到结果不会写入。");
    held[0]?.resolve(edited);
    await act(() => settle());
    expect(screen.queryByText("The quick brown fox.")).toBeNull();
    expect(screen.queryByText("替换原选区")).toBeNull();
  });

  test("leaving while processing cancels the session, and the late answer changes nothing", async () => {
    shell.answer("get_text_context", view());
    const { unmount } = await draw();
    const held = shell.hold("process_text");
    await type("Fix it");
    fireEvent.click(button("处理文字"));
    await act(() => settle());
    act(() => unmount());
    expect(cancels()).toEqual([{ session: 7 }]);
    held[0]?.resolve(edited);
    await act(() => settle());
    expect(cancels()).toEqual([{ session: 7 }]);
    expect(shell.count("deliver_text_result")).toBe(0);
  });

  test.each([
    ["the entering read", "get_text_context"],
    ["a started task", "begin_text_from_record"],
  ] as const)("a session from %s that answers after the screen was left is cancelled", async (_, command) => {
    shell.answer("get_text_context", null);
    const held = shell.hold(command);
    const { unmount } = await draw();
    if (command === "begin_text_from_record") {
      fireEvent.click(button("开始单轮问答或生成"));
      await act(() => settle());
    }
    act(() => unmount());
    held[0]?.resolve(view({ session: 21 }));
    await act(() => settle());
    expect(cancels()).toEqual([{ session: 21 }]);
  });

  test("a task started from a record sends its kind and id and can reload its source", async () => {
    shell.answer("begin_text_from_record", view({ session: 4 }));
    await draw({ kind: "history", id: "abc" });
    expect(shell.count("get_text_context")).toBe(0);
    expect(shell.calls.find((call) => call.cmd === "begin_text_from_record")?.args).toEqual({
      kind: "history",
      id: "abc",
    });
    fireEvent.click(button("取消文字任务"));
    await act(() => settle());
    fireEvent.click(button("重新读取原文"));
    await act(() => settle());
    expect(shell.calls.filter((call) => call.cmd === "begin_text_from_record").at(-1)?.args).toEqual({
      kind: "history",
      id: "abc",
    });
  });

  test.each([
    ["confirmed for this session", { resultVersion: 7, deliveryEvidence: "confirmed" }, "已写入原目标，不会自动发送。"],
    ["unconfirmed for this session", { resultVersion: 7, deliveryEvidence: "unconfirmed" }, null],
    ["another result version", { resultVersion: 6, deliveryEvidence: "confirmed" }, "结果可从主页恢复并复制。"],
    ["a failed delivery", { resultVersion: 7, deliveryEvidence: "failed" }, "结果可从主页恢复并复制。"],
  ] as const)("an insertion %s", async (_, snapshot, words) => {
    shell.answer("get_text_context", edited).answer("get_mac_snapshot", { ...INITIAL_SNAPSHOT, ...snapshot });
    await draw();
    fireEvent.click(button("替换原选区"));
    await act(() => settle());
    expect(shell.calls.find((call) => call.cmd === "deliver_text_result")?.args).toEqual({ session: 7 });
    expect(screen.queryByRole("status")?.textContent ?? null).toBe(words);
    // The task ends either way.
    expect(screen.queryByText("The quick brown fox.")).toBeNull();
  });

  test("a refused insertion shows its words and keeps the result", async () => {
    shell.answer("get_text_context", edited).fail("deliver_text_result", "INSERTION_TARGET_CHANGED");
    await draw();
    fireEvent.click(button("替换原选区"));
    await act(() => settle());
    expect(screen.getByRole("alert").textContent).toBe("原目标或选区已变化，未写入文字。请复制结果。");
    expect(screen.getByText("The quick brown fox.")).toBeTruthy();
    expect(shell.count("get_mac_snapshot")).toBe(0);
  });

  test("a failed processing shows its code's words and drops the task", async () => {
    shell.answer("get_text_context", view()).fail("process_text", "AI_QUOTA_EXHAUSTED");
    await draw({ kind: "captured", id: "7" }, "en-US");
    fireEvent.input(screen.getByLabelText("Instruction"), { target: { value: "Fix it" } });
    await act(() => settle());
    fireEvent.click(button("Process text"));
    await act(() => settle());
    expect(screen.getByRole("alert").textContent).toBe("Text processing quota is exhausted.");
    expect(screen.queryByText("teh quick brown fox")).toBeNull();
    expect(button("Start a question or generation")).toBeTruthy();
  });

  test("copying the result", async () => {
    shell.answer("get_text_context", edited);
    await draw();
    fireEvent.click(button("复制新结果"));
    await act(() => settle());
    expect(shell.calls.find((call) => call.cmd === "copy_result")?.args).toEqual({ text: "The quick brown fox." });
    expect(screen.getByRole("status").textContent).toBe("已复制新结果。");
  });
});

describe("AI text words", () => {
  test.each([
    ["AI_REQUEST_STALE", "此请求已取消或失效，请重新开始。"],
    ["SESSION_BUSY", "其他任务正在处理，请先完成或取消。"],
    ["NETWORK_TIMEOUT: after 45 s", "请求超时，原文未更改。"],
    // Chosen by the exact code: a longer code that contains a known one is not that one.
    ["AI_REQUEST_STALE_SOMEHOW", "操作未完成，原文保持不变，请检查服务后重试。（AI_REQUEST_STALE_SOMEHOW）"],
    ["TEXT_MODEL_DISABLED", "操作未完成，原文保持不变，请检查服务后重试。（TEXT_MODEL_DISABLED）"],
    [new Error("boom"), "操作未完成，原文保持不变，请检查服务后重试。"],
  ])("%s", (error, words) => {
    expect(aiTextMessage(error, false)).toBe(words);
  });

  test("English", () => {
    expect(aiTextMessage("AI_INSERT_REQUIRES_CURSOR", true)).toBe(
      "Place the cursor at an insertion point without a selection, then insert from the tray menu.",
    );
    expect(aiTextMessage("toString", true)).toBe(
      "The operation did not complete. Your original text is unchanged. Check the service and retry.",
    );
  });

  test("the snapshot outcome needs this session's version", () => {
    expect(insertOutcome(null, 7)).toBe("restoreFromHome");
    expect(insertOutcome({ resultVersion: 7, deliveryEvidence: "confirmed" }, 7)).toBe("inserted");
    expect(insertOutcome({ resultVersion: 8, deliveryEvidence: "unconfirmed" }, 7)).toBe("restoreFromHome");
  });
});
