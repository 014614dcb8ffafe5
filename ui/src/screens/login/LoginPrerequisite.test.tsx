import { act, fireEvent, render, screen } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { installTransport } from "../../bridge";
import { type AccountAvailability, accountAvailability } from "../../messages";
import type { AccountView } from "../../model";
import { cleanupNow, ScriptedShell, settle } from "../../testing/scripted-shell";
import { LoginPrerequisite, type LoginPrerequisiteProps } from "./LoginPrerequisite";
import { gateDisplay, pollCommand, restoreNeeded } from "./rules";

const availableView: AccountAvailability = { kind: "available", title: "账户服务可用", detail: "" };
const signedOut: AccountView = { authState: "signedOut", loginState: "idle", loginProvider: null, errorCode: null };
const local = { provider: "wechat" as const, opening: false, cancelling: false, failure: "" };

describe("restore needed", () => {
  test.each([
    { why: "no view yet", view: null, issue: "", needed: true },
    { why: "signed out", view: signedOut, issue: "", needed: false },
    { why: "an issue", view: signedOut, issue: "AUTH_REFRESH_FAILED", needed: true },
    {
      why: "expired with the same issue",
      view: { ...signedOut, authState: "authFailed", errorCode: "AUTH_EXPIRED" },
      issue: "AUTH_EXPIRED",
      needed: false,
    },
    {
      why: "expired",
      view: { ...signedOut, authState: "authFailed", errorCode: "AUTH_EXPIRED" },
      issue: "",
      needed: false,
    },
    {
      why: "failed otherwise",
      view: { ...signedOut, authState: "authFailed", errorCode: "AUTH_REFRESH_FAILED" },
      issue: "",
      needed: true,
    },
    { why: "refreshing", view: { ...signedOut, authState: "refreshing" }, issue: "", needed: true },
  ])("$why", ({ view, issue, needed }) => {
    expect(restoreNeeded({ view, issue })).toBe(needed);
  });
});

