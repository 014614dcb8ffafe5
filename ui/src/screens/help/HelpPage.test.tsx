import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { installTransport } from "../../bridge";
import { INITIAL_SNAPSHOT, type PageId } from "../../model";
import { cleanupNow, ScriptedShell, settle } from "../../testing/scripted-shell";
import { HelpPage } from "./HelpPage";

let shell: ScriptedShell;
let opened: PageId[];

beforeEach(() => {
  shell = new ScriptedShell();
  opened = [];
});

afterEach(() => {
  cleanupNow();
  installTransport(null);
});

function draw(
  uiLanguage = "zh-CN",
  snapshot = INITIAL_SNAPSHOT,
  holdKey: string | null = null,
  shortcut = "左 Alt + Space",
) {
  return render(
    <HelpPage
      snapshot={snapshot}
      uiLanguage={uiLanguage}
      holdKey={holdKey}
      shortcut={shortcut}
      onNavigate={(page) => opened.push(page)}
    />,
  );
}

describe("Help", () => {
  test("while one tool runs the others are disabled; a failure shows only the table's text", async () => {
    const held = shell.hold("copy_diagnostics");
    draw();
    fireEvent.click(screen.getByText("复制诊断信息"));
    await act(() => settle());
    for (const label of ["打开录音目录", "打开日志目录", "复制诊断信息"]) {
      expect((screen.getByText(label) as HTMLButtonElement).disabled).toBe(true);
    }
    expect(screen.getByText("正在处理…")).toBeTruthy();
    fireEvent.click(screen.getByText("打开日志目录"));
    held[0]?.reject("DIAGNOSTICS_SERIALIZATION_FAILED: stage");
    await act(() => settle());
    expect(shell.count("open_logs_directory")).toBe(0);
    expect(screen.getByRole("status").textContent).toBe("复制诊断信息失败，请重试。");
    expect(document.body.textContent).not.toContain("DIAGNOSTICS_SERIALIZATION_FAILED");
  });

  test("a tool names the file manager, in both languages", async () => {
    const { unmount } = draw();
    fireEvent.click(screen.getByText("打开录音目录"));
    await act(() => settle());
    expect(screen.getByRole("status").textContent).toBe("已在文件管理器中打开录音目录。");
    act(() => unmount());
    draw("en-US");
    fireEvent.click(screen.getByText("Open logs folder"));
    await act(() => settle());
    expect(screen.getByRole("status").textContent).toBe("Logs folder opened in the file manager.");
  });

  test("opening a topic and coming back clears the feedback", async () => {
    draw();
    fireEvent.click(screen.getByText("打开日志目录"));
    await act(() => settle());
    expect(screen.queryByRole("status")).toBeTruthy();
    fireEvent.click(screen.getByText("故障排查"));
    expect(screen.queryByRole("status")).toBeNull();
    fireEvent.click(screen.getByText("返回帮助"));
    expect(screen.getByText("帮助主题")).toBeTruthy();
    expect(screen.queryByRole("status")).toBeNull();
  });

  // The shortcut as Settings names it, not the snapshot's text (which is the back end's, in glyphs).
  test("the quick start shows the hold key and the dictation shortcut", () => {
    const { unmount } = draw(
      "en-US",
      { ...INITIAL_SNAPSHOT, fallbackHotkey: "左⌥ + Space" },
      "Super_R",
      "Ctrl + Alt + D",
    );
    fireEvent.click(screen.getByText("Quick start"));
    expect(screen.getByText("Hold Right Super to speak. Release to finish.")).toBeTruthy();
    expect(screen.getByText("Ctrl + Alt + D")).toBeTruthy();
    expect(screen.queryByText("左⌥ + Space")).toBeNull();
    act(() => unmount());
    draw("zh-CN");
    fireEvent.click(screen.getByText("快速开始"));
    expect(screen.getByText("按住 右 Ctrl 说话，松开后完成听写。")).toBeTruthy();
    expect(screen.getByText("左 Alt + Space")).toBeTruthy();
  });

  test("the permission section reads the snapshot", () => {
    draw("zh-CN", { ...INITIAL_SNAPSHOT, inputMonitoring: true, accessibility: false, microphone: "denied" });
    fireEvent.click(screen.getByText("故障排查"));
    const rows = [...document.querySelectorAll(".mac-help-permissions li")].map((row) => row.textContent);
    expect(rows).toEqual(["快捷键监听已授权", "辅助功能尚未授权", "麦克风已拒绝"]);
  });

  test("tutorials and Settings lead to their pages", () => {
    draw("en-US");
    fireEvent.click(screen.getByText("Tutorials"));
    fireEvent.click(screen.getByText("Open Snippets"));
    fireEvent.click(screen.getByText("Back to help"));
    fireEvent.click(screen.getByText("Open Settings"));
    expect(opened).toEqual(["snippets", "settings"]);
  });
});
