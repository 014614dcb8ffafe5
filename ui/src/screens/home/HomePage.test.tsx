import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { INITIAL_SNAPSHOT, type PageId, type Snapshot } from "../../model";
import { DEFAULT_SETTINGS } from "../../shared/settings";
import { cleanupNow, settle } from "../../testing/scripted-shell";
import { HomePage, type HomePageProps } from "./HomePage";

const pending = (fields: Partial<Snapshot> = {}): Snapshot => ({
  ...INITIAL_SNAPSHOT,
  stage: "completed",
  finalText: "hello there",
  deliveryEvidence: "unconfirmed",
  resultVersion: 3,
  lastResultVersion: 3,
  ...fields,
});

interface Answer {
  resolve: (succeeded: boolean) => void;
}

let answers: Answer[];
let navigated: PageId[];
let calls: string[];

function props(fields: Partial<HomePageProps> = {}): HomePageProps {
  const answer = (name: string) => () => {
    calls.push(name);
    return new Promise<boolean>((resolve) => answers.push({ resolve }));
  };
  return {
    settings: DEFAULT_SETTINGS,
    snapshot: pending(),
    busy: false,
    available: true,
    checking: false,
    unavailableReason: "云端听写暂不可用",
    holdKey: null,
    onStart: () => calls.push("start"),
    onStop: () => calls.push("stop"),
    onCancel: () => calls.push("cancel"),
    onRetry: () => calls.push("retry"),
    onCopy: answer("copy"),
    onRestoreLast: () => calls.push("restore"),
    onDiscard: answer("discard"),
    onNavigate: (page) => navigated.push(page),
    ...fields,
  };
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

beforeEach(() => {
  answers = [];
  navigated = [];
  calls = [];
});

afterEach(() => {
  cleanupNow();
  vi.useRealTimers();
});

describe("Home", () => {
  test("the how-to names the shortcut and, on Linux, the hold key", () => {
    const { unmount } = render(<HomePage {...props({ settings: { ...DEFAULT_SETTINGS, shortcuts: [] } })} />);
    expect(screen.getByText("按一次 左 Alt + Space 开始说话，再按一次完成。文字会出现在光标的位置。")).toBeTruthy();
    expect(screen.getByText("也可按住 右 Ctrl 说话，松开完成。")).toBeTruthy();
    expect(document.querySelector(".home-card.primary kbd")?.textContent).toBe("左 Alt + Space");
    act(() => unmount());
    render(<HomePage {...props({ settings: { ...DEFAULT_SETTINGS, uiLanguage: "en-US" }, holdKey: "Super_L" })} />);
    expect(screen.getByText("You can also hold Left Super to speak, then release to finish.")).toBeTruthy();
    expect(document.body.textContent).not.toContain("Fn");
  });

  test("the cards navigate, and the start card is disabled while busy, active or unavailable", () => {
    const { rerender } = render(<HomePage {...props()} />);
    fireEvent.click(screen.getByText("自定义快捷键"));
    fireEvent.click(screen.getByText("自定义风格"));
    fireEvent.click(screen.getByText("添加词汇"));
    expect(navigated).toEqual(["settings", "styles", "vocabulary"]);
    const start = () => screen.getByText("开始录音").closest("button") as HTMLButtonElement;
    fireEvent.click(start());
    expect(calls).toEqual(["start"]);
    for (const fields of [{ busy: true }, { available: false }, { snapshot: pending({ stage: "recording" }) }]) {
      rerender(<HomePage {...props(fields)} />);
      expect(start().disabled).toBe(true);
    }
    rerender(<HomePage {...props({ available: false })} />);
    expect(screen.getByText("云端听写暂不可用")).toBeTruthy();
    fireEvent.click(button("重新检查"));
    expect(calls).toContain("retry");
  });

  test("the live block follows the stage; Cancel stays usable while arming and busy", () => {
    const { rerender } = render(
      <HomePage {...props({ busy: true, snapshot: pending({ stage: "arming", lastResultVersion: 0 }) })} />,
    );
    expect(screen.getByText("准备录音")).toBeTruthy();
    expect(screen.queryByText("完成")).toBeNull();
    expect(button("取消").disabled).toBe(false);
    rerender(
      <HomePage
        {...props({
          snapshot: pending({ stage: "recording", partialText: "hel", microphoneFallback: true, lastResultVersion: 0 }),
        })}
      />,
    );
    expect(screen.getByText("正在聆听")).toBeTruthy();
    expect(screen.getByText("按 Esc 取消本次录音")).toBeTruthy();
    expect(screen.getByText("hel")).toBeTruthy();
    expect(screen.getByText("所选麦克风不可用，本次录音已使用系统默认麦克风。")).toBeTruthy();
    fireEvent.click(button("完成"));
    expect(calls).toEqual(["stop"]);
  });

  test("a copy shows Copied for 650 ms", async () => {
    vi.useFakeTimers();
    render(<HomePage {...props()} />);
    fireEvent.click(button("复制"));
    answers[0]?.resolve(true);
    await act(() => settle());
    expect(button("已复制")).toBeTruthy();
    await act(() => {
      vi.advanceTimersByTime(649);
    });
    expect(button("已复制")).toBeTruthy();
    await act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(button("复制")).toBeTruthy();
  });

  test("a failed copy shows no feedback", async () => {
    render(<HomePage {...props()} />);
    fireEvent.click(button("复制"));
    answers[0]?.resolve(false);
    await act(() => settle());
    expect(screen.queryByText("已复制")).toBeNull();
  });

  test("a copy whose answer arrives after a new dictation started shows no Copied", async () => {
    const { rerender } = render(<HomePage {...props()} />);
    fireEvent.click(button("复制"));
    rerender(<HomePage {...props({ snapshot: pending({ stage: "recording" }) })} />);
    answers[0]?.resolve(true);
    await act(() => settle());
    rerender(<HomePage {...props()} />);
    expect(screen.queryByText("已复制")).toBeNull();
  });

  test("a discard after which no last result remains shows Discarded, even though the version changed", async () => {
    vi.useFakeTimers();
    const { rerender } = render(<HomePage {...props({ snapshot: pending({ resultVersion: 5 }) })} />);
    fireEvent.click(button("更多操作"));
    const item = screen.getByRole("menuitem", { name: "放弃结果" });
    expect(document.activeElement).toBe(item);
    fireEvent.click(item);
    expect(calls).toEqual(["discard"]);
    expect(screen.queryByRole("menu")).toBeNull();
    rerender(
      <HomePage {...props({ snapshot: pending({ resultVersion: 5, lastResultVersion: null, finalText: null }) })} />,
    );
    answers[0]?.resolve(true);
    await act(() => settle());
    expect(screen.getByText("已放弃")).toBeTruthy();
    await act(() => {
      vi.advanceTimersByTime(650);
    });
    expect(screen.queryByText("已放弃")).toBeNull();
  });

  test("a new result version drops the feedback at once", async () => {
    vi.useFakeTimers();
    const { rerender } = render(<HomePage {...props()} />);
    fireEvent.click(button("复制"));
    answers[0]?.resolve(true);
    await act(() => settle());
    expect(button("已复制")).toBeTruthy();
    rerender(<HomePage {...props({ snapshot: pending({ resultVersion: 4, lastResultVersion: 4 }) })} />);
    expect(screen.queryByText("已复制")).toBeNull();
  });

  test("the menu closes on Escape with the focus back on its trigger, and on a press outside", () => {
    render(<HomePage {...props()} />);
    const trigger = button("更多操作");
    fireEvent.click(trigger);
    fireEvent.keyDown(screen.getByRole("menuitem"), { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(trigger);
    fireEvent.click(trigger);
    expect(screen.getByRole("menu")).toBeTruthy();
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(trigger);
    fireEvent.scroll(window);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  test("the last-result block restores and is disabled while busy", () => {
    const { rerender } = render(<HomePage {...props()} />);
    fireEvent.click(screen.getByText("上次结果"));
    expect(calls).toEqual(["restore"]);
    rerender(<HomePage {...props({ busy: true })} />);
    expect((screen.getByText("上次结果").closest("button") as HTMLButtonElement).disabled).toBe(true);
    expect(button("复制").disabled).toBe(true);
    expect(button("更多操作").disabled).toBe(true);
  });

  test("an error shows its words; a cancelled recording is a status, not an alert", () => {
    const { rerender } = render(
      <HomePage {...props({ snapshot: pending({ stage: "error", errorCode: "ASR_EMPTY", lastResultVersion: 0 }) })} />,
    );
    expect(screen.getByRole("alert").textContent).toContain("没有识别到语音，请靠近麦克风再说一次。");
    rerender(
      <HomePage
        {...props({
          snapshot: pending({
            stage: "error",
            errorCode: "RECORDING_CANCELLED",
            finalText: null,
            lastResultVersion: 0,
          }),
        })}
      />,
    );
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("status").textContent).toContain("本次录音已取消，可以开始新的听写。");
  });

  test("a confirmed delivery offers Copy result on the completed line", async () => {
    render(
      <HomePage
        {...props({
          snapshot: pending({ deliveryEvidence: "confirmed", lastResultVersion: null, resultVersion: 8 }),
        })}
      />,
    );
    expect(screen.queryByText("上次结果")).toBeNull();
    expect(document.querySelector(".home-completed span")?.textContent).toBe("✓");
    fireEvent.click(button("复制结果"));
    answers[0]?.resolve(true);
    await act(() => settle());
    expect(button("已复制")).toBeTruthy();
  });
});