describe("what the gate shows", () => {
  const inputs = {
    view: signedOut,
    checking: false,
    issue: "",
    availability: availableView,
    appleLogin: true,
    english: false,
  };

  test("signed out: both sign-in buttons and the lead naming no provider", () => {
    const display = gateDisplay(inputs, local);
    expect(display.actions).toEqual({ kind: "signIn", apple: true });
    expect(display.heading).toBe("登录，开始用声音输入");
    expect(display.lead).toBe("登录阔维，接下来完成系统权限，再试一次听写。");
  });

  test("without Apple sign-in only WeChat shows and the lead names it", () => {
    const display = gateDisplay({ ...inputs, appleLogin: false, english: true }, local);
    expect(display.actions).toEqual({ kind: "signIn", apple: false });
    expect(display.lead).toBe("Sign in with WeChat, then allow permissions and try dictation.");
  });

  test.each([
    { why: "restoring", patch: { checking: true }, local, kind: "restoring" },
    {
      why: "opening Apple",
      patch: {},
      local: { ...local, opening: true, provider: "apple" as const },
      status: "正在打开 Apple 登录…",
    },
    { why: "opening WeChat", patch: {}, local: { ...local, opening: true }, status: "正在打开微信登录…" },
    {
      why: "Apple pending",
      patch: { view: { ...signedOut, loginState: "pending", loginProvider: "apple" } },
      local,
      status: "请在系统浏览器完成 Apple 授权。",
    },
    {
      why: "WeChat pending",
      patch: { view: { ...signedOut, loginState: "creating", loginProvider: "wechat" } },
      local,
      status: "请在微信登录窗口扫码授权。",
    },
    { why: "restore needed", patch: { issue: "ACCOUNT_STATE_READ_FAILED" }, local, kind: "restore" },
  ])("$why", ({ patch, local: gateLocal, kind, status }) => {
    const display = gateDisplay({ ...inputs, ...patch }, gateLocal);
    if (kind) expect(display.actions.kind).toBe(kind);
    if (status) expect(display.actions).toEqual({ kind: "signingIn", status });
  });

  test("an unavailable service shows its title; a pending sign-in still offers cancel", () => {
    const availability = accountAvailability(null, "NETWORK_TIMEOUT", false);
    const display = gateDisplay({ ...inputs, availability, view: { ...signedOut, loginState: "pending" } }, local);
    expect(display.actions).toEqual({ kind: "unavailable", title: "无法连接账户服务" });
    expect(display.extraCancel).toBe(true);
  });

  test("an expired sign-in says so and offers the sign-in buttons", () => {
    const view = { ...signedOut, authState: "authFailed", errorCode: "AUTH_EXPIRED" };
    const display = gateDisplay({ ...inputs, view, issue: "AUTH_EXPIRED" }, local);
    expect(display.alert).toBe("登录状态已失效，请重新登录后继续。");
    expect(display.actions.kind).toBe("signIn");
  });

  test.each([
    { failure: "登录窗口未能打开，可在浏览器继续同一次授权。", code: null, offered: true },
    {
      failure: "The sign-in window could not open. Continue the same authorization in your browser.",
      code: null,
      offered: true,
    },
    { failure: "", code: "WECHAT_LOGIN_PRESENTATION_FAILED", offered: true },
    { failure: "微信授权未完成，请重新登录。", code: "WECHAT_LOGIN_FAILED", offered: false },
  ])("continue in browser: $offered for $code", ({ failure, code, offered }) => {
    const display = gateDisplay({ ...inputs, view: { ...signedOut, errorCode: code } }, { ...local, failure });
    expect(display.continueInBrowser).toBe(offered);
  });

  test("the alert prefers the local failure, then the view's code, then the issue; a cancel shows its status", () => {
    const view = { ...signedOut, errorCode: "WECHAT_LOGIN_EXPIRED" };
    expect(gateDisplay({ ...inputs, view, issue: "NETWORK_TIMEOUT" }, { ...local, failure: "F" }).alert).toBe("F");
    expect(gateDisplay({ ...inputs, view, issue: "NETWORK_TIMEOUT" }, local).alert).toBe(
      "登录二维码已过期，请重新登录。",
    );
    expect(gateDisplay({ ...inputs, issue: "NETWORK_TIMEOUT" }, local).alert).toBe("请求超时，请稍后重试。");
    const cancelled = gateDisplay({ ...inputs, view: { ...signedOut, loginState: "cancelled" } }, local);
    expect(cancelled.alert).toBe("");
    expect(cancelled.cancelledStatus).toBe(true);
  });

  test("a poll asks the WeChat flow only for a running WeChat sign-in", () => {
    expect(pollCommand({ ...signedOut, loginState: "pending", loginProvider: "wechat" })).toBe("poll_wechat_login");
    expect(pollCommand({ ...signedOut, loginState: "pending", loginProvider: null })).toBe("poll_wechat_login");
    expect(pollCommand({ ...signedOut, loginState: "pending", loginProvider: "apple" })).toBe("get_account_state");
    expect(pollCommand({ ...signedOut, authState: "restoring" })).toBe("get_account_state");
  });
});

