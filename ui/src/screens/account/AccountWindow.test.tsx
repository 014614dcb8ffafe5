import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { installTransport } from "../../bridge";
import type { AccountAvailability } from "../../messages";
import { cleanupNow, ScriptedShell, settle } from "../../testing/scripted-shell";
import { AccountWindow, type AccountWindowProps, POLL_INTERVAL_MS } from "./AccountWindow";
import type { AccountDetails } from "./rules";

const availableService: AccountAvailability = { kind: "available", title: "", detail: "" };
const degraded: AccountAvailability = { kind: "degraded", title: "账户服务暂不可用", detail: "稍后重新检查。" };

const catalog = {
  plans: [
    { code: "BASIC", name: "Basic", entitlements: { managedAudioMsMonthly: 3600000, managedTextAccess: false } },
    { code: "PRO", name: "Pro", entitlements: { managedAudioMsMonthly: null, managedTextAccess: true } },
  ],
  prices: [{ code: "PRO_MONTHLY", plan: "PRO", billingCycle: "MONTHLY", amountFen: 1990, currency: "CNY" }],
};

const order = {
  plan: "PRO",
  billingCycle: "MONTHLY",
  amountFen: 1990,
  currency: "CNY",
  expiresAt: "2030-01-01T00:00:00Z",
  errorCode: null,
  paidUpgradeEnabled: true,
  upgradeQuote: null,
};

function signedIn(payment: object = { state: "ready" }): AccountDetails {
  return {
    authState: "signedIn",
    loginState: "idle",
    loginProvider: "wechat",
    accountId: "acc-1",
    displayName: "Test User",
    avatarDataUrl: null,
    errorCode: null,
    membershipState: "loaded",
    membership: { plan: "BASIC", periodStart: "2030-01-01T00:00:00Z", periodEnd: "2030-02-01T00:00:00Z" },
    usageState: "loaded",
    usage: { usage: { managedAudioMs: { used: 120000, limit: 3600000, remaining: 3480000 } } },
    payment,
  };
}

const pendingQr = () => signedIn({ ...order, state: "pending", qrDataUrl: "data:image/png;base64,AA==" });

let shell: ScriptedShell;
let current: AccountDetails;

beforeEach(() => {
  vi.useFakeTimers();
  shell = new ScriptedShell();
  current = signedIn();
  shell
    .handle("get_account_state", () => ({ ok: current }))
    .answer("get_membership_catalog", catalog)
    .answer("get_account_avatar", null);
});
afterEach(() => {
  cleanupNow();
  installTransport(null);
  vi.useRealTimers();
});

const props = (patch: Partial<AccountWindowProps> = {}): AccountWindowProps => ({
  appleLogin: true,
  billing: true,
  signedIn: true,
  availability: availableService,
  onRecheck: () => {},
  recoveryIssue: "",
  recoveryRevision: 0,
  uiLanguage: "zh-CN",
  ...patch,
});

const paymentActions = () =>
  shell.calls.filter((call) => call.cmd === "account_payment").map((call) => call.args.action);

async function show(patch: Partial<AccountWindowProps> = {}) {
  const view = render(<AccountWindow {...props(patch)} />);
  await act(() => settle());
  await act(() => settle());
  return view;
}

async function click(name: string | RegExp, role: "button" | "tab" = "button") {
  await act(async () => {
    fireEvent.click(screen.getByRole(role, { name }));
    await settle();
  });
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    await settle();
  });
}

describe("the order cancellation", () => {
  test("waits for a running query, re-reads the order and sends no cancel when it was paid meanwhile", async () => {
    current = pendingQr();
    const queries = shell.hold("account_payment");
    await show();
    // the first load is held too; let it answer
    queries[0]?.resolve(current);
    await act(() => settle());
    await advance(POLL_INTERVAL_MS);
    expect(paymentActions()).toEqual(["load", "query"]);

    await click("取消订单");
    await click("确认取消");
    // the cancellation waits for the query before it reads the order again
    const readsBefore = shell.count("get_account_state");
    await advance(POLL_INTERVAL_MS);
    expect(shell.count("get_account_state")).toBe(readsBefore);

    current = signedIn({ ...order, state: "paid", qrDataUrl: null });
    queries[1]?.resolve(current);
    await act(() => settle());
    expect(shell.count("get_account_state")).toBe(readsBefore + 1);
    expect(paymentActions()).not.toContain("cancel");
    expect(screen.queryByRole("dialog", { name: "取消当前订单？" })).toBeNull();
  });

  test("a cancel the view does not confirm shows PAYMENT_CANCELLATION_UNCONFIRMED in the dialog", async () => {
    current = signedIn({ ...order, state: "pendingHidden", qrDataUrl: null });
    await show();
    await click("订阅", "tab");
    await click("取消订单");
    await click("确认取消");
    expect(paymentActions()).toEqual(["load", "cancel"]);
    const dialog = screen.getByRole("dialog", { name: "取消当前订单？" });
    expect(dialog.textContent).toContain("订单取消尚未确认，请查询支付结果或重试。");
  });

  test("a cancel that closes the order closes the dialog", async () => {
    current = signedIn({ ...order, state: "pendingHidden", qrDataUrl: null });
    shell.handle("account_payment", (args) => {
      if (args.action === "cancel") current = signedIn({ ...order, state: "closed", qrDataUrl: null });
      return { ok: current };
    });
    await show();
    await click("订阅", "tab");
    await click("取消订单");
    await click("确认取消");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("订单已关闭。")).toBeTruthy();
  });
});

