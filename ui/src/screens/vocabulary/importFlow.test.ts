import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { installTransport } from "../../bridge";
import { ScriptedShell, settle } from "../../testing/scripted-shell";
import { type CommitResult, fileRefusal, IMPORT_MAX_BYTES, ImportFlow, importMessage } from "./importFlow";

let shell: ScriptedShell;
let committed: CommitResult[];

beforeEach(() => {
  shell = new ScriptedShell();
  committed = [];
});
afterEach(() => installTransport(null));

function analysis(sessionId: string, sources = 1) {
  return {
    sessionId,
    fileName: "words.csv",
    sources: Array.from({ length: sources }, (_, index) => ({
      id: `s${index}`,
      name: `Sheet${index}`,
      columns: ["original", "correction"],
      rowCount: 3,
      suggestedMapping: { original: index === 0 ? 0 : null, correction: 1, trigger: null, content: null },
    })),
  };
}

const counts = { total: 3, newCount: 2, updateCount: 0, duplicateCount: 0, invalidCount: 1 };
const file = (name = "words.csv", size?: number) => {
  const made = new File(["original,correction\nbrindle wave,Brindlewave\n"], name);
  if (size !== undefined) Object.defineProperty(made, "size", { value: size });
  return made;
};
const flowFor = (page: "vocabulary" | "snippets" = "vocabulary") =>
  new ImportFlow(page, false, "zh-CN", (result) => committed.push(result));
const cancelled = () => shell.calls.filter((call) => call.cmd === "cancel_import_session").map((call) => call.args);

describe("the file check before anything is read", () => {
  test.each([
    ["WORDS.CSV", 10, null],
    ["table.Markdown", 10, null],
    ["book.xlsx", IMPORT_MAX_BYTES, null],
    ["book.xlsx", IMPORT_MAX_BYTES + 1, "IMPORT_FILE_TOO_LARGE"],
    ["notes.txt", 10, "IMPORT_FILE_UNSUPPORTED"],
    ["csv", 10, "IMPORT_FILE_UNSUPPORTED"],
  ])("%s of %i bytes", (name, size, code) => {
    expect(fileRefusal({ name, size })).toBe(code);
  });

  test("a refused file shows its words and never reaches the back end", async () => {
    const flow = flowFor();
    await flow.chooseFile(file("notes.txt"));
    expect(flow.state.error).toBe("无法读取此文件，请确认文件格式和内容完整。");
    await flow.chooseFile(file("big.csv", IMPORT_MAX_BYTES + 1));
    expect(flow.state.error).toBe("文件超过 10 MiB，无法导入。");
    expect(shell.count("analyze_import_file")).toBe(0);
  });
});

describe("dialog messages", () => {
  test.each([
    ["IMPORT_SESSION_EXPIRED", "导入会话已过期，请重新选择文件。"],
    ["IMPORT_TOO_MANY_ROWS", "数据表超过 10,000 条记录，无法导入。"],
    ["IMPORT_MAPPING_DUPLICATE_COLUMN", "请完成必填字段映射。"],
    ["IMPORT_CSV_UNCLOSED_QUOTE", "无法读取此文件，请确认文件格式和内容完整。"],
  ])("%s", (code, text) => expect(importMessage(code, false)).toBe(text));
});

