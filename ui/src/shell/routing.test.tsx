import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, test } from "vitest";
import { installTransport } from "../bridge";
import { INITIAL_SNAPSHOT, type Snapshot } from "../model";
import { cleanupNow, ScriptedShell, settle } from "../testing/scripted-shell";
import { AppShell } from "./AppShell";

const signedIn = { authState: "signedIn", loginState: "success" };

function script(snapshot: Partial<Snapshot> = {}): ScriptedShell {
  return new ScriptedShell()
    .answer("get_onboarding_state", { state: "completed" })
    .answer("check_system_permissions", {
      inputMonitoring: true,
      inputMonitoringEffective: true,
      accessibility: true,
      microphone: "granted",
    })
    .answer("get_hold_key", "Super_R")
    .answer("get_mac_snapshot", { ...INITIAL_SNAPSHOT, accountSignedIn: true, ...snapshot })
    .answer("get_dictation_settings", { uiLanguage: "zh-CN" })
    .answer("get_desktop_bootstrap", {
      enabled: true,
      serviceStatus: "OPERATIONAL",
      features: { cloudDictation: true, account: true },
    })
    .answer("get_account_state", signedIn);
}

afterEach(() => {
  cleanupNow();
  installTransport(null);
});

describe("the shell's Home and AI text", () => {
  test("Home names the program's hold key and copies the pending result by its version", async () => {
    const shell = script({
      stage: "completed",
      finalText: "hello",
      deliveryEvidence: "unconfirmed",
      resultVersion: 9,
      lastResultVersion: 6,
    });
    render(<AppShell />);
    await act(() => settle());
    expect(screen.getByText("也可按住 右 Super 说话，松开完成。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "复制" }));
    await act(() => settle());
    expect(shell.calls.find((call) => call.cmd === "copy_pending_result")?.args).toEqual({ version: 6 });
    expect(screen.getByRole("button", { name: "已复制" })).toBeTruthy();
  });

  test("an announced text task opens AI text; leaving it for Home cancels its session", async () => {
    const shell = script().answer("get_text_context", {
      session: 12,
      source: "draft",
      initialInstruction: null,
      result: null,
      hasTarget: true,
    });
    render(<AppShell />);
    await act(() => settle());
    shell.emit("quorvel://text-context", { session: 12 });
    await act(() => settle());
    await act(() => settle());
    expect(screen.getByText("AI 文字处理")).toBeTruthy();
    expect(screen.getByText("draft")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "主页" }));
    await act(() => settle());
    expect(shell.calls.filter((call) => call.cmd === "cancel_text_processing").map((call) => call.args)).toEqual([
      { session: 12 },
    ]);
    expect(screen.getByText("阔维 Murmelin")).toBeTruthy();
  });
});
