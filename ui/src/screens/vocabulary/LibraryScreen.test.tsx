import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { installTransport } from "../../bridge";
import { cleanupNow, ScriptedShell, settle } from "../../testing/scripted-shell";
import { LibraryScreen } from "./LibraryScreen";

let shell: ScriptedShell;

beforeEach(() => {
  shell = new ScriptedShell();
});
afterEach(() => {
  cleanupNow();
  installTransport(null);
});

const entry = (id: string, title: string, body: string, kind = "vocabulary") => ({
  id,
  kind,
  title,
  body,
  keyboardEnabled: kind === "snippet",
  createdAtUnix: 1,
});

async function draw(page: "vocabulary" | "snippets" = "vocabulary", uiLanguage = "zh-CN") {
  const drawn = render(<LibraryScreen page={page} uiLanguage={uiLanguage} />);
  await act(() => settle());
  return drawn;
}

describe("the list", () => {
  test("a failed read keeps nothing cleared and offers a retry", async () => {
    shell.fail("list_local_entries", "LOCAL_STORE_FAILED");
    await draw();
    expect(screen.getByRole("alert").textContent).toContain("读取失败，数据未被清空。请重试。");
    expect((screen.getByText("导入") as HTMLButtonElement).disabled).toBe(true);
    shell.answer("list_local_entries", [entry("1", "brindle wave", "Brindlewave"), entry("2", "", "Quorvel")]);
    fireEvent.click(screen.getByText("重试"));
    await act(() => settle());
    expect(screen.getByText("brindle wave → Brindlewave")).toBeTruthy();
    expect(screen.getByText("Quorvel")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("saving sends the trimmed pair, closes the editor, reads again and says so", async () => {
    shell.answer("list_local_entries", []);
    await draw();
    expect(screen.getByText("还没有自定义词汇。")).toBeTruthy();
    fireEvent.click(screen.getByText("添加词汇"));
    const save = screen.getByText("保存") as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.input(screen.getByPlaceholderText("brindle wave"), { target: { value: "   " } });
    fireEvent.input(screen.getByPlaceholderText("Brindlewave"), { target: { value: " Brindlewave " } });
    expect(save.disabled).toBe(false);
    shell.answer("list_local_entries", [entry("1", "", "Brindlewave")]);
    fireEvent.click(save);
    await act(() => settle());
    expect(shell.calls.find((call) => call.cmd === "save_local_entry")?.args).toEqual({
      request: { id: null, kind: "vocabulary", title: "", body: "Brindlewave", keyboardEnabled: false },
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("status").textContent).toBe("已保存，将用于下一次录音。");
    expect(screen.getByText("Brindlewave")).toBeTruthy();
  });

  test("both fields typed into before the editor draws again are both saved", async () => {
    shell.answer("list_local_entries", []);
    await draw();
    fireEvent.click(screen.getByText("添加词汇"));
    act(() => {
      fireEvent.input(screen.getByPlaceholderText("brindle wave"), { target: { value: "brindle wave" } });
      fireEvent.input(screen.getByPlaceholderText("Brindlewave"), { target: { value: "Brindlewave" } });
    });
    shell.answer("list_local_entries", [entry("1", "brindle wave", "Brindlewave")]);
    fireEvent.click(screen.getByText("保存"));
    await act(() => settle());
    expect(shell.calls.find((call) => call.cmd === "save_local_entry")?.args).toMatchObject({
      request: { title: "brindle wave", body: "Brindlewave" },
    });
  });

  test("a conflicting trigger keeps the editor open with the conflict text", async () => {
    shell.answer("list_local_entries", [entry("1", "Mail", "a@example.com", "snippet")]);
    await draw("snippets", "en-US");
    fireEvent.click(screen.getByText("Add"));
    fireEvent.input(screen.getByPlaceholderText("For example: my email"), { target: { value: "mail" } });
    fireEvent.input(screen.getByPlaceholderText("For example: name@example.com"), { target: { value: "  b\n" } });
    shell.fail("save_local_entry", "LOCAL_ENTRY_CONFLICT");
    fireEvent.click(screen.getByText("Save"));
    await act(() => settle());
    expect(screen.getByRole("dialog").textContent).toContain("A record with this key already exists.");
    expect(shell.calls.find((call) => call.cmd === "save_local_entry")?.args.request).toMatchObject({ body: "  b\n" });
  });

  test("a long original shows its message in the editor and Save stays off", async () => {
    shell.answer("list_local_entries", []);
    await draw();
    fireEvent.click(screen.getByText("添加词汇"));
    fireEvent.input(screen.getByPlaceholderText("brindle wave"), { target: { value: "字".repeat(129) } });
    fireEvent.input(screen.getByPlaceholderText("Brindlewave"), { target: { value: "b" } });
    expect(screen.getByText("原词不能超过 128 个字符。")).toBeTruthy();
    expect((screen.getByText("保存") as HTMLButtonElement).disabled).toBe(true);
  });

  test("delete acts at once, and a second operation while one runs is ignored", async () => {
    shell.answer("list_local_entries", [entry("1", "a", "b"), entry("2", "c", "d")]);
    await draw();
    const held = shell.hold("delete_local_entry");
    const [first, second] = screen.getAllByText("删除");
    if (!first || !second) throw new Error("two rows");
    fireEvent.click(first);
    fireEvent.click(second);
    await act(() => settle());
    expect(shell.calls.filter((call) => call.cmd === "delete_local_entry")).toEqual([
      { cmd: "delete_local_entry", args: { id: "1" } },
    ]);
    held[0]?.resolve(null);
    await act(() => settle());
    expect(shell.count("list_local_entries")).toBe(2);
  });
});

describe("the import dialog in the screen", () => {
  test("leaving the screen cancels the session the dialog holds", async () => {
    shell.answer("list_local_entries", []).answer("analyze_import_file", {
      sessionId: "s-1",
      fileName: "words.csv",
      sources: [{ id: "a", name: "Sheet1", columns: ["x", "y"], rowCount: 1, suggestedMapping: { correction: 1 } }],
    });
    const { unmount } = await draw();
    fireEvent.click(screen.getAllByText("导入")[0] as HTMLElement);
    const input = document.querySelector("input[type=file]") as HTMLInputElement;
    Object.defineProperty(input, "files", { value: [new File(["x,y\n1,2\n"], "words.csv")] });
    fireEvent.change(input);
    await vi.waitFor(() => expect(screen.getByText("words.csv")).toBeTruthy());
    act(() => unmount());
    await settle();
    expect(shell.calls.filter((call) => call.cmd === "cancel_import_session")).toEqual([
      { cmd: "cancel_import_session", args: { sessionId: "s-1" } },
    ]);
  });

  test("a commit closes the dialog, reads the list again and shows the counts", async () => {
    shell
      .answer("list_local_entries", [])
      .answer("analyze_import_file", {
        sessionId: "s-1",
        fileName: "words.csv",
        sources: [{ id: "a", name: "Sheet1", columns: ["x", "y"], rowCount: 2, suggestedMapping: { correction: 1 } }],
      })
      .answer("preview_import", { total: 2, newCount: 1, updateCount: 0, duplicateCount: 0, invalidCount: 1 })
      .answer("list_import_preview_rows", {
        total: 2,
        offset: 0,
        rows: [
          {
            rowNumber: 2,
            original: null,
            correction: "Quorvel",
            trigger: null,
            content: null,
            status: "new",
            message: null,
          },
          {
            rowNumber: 3,
            original: "x".repeat(130),
            correction: "y",
            trigger: null,
            content: null,
            status: "invalid",
            message: "IMPORT_INVALID_ORIGINAL",
          },
        ],
      })
      .answer("commit_import", { inserted: 1, updated: 0, skipped: 0, invalid: 1 });
    await draw();
    fireEvent.click(screen.getAllByText("导入")[0] as HTMLElement);
    const input = document.querySelector("input[type=file]") as HTMLInputElement;
    Object.defineProperty(input, "files", { value: [new File(["x,y\n1,2\n"], "words.csv")] });
    fireEvent.change(input);
    await vi.waitFor(() => expect(screen.getByText("生成预览")).toBeTruthy());
    fireEvent.click(screen.getByText("生成预览"));
    await act(() => settle());
    expect(screen.getByText("原词不能超过 128 个字符。")).toBeTruthy();
    // Exactly 2 rows: no paging.
    expect(screen.queryByText("下一页")).toBeNull();
    shell.answer("list_local_entries", [entry("9", "", "Quorvel")]);
    fireEvent.click(screen.getByText("导入有效数据"));
    await act(() => settle());
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("status").textContent).toBe("导入完成：新增 1 条，更新 0 条，跳过 0 条，错误 1 条。");
    expect(screen.getByText("Quorvel")).toBeTruthy();
    expect(shell.count("cancel_import_session")).toBe(0);
  });
});
