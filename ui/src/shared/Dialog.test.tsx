import { fireEvent, render, screen } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { afterEach, describe, expect, test, vi } from "vitest";
import { cleanupNow } from "../testing/scripted-shell";
import { Dialog } from "./Dialog";

afterEach(() => {
  cleanupNow();
  document.documentElement.lang = "zh-CN";
});

function press(key: string, shiftKey = false) {
  fireEvent.keyDown(document.activeElement ?? document.body, { key, shiftKey });
}

function Opener({ onClose = () => {} }: { onClose?: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        open
      </button>
      <Dialog
        open={open}
        title="删除记录"
        onClose={() => {
          onClose();
          setOpen(false);
        }}
        footer={<button type="button">confirm</button>}
      >
        <input aria-label="name" />
        <button type="button" disabled>
          disabled
        </button>
        <button type="button" hidden>
          hidden
        </button>
      </Dialog>
    </>
  );
}

describe("Dialog", () => {
  test("draws nothing while closed", () => {
    render(<Dialog open={false} title="x" onClose={() => {}} />);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  test("takes the focus on opening and gives it back on close", () => {
    render(<Opener />);
    const opener = screen.getByText("open");
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog", { name: "删除记录" });
    expect(dialog.contains(document.activeElement)).toBe(true);
    expect(document.activeElement).toBe(screen.getByLabelText("关闭"));
    press("Escape");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  test("Tab wraps between the first and the last focusable element, skipping disabled and hidden ones", () => {
    render(<Opener />);
    fireEvent.click(screen.getByText("open"));
    const close = screen.getByLabelText("关闭");
    const confirm = screen.getByText("confirm");
    confirm.focus();
    press("Tab");
    expect(document.activeElement).toBe(close);
    press("Tab", true);
    expect(document.activeElement).toBe(confirm);
  });

  test("a focus that lands outside is pulled back", () => {
    render(<Opener />);
    fireEvent.click(screen.getByText("open"));
    screen.getByText("open").focus();
    expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(true);
  });

  test("a press on the backdrop closes; a press inside does not", () => {
    const onClose = vi.fn();
    render(<Opener onClose={onClose} />);
    fireEvent.click(screen.getByText("open"));
    fireEvent.mouseDown(screen.getByLabelText("name"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByRole("dialog").parentElement as HTMLElement);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  test("with two dialogs only the later one reacts", () => {
    const first = vi.fn();
    const second = vi.fn();
    render(
      <>
        <Dialog open title="first" onClose={first}>
          <button type="button">in first</button>
        </Dialog>
        <Dialog open title="second" onClose={second}>
          <button type="button">in second</button>
        </Dialog>
      </>,
    );
    const later = screen.getByRole("dialog", { name: "second" });
    screen.getByText("in first").focus();
    expect(later.contains(document.activeElement)).toBe(true);
    press("Tab");
    expect(later.contains(document.activeElement)).toBe(true);
    press("Escape");
    expect(second).toHaveBeenCalledTimes(1);
    expect(first).not.toHaveBeenCalled();
  });

  test("Escape is caught before other handlers", () => {
    const outer = vi.fn();
    window.addEventListener("keydown", outer);
    render(<Dialog open title="x" onClose={() => {}} />);
    press("Escape");
    window.removeEventListener("keydown", outer);
    expect(outer).not.toHaveBeenCalled();
  });

  test("the close button reads the document language", () => {
    document.documentElement.lang = "en-US";
    render(<Dialog open title="x" onClose={() => {}} />);
    expect(screen.getByLabelText("Close")).toBeTruthy();
  });
});
