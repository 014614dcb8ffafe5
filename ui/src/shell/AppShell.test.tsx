import { act, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { installTransport } from "../bridge";
import { INITIAL_SNAPSHOT } from "../model";
import { cleanupNow, ScriptedShell, settle } from "../testing/scripted-shell";
import { AppShell } from "./AppShell";
import { InterfaceErrorBoundary } from "./ErrorBoundary";

const operational = {
  enabled: true,
  serviceStatus: "OPERATIONAL",
  features: { cloudDictation: true, account: true, appleLogin: false },
};
const granted = { inputMonitoring: true, inputMonitoringEffective: true, accessibility: true, microphone: "granted" };
const signedIn = { authState: "signedIn", loginState: "success" };
const signedOut = { authState: "signedOut", loginState: "idle" };

let shell: ScriptedShell;

function script(account: object, language = "zh-CN"): ScriptedShell {
  return new ScriptedShell()
    .answer("get_onboarding_state", { state: "completed" })
    .answer("check_system_permissions", granted)
    .answer("get_mac_snapshot", { ...INITIAL_SNAPSHOT, accountSignedIn: account === signedIn })
    .answer("get_dictation_settings", { uiLanguage: language })
    .answer("get_desktop_bootstrap", operational)
    .answer("get_account_state", account)
    .answer("refresh_account", account);
}

async function draw() {
  render(<AppShell />);
  await act(() => settle());
}

afterEach(() => {
  cleanupNow();
  installTransport(null);
  document.documentElement.lang = "zh-CN";
});

describe("AppShell", () => {
  beforeEach(() => {
    shell = script(signedOut);
  });

  test("a signed-out user sees only the gate; no screen is built", async () => {
    await draw();
    expect(screen.getByText("登录，开始用声音输入")).toBeTruthy();
    expect(screen.queryByRole("navigation")).toBeNull();
    expect(document.querySelectorAll("main")).toHaveLength(1);
    expect(shell.count("refresh_account")).toBe(1);
  });

  test("screens stay built behind the gate across a sign-out and come back as they were", async () => {
    shell = script(signedIn);
    await draw();
    fireEvent.click(screen.getByText("帮助"));
    fireEvent.click(screen.getByText("故障排查"));
    expect(screen.getByText("返回帮助")).toBeTruthy();

    shell.answer("get_account_state", signedOut);
    shell.emit("quorvel://mac-state", { ...INITIAL_SNAPSHOT, accountSignedIn: false });
    await act(() => settle());
    expect(screen.getByText("微信扫码登录")).toBeTruthy();
    const area = document.querySelector("main[hidden]");
    expect(area?.textContent).toContain("返回帮助");

    shell.answer("get_account_state", signedIn);
    shell.emit("quorvel://mac-state", { ...INITIAL_SNAPSHOT, accountSignedIn: true });
    await act(() => settle());
    expect(screen.queryByText("微信扫码登录")).toBeNull();
    expect(screen.getByText("返回帮助")).toBeTruthy();
  });

  test("the document's language follows the interface language", async () => {
    shell = script(signedIn, "en-US");
    await draw();
    expect(document.documentElement.lang).toBe("en-US");
    expect(screen.getByText("Vocabulary")).toBeTruthy();
    shell.emit("quorvel://settings-changed", { uiLanguage: "zh-CN" } as never);
    await act(() => settle());
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(screen.getByText("词汇")).toBeTruthy();
  });

  test("a missing permission at start opens the guide", async () => {
    shell = script(signedIn).answer("check_system_permissions", { ...granted, microphone: "unknown" });
    await draw();
    expect(screen.queryByRole("navigation")).toBeNull();
    expect(screen.getByText("让阔维准备就绪")).toBeTruthy();
  });

  test("a required guide runs its test on the shell's state and, once completed, shows Home", async () => {
    shell = script(signedIn)
      .answer("get_onboarding_state", { state: "required" })
      .answer("enter_onboarding_input", { guideId: 4, mode: null });
    await draw();
    // The guide enters its input after the start-up's reads.
    await act(() => settle());
    fireEvent.click(screen.getByRole("button", { name: "继续" }));
    await act(() => settle());
    // Signed in, the service up and the permissions granted: the hold key is armed for the test.
    expect(shell.calls.filter((call) => call.cmd === "set_onboarding_input_mode").at(-1)?.args).toEqual({
      guideId: 4,
      mode: "fn",
    });
    act(() =>
      shell.emit("quorvel://mac-state", {
        ...INITIAL_SNAPSHOT,
        ...granted,
        microphone: "granted",
        accountSignedIn: true,
        stage: "completed",
        taskVersion: 2,
        resultVersion: 2,
        onboardingTestSession: 2,
        onboardingInput: { guideId: 4, mode: "fn" },
        finalText: "你好",
      }),
    );
    await act(() => settle());
    fireEvent.click(screen.getByRole("button", { name: "完成并开始使用" }));
    await act(() => settle());
    expect(shell.calls.find((call) => call.cmd === "complete_onboarding_test")?.args).toEqual({ session: 2 });
    expect(screen.getByRole("navigation")).toBeTruthy();
    expect(screen.queryByText("你好")).toBeNull();
  });

  test("a failed onboarding read offers to check again", async () => {
    shell = script(signedIn).fail("get_onboarding_state", "ONBOARDING_STATE_READ_FAILED");
    await draw();
    expect(screen.getByText("未能确认使用状态和系统权限，请重新检查。")).toBeTruthy();
    shell.answer("get_onboarding_state", { state: "completed" });
    fireEvent.click(screen.getByText("重新检查"));
    await act(() => settle());
    expect(screen.getByRole("navigation")).toBeTruthy();
  });
});

describe("the hold key the program reports", () => {
  test.each([
    {
      language: "zh-CN",
      next: "继续",
      settings: "设置",
      guide: "右 Alt 长按模式",
      home: "也可按住 右 Alt 说话，松开完成。",
      shortcut: "右 Alt 仍可按住说话。",
      fallback: "右 Ctrl",
    },
    {
      language: "en-US",
      next: "Continue",
      settings: "Settings",
      guide: "Hold Right Alt",
      home: "You can also hold Right Alt to speak, then release to finish.",
      shortcut: "Hold Right Alt to talk.",
      fallback: "Right Ctrl",
    },
  ])("is the key the guide, Home and Settings name in $language", async (c) => {
    shell = script(signedIn, c.language)
      .answer("get_hold_key", "Alt_R")
      .answer("get_onboarding_state", { state: "required" })
      .answer("enter_onboarding_input", { guideId: 4, mode: null });
    await draw();
    await act(() => settle());
    fireEvent.click(screen.getByRole("button", { name: c.next }));
    await act(() => settle());
    expect(document.body.textContent).toContain(c.guide);
    expect(document.body.textContent).not.toContain(c.fallback);

    cleanupNow();
    shell = script(signedIn, c.language).answer("get_hold_key", "Alt_R");
    await draw();
    expect(screen.getByText(c.home)).toBeTruthy();
    fireEvent.click(within(screen.getByRole("navigation")).getByText(c.settings));
    await act(() => settle());
    expect(document.body.textContent).toContain(c.shortcut);
    expect(document.body.textContent).not.toContain(c.fallback);
  });
});

function Broken(): never {
  throw new Error("drawing failed");
}

describe("InterfaceErrorBoundary", () => {
  test("a failure while drawing replaces the page with the notice", () => {
    render(
      <InterfaceErrorBoundary>
        <Broken />
      </InterfaceErrorBoundary>,
    );
    expect(document.querySelector(".loading-screen")?.textContent).toContain(
      "Murmelin 界面发生错误 / Murmelin interface error",
    );
    expect(screen.getByText("重新启动 / Restart")).toBeTruthy();
  });
});