describe("the gate against a scripted shell", () => {
  let shell: ScriptedShell;
  let identities: AccountView[];

  beforeEach(() => {
    vi.useFakeTimers();
    shell = new ScriptedShell();
    identities = [];
  });

  afterEach(() => {
    cleanupNow();
    vi.useRealTimers();
    installTransport(null);
  });

  // The gate with the shell's part played: every accepted view comes back as the gate's view.
  function Gate({ initial, ...props }: Partial<LoginPrerequisiteProps> & { initial: AccountView }) {
    const [view, set] = useState(initial);
    return (
      <LoginPrerequisite
        view={view}
        checking={false}
        issue=""
        availability={availableView}
        appleLogin
        english={false}
        onIdentity={(next) => {
          identities.push(next);
          set(next);
        }}
        onRetry={() => {}}
        {...props}
      />
    );
  }

  async function advance(ms: number) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  }

  test("a pending Apple sign-in polls the account state every 2 s, never the WeChat flow", async () => {
    shell.answer("get_account_state", { ...signedOut, loginState: "pending", loginProvider: "apple" });
    render(<Gate initial={{ ...signedOut, loginState: "pending", loginProvider: "apple" }} />);
    await advance(1999);
    expect(shell.count("get_account_state")).toBe(0);
    await advance(1);
    await advance(4000);
    expect(shell.count("get_account_state")).toBe(3);
    expect(shell.count("poll_wechat_login")).toBe(0);
  });

  test("a WeChat sign-in is polled until the view says signed in", async () => {
    let polls = 0;
    shell.handle("poll_wechat_login", () => {
      polls++;
      return {
        ok: polls < 2 ? { ...signedOut, loginState: "pending" } : { authState: "signedIn", loginState: "success" },
      };
    });
    shell.answer("get_account_state", { ...signedOut, loginState: "pending", loginProvider: "wechat" });
    render(<Gate initial={signedOut} />);
    fireEvent.click(screen.getByText("微信扫码登录"));
    await act(() => settle());
    expect(shell.calls.map((call) => call.cmd)).toEqual(["start_wechat_login", "get_account_state"]);
    expect(screen.getByText("请在微信登录窗口扫码授权。")).toBeTruthy();
    await advance(2000);
    await advance(2000);
    expect(polls).toBe(2);
    expect(identities.at(-1)?.authState).toBe("signedIn");
    await advance(6000);
    expect(polls).toBe(2);
  });

  test("a start that fails to present shows its message and offers the browser", async () => {
    shell.fail("start_wechat_login", "WECHAT_LOGIN_PRESENTATION_FAILED");
    shell.answer("get_account_state", {
      ...signedOut,
      loginState: "error",
      errorCode: "WECHAT_LOGIN_PRESENTATION_FAILED",
    });
    render(<Gate initial={signedOut} />);
    fireEvent.click(screen.getByText("微信扫码登录"));
    await act(() => settle());
    expect(screen.getByRole("alert").textContent).toBe("登录窗口未能打开，可在浏览器继续同一次授权。");
    fireEvent.click(screen.getByText("在浏览器继续"));
    await act(() => settle());
    expect(shell.count("open_wechat_login_browser")).toBe(1);
  });

  test("cancelling while a start runs drops the start's answer; the view after the cancel decides", async () => {
    const started = shell.hold("start_wechat_login");
    shell.answer("get_account_state", { ...signedOut, loginState: "cancelled" });
    render(<Gate initial={signedOut} />);
    fireEvent.click(screen.getByText("微信扫码登录"));
    await act(() => settle());
    fireEvent.click(screen.getByText("取消登录"));
    await act(() => settle());
    expect(shell.count("cancel_wechat_login")).toBe(1);
    expect(identities).toEqual([{ ...signedOut, loginState: "cancelled" }]);
    shell.answer("get_account_state", { ...signedOut, loginState: "pending" });
    started[0]?.resolve(null);
    await act(() => settle());
    expect(identities).toHaveLength(1);
    expect(screen.getByText("已取消登录，可以重新登录。")).toBeTruthy();
  });

  test("a start while one runs is ignored", async () => {
    shell.hold("start_apple_login");
    render(<Gate initial={signedOut} />);
    fireEvent.click(screen.getByText("通过 Apple 登录"));
    await act(() => settle());
    expect(screen.getByText("正在打开 Apple 登录…")).toBeTruthy();
    expect(screen.queryByText("微信扫码登录")).toBeNull();
    expect(shell.count("start_apple_login")).toBe(1);
  });

  test("a start's view without a loginState counts as a failed read", async () => {
    shell.answer("get_account_state", { authState: "signedOut" });
    render(<Gate initial={signedOut} />);
    fireEvent.click(screen.getByText("微信扫码登录"));
    await act(() => settle());
    expect(screen.getByRole("alert").textContent).toBe("账户状态读取失败，请重试。");
    expect(identities).toEqual([]);
  });

  test("a failed poll shows its message and keeps polling", async () => {
    shell.fail("poll_wechat_login", "NETWORK_TIMEOUT");
    render(<Gate initial={{ ...signedOut, loginState: "pending", loginProvider: "wechat" }} />);
    await advance(2000);
    expect(screen.getByRole("alert").textContent).toBe("请求超时，请稍后重试。");
    await advance(2000);
    expect(shell.count("poll_wechat_login")).toBe(2);
  });

  test("an answer after the gate is gone is dropped", async () => {
    const polled = shell.hold("poll_wechat_login");
    const { unmount } = render(<Gate initial={{ ...signedOut, loginState: "pending", loginProvider: "wechat" }} />);
    await advance(2000);
    act(() => unmount());
    polled[0]?.resolve({ authState: "signedIn", loginState: "success" });
    await act(() => settle());
    expect(identities).toEqual([]);
  });
});