describe("the steps", () => {
  test("analysis takes the first table's suggestion; the file is sent as Base64 of its bytes", async () => {
    shell.answer("analyze_import_file", analysis("a"));
    const flow = flowFor();
    await flow.chooseFile(file());
    const sent = shell.calls.find((call) => call.cmd === "analyze_import_file")?.args;
    expect(sent).toMatchObject({ target: "vocabulary", fileName: "words.csv" });
    expect(atob(String(sent?.dataBase64))).toBe("original,correction\nbrindle wave,Brindlewave\n");
    expect(flow.state.sourceId).toBe("s0");
    expect(flow.state.mapping).toEqual({ original: 0, correction: 1, trigger: null, content: null });
  });

  test("a new file cancels the session held before, and closing cancels the current one", async () => {
    let next = 0;
    shell.handle("analyze_import_file", () => ({ ok: analysis(`session-${++next}`) }));
    const flow = flowFor();
    await flow.chooseFile(file());
    await flow.chooseFile(file());
    expect(cancelled()).toEqual([{ sessionId: "session-1" }]);
    expect(flow.close()).toBe(true);
    await settle();
    expect(cancelled()).toEqual([{ sessionId: "session-1" }, { sessionId: "session-2" }]);
  });

  test("an analysis answered after the dialog closed is dropped and its session cancelled at once", async () => {
    const held = shell.hold("analyze_import_file");
    const flow = flowFor();
    const choosing = flow.chooseFile(file());
    await vi.waitFor(() => expect(held).toHaveLength(1));
    flow.close();
    held[0]?.resolve(analysis("late"));
    await choosing;
    await settle();
    expect(flow.state.analysis).toBeNull();
    expect(cancelled()).toEqual([{ sessionId: "late" }]);
  });

  test("a preview needs the required fields mapped", async () => {
    shell.answer("analyze_import_file", {
      ...analysis("a"),
      sources: [{ ...analysis("a").sources[0], suggestedMapping: { trigger: 0, content: null } }],
    });
    const flow = flowFor("snippets");
    await flow.chooseFile(file());
    await flow.preview();
    expect(flow.state.error).toBe("请完成必填字段映射。");
    expect(shell.count("preview_import")).toBe(0);
    flow.setMapping("content", 1);
    shell.answer("preview_import", counts);
    await flow.preview();
    expect(shell.calls.find((call) => call.cmd === "preview_import")?.args).toEqual({
      sessionId: "a",
      sourceId: "s0",
      mapping: { original: null, correction: null, trigger: 0, content: 1 },
      duplicatePolicy: "skip",
    });
  });

  test("only the latest page request is shown", async () => {
    shell.answer("analyze_import_file", analysis("a")).answer("preview_import", counts);
    const pages = shell.hold("list_import_preview_rows");
    const flow = flowFor();
    await flow.chooseFile(file());
    const previewing = flow.preview();
    await settle();
    flow.setFilter("invalid");
    await settle();
    expect(
      shell.calls.filter((call) => call.cmd === "list_import_preview_rows").map((call) => call.args.status),
    ).toEqual([null, "invalid"]);
    pages[1]?.resolve({ total: 1, offset: 0, rows: [{ rowNumber: 4, status: "invalid", message: null }] });
    await settle();
    pages[0]?.resolve({ total: 3, offset: 0, rows: [] });
    await previewing;
    await settle();
    expect(flow.state.page?.rows.map((row) => row.rowNumber)).toEqual([4]);
  });

  test("changing the table after a preview drops it and takes that table's suggestion", async () => {
    shell
      .answer("analyze_import_file", analysis("a", 2))
      .answer("preview_import", counts)
      .answer("list_import_preview_rows", { total: 3, offset: 0, rows: [] });
    const flow = flowFor();
    await flow.chooseFile(file());
    await flow.preview();
    expect(flow.state.counts).not.toBeNull();
    flow.selectSource("s1");
    expect(flow.state.counts).toBeNull();
    expect(flow.state.page).toBeNull();
    expect(flow.state.mapping.original).toBeNull();
  });

  test("a policy changed after a preview previews again with it", async () => {
    shell
      .answer("analyze_import_file", analysis("a"))
      .answer("preview_import", counts)
      .answer("list_import_preview_rows", { total: 3, offset: 0, rows: [] });
    const flow = flowFor();
    await flow.chooseFile(file());
    await flow.preview();
    flow.setPolicy("overwrite");
    await settle();
    expect(
      shell.calls.filter((call) => call.cmd === "preview_import").map((call) => call.args.duplicatePolicy),
    ).toEqual(["skip", "overwrite"]);
  });

  test("a commit blocks closing and other steps; it consumes the session, which is not cancelled", async () => {
    shell
      .answer("analyze_import_file", analysis("a"))
      .answer("preview_import", counts)
      .answer("list_import_preview_rows", { total: 3, offset: 0, rows: [] });
    const commits = shell.hold("commit_import");
    const flow = flowFor();
    await flow.chooseFile(file());
    await flow.preview();
    const committing = flow.commit();
    await settle();
    expect(flow.close()).toBe(false);
    await flow.chooseFile(file());
    expect(shell.count("analyze_import_file")).toBe(1);
    commits[0]?.resolve({ inserted: 2, updated: 0, skipped: 0, invalid: 1 });
    await committing;
    expect(committed).toEqual([{ inserted: 2, updated: 0, skipped: 0, invalid: 1 }]);
    expect(flow.close()).toBe(true);
    await settle();
    expect(cancelled()).toEqual([]);
  });

  test("nothing to import keeps the commit disabled; a failed commit keeps the preview", async () => {
    shell
      .answer("analyze_import_file", analysis("a"))
      .answer("preview_import", { ...counts, newCount: 0 })
      .answer("list_import_preview_rows", { total: 3, offset: 0, rows: [] });
    const flow = flowFor();
    await flow.chooseFile(file());
    await flow.preview();
    expect(flow.canCommit()).toBe(false);
    shell.answer("preview_import", counts);
    flow.setPolicy("overwrite");
    await settle();
    expect(flow.canCommit()).toBe(true);
    shell.fail("commit_import", "IMPORT_SESSION_EXPIRED");
    await flow.commit();
    expect(flow.state.counts).not.toBeNull();
    expect(flow.state.error).toBe("导入会话已过期，请重新选择文件。");
  });

  test("templates: saved shows the name and path, cancelled nothing, a failure its words", async () => {
    const flow = flowFor("snippets");
    shell.answer("save_import_template", { status: "saved", fileName: "t.xlsx", path: "/home/u/t.xlsx" });
    await flow.saveTemplate("xlsx");
    expect(shell.calls.at(-1)?.args).toEqual({ target: "snippets", format: "xlsx", uiLanguage: "zh-CN" });
    expect(flow.state.template).toEqual({ fileName: "t.xlsx", path: "/home/u/t.xlsx" });
    shell.answer("save_import_template", { status: "cancelled", fileName: "", path: "" });
    await flow.saveTemplate("csv");
    expect(flow.state.template).toBeNull();
    expect(flow.state.error).toBe("");
    shell.fail("save_import_template", "IMPORT_TEMPLATE_SAVE_FAILED");
    await flow.saveTemplate("md");
    expect(flow.state.error).toBe("模板保存失败，请重新选择保存位置。");
  });
});
