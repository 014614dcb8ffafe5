import { fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, test, vi } from "vitest";
import { cleanupNow } from "../testing/scripted-shell";
import { Button, SettingsRow, Toggle } from "./controls";
import { Subscriptions } from "./subscriptions";

afterEach(() => cleanupNow());

describe("controls", () => {
  test("the switch reports the opposite of its state and says its label", () => {
    const onChange = vi.fn();
    render(<Toggle checked={false} onChange={onChange} label="自动检查更新" />);
    const toggle = screen.getByRole("switch", { name: "自动检查更新" });
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(toggle);
    expect(onChange).toHaveBeenCalledWith(true);
  });

  test("a button is a plain button of its variant unless told otherwise", () => {
    render(
      <>
        <Button>a</Button>
        <Button variant="danger" className="wide" type="submit">
          b
        </Button>
      </>,
    );
    expect(screen.getByText("a").getAttribute("class")).toBe("button secondary");
    expect(screen.getByText("a").getAttribute("type")).toBe("button");
    expect(screen.getByText("b").getAttribute("class")).toBe("button danger wide");
    expect(screen.getByText("b").getAttribute("type")).toBe("submit");
  });

  test("a settings row says whether it has a description", () => {
    render(
      <>
        <SettingsRow title="one" />
        <SettingsRow title="two" description="more" />
      </>,
    );
    expect(screen.getByText("one").closest(".settings-row")?.classList.contains("settings-row-single-line")).toBe(true);
    expect(screen.getByText("two").closest(".settings-row")?.classList.contains("settings-row-with-description")).toBe(
      true,
    );
  });
});

describe("subscriptions", () => {
  test("a registration that resolves after disposal is removed at once", async () => {
    const subscriptions = new Subscriptions();
    const removed = vi.fn();
    let resolve: (remove: () => void) => void = () => {};
    subscriptions.add(new Promise((done) => (resolve = done)));
    subscriptions.dispose();
    resolve(removed);
    await Promise.resolve();
    await Promise.resolve();
    expect(removed).toHaveBeenCalledTimes(1);
  });

  test("disposal removes what was registered", async () => {
    const subscriptions = new Subscriptions();
    const removed = vi.fn();
    subscriptions.add(Promise.resolve(removed));
    await Promise.resolve();
    await Promise.resolve();
    expect(removed).not.toHaveBeenCalled();
    subscriptions.dispose();
    expect(removed).toHaveBeenCalledTimes(1);
  });
});