describe("actions", () => {
  test("one at a time; the poll skips its call while one runs", async () => {
    current = pendingQr();
    const held = shell.hold("account_payment");
    await show();
    // the first "load" still runs: the poll must not query, a second action is refused
    await advance(POLL_INTERVAL_MS * 2);
    await click("关闭付款码");
    expect(paymentActions()).toEqual(["load"]);
    held[0]?.resolve(current);
    await act(() => settle());
    await advance(POLL_INTERVAL_MS);
    expect(paymentActions()).toEqual(["load", "query"]);
  });

  test("an answer that arrives after the screen was left is dropped, and leaving closes the QR and the sign-in", async () => {
    current = pendingQr();
    const held = shell.hold("account_payment");
    const view = await show();
    view.unmount();
    held[0]?.resolve(signedIn({ ...order, state: "paid" }));
    await act(() => settle());
    expect(shell.count("cancel_wechat_login")).toBe(1);
    expect(paymentActions()).toEqual(["load", "close"]);
  });

  test("with the service unavailable only sign-out and close are sent", async () => {
    current = pendingQr();
    await show({ availability: degraded });
    expect(screen.getByText("账户服务暂不可用")).toBeTruthy();
    expect(paymentActions()).toEqual([]);
    await click("关闭付款码");
    await click(/^(关闭|Close)$/);
    // the QR's own button is disabled; the dialog's close sends "close"
    expect(paymentActions()).toEqual(["close"]);
    await advance(POLL_INTERVAL_MS * 2);
    expect(paymentActions()).toEqual(["close"]);
    await click("退出当前设备");
    await click("确认退出");
    expect(shell.count("logout_account")).toBe(1);
  });

  test("a failure that is no string reads as ACCOUNT_INVALID_RESPONSE and the view is read again", async () => {
    await show({ billing: false });
    shell.fail("refresh_account", { unexpected: true });
    const reads = shell.count("get_account_state");
    await click("订阅", "tab");
    await click("刷新会员与用量");
    expect(screen.getByRole("alert").textContent).toBe("账户服务返回异常，请重试。");
    expect(shell.count("get_account_state")).toBe(reads + 1);
  });
});

describe("what the screen shows", () => {
  test("a PRO member's MAX choice asks for a quote and the dialog offers to confirm it", async () => {
    current = { ...signedIn(), membership: { plan: "PRO" } };
    shell.answer("get_membership_catalog", {
      plans: [...catalog.plans, { code: "MAX", name: "Max", entitlements: { managedAudioMsMonthly: null } }],
      prices: [
        ...catalog.prices,
        { code: "MAX_MONTHLY", plan: "MAX", billingCycle: "MONTHLY", amountFen: 9900, currency: "CNY" },
      ],
    });
    shell.handle("account_payment", (args) => {
      if (args.action === "quote")
        current = {
          ...current,
          payment: {
            state: "ready",
            paidUpgradeEnabled: true,
            upgradeQuote: {
              toPlan: "MAX",
              unusedSourceCreditFen: 1900,
              amountFen: 8000,
              currency: "CNY",
              quoteExpiresAt: "2099-01-01T00:00:00Z",
            },
          },
        };
      else current = { ...current, payment: { state: "ready", paidUpgradeEnabled: true } };
      return { ok: current };
    });
    await show();
    await click("订阅", "tab");
    await click("升级");
    const dialog = screen.getByRole("dialog", { name: "微信支付" });
    expect(dialog.textContent).toContain("升级为 Max，抵扣 CNY 19.00，需支付 CNY 80.00。");
    expect(paymentActions()).toEqual(["load", "quote"]);
  });

  test("a QR order shows its 224 by 224 code, amount and state", async () => {
    current = pendingQr();
    await show();
    const qr = screen.getByRole("img", { name: "微信付款二维码" });
    expect([qr.getAttribute("width"), qr.getAttribute("height")]).toEqual(["224", "224"]);
    const dialog = screen.getByRole("dialog", { name: "微信支付" });
    expect(dialog.textContent).toContain("Pro · 月付 CNY 19.90");
    expect(dialog.textContent).toContain("请使用微信扫码付款。");
  });

  test("an avatar that is not a PNG, JPEG or WebP data URL shows the icon", async () => {
    shell.answer("get_account_avatar", "data:image/svg+xml;base64,PHN2Zz4=");
    await show();
    expect(screen.queryByRole("img", { name: "账户头像" })).toBeNull();
    cleanupNow();
    shell.answer("get_account_avatar", "data:image/png;base64,iVBORw0KGgo=");
    await show();
    expect(screen.getByRole("img", { name: "账户头像" }).getAttribute("src")).toBe(
      "data:image/png;base64,iVBORw0KGgo=",
    );
  });

  test("an unanswered recovery issue shows until a refresh succeeds at the current revision", async () => {
    current = { ...signedIn(), authState: "authFailed" };
    await show({ recoveryIssue: "AUTH_REFRESH_FAILED", recoveryRevision: 2, uiLanguage: "en-US" });
    expect(screen.getByText("Sign-in restoration did not complete. Retry restoration or sign in again.")).toBeTruthy();
    await click("Retry sign-in restoration");
    expect(shell.count("refresh_account")).toBe(1);
    expect(screen.queryByText("Sign-in restoration did not complete. Retry restoration or sign in again.")).toBeNull();
  });
});
