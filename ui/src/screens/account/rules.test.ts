import { describe, expect, test } from "vitest";
import {
  type AccountDetails,
  acceptedAvatar,
  type Catalog,
  formatMinutes,
  formatMoney,
  formatRequests,
  planCards,
  pollCall,
  quoteOffered,
  readCatalog,
  sameOrder,
} from "./rules";

const catalog: Catalog = {
  plans: [
    { code: "BASIC", name: "Basic", entitlements: { managedAudioMsMonthly: 3600000, managedTextAccess: false } },
    { code: "PRO", name: "Pro", entitlements: { managedAudioMsMonthly: null, managedTextAccess: true } },
    { code: "MAX", name: "Max", entitlements: { managedAudioMsMonthly: null, managedTextAccess: true } },
  ],
  prices: [
    { code: "PRO_MONTHLY", plan: "PRO", billingCycle: "MONTHLY", amountFen: 1990, currency: "CNY" },
    { code: "PRO_YEARLY", plan: "PRO", billingCycle: "YEARLY", amountFen: 19900, currency: "CNY" },
    { code: "MAX_MONTHLY", plan: "MAX", billingCycle: "MONTHLY", amountFen: 9900, currency: "CNY" },
  ],
};

function member(plan: string | null, paidUpgradeEnabled = true, payment: object = {}): AccountDetails {
  return {
    authState: "signedIn",
    loginState: "idle",
    accountId: "a",
    loginProvider: "wechat",
    membershipState: "loaded",
    membership: plan ? { plan } : null,
    payment: { state: "ready", paidUpgradeEnabled, ...payment },
  };
}

const inputs = { cycle: "MONTHLY" as const, available: true, busy: false, billing: true, signedIn: true };
const cards = (view: AccountDetails, patch: object = {}) =>
  Object.fromEntries(planCards(catalog, { ...inputs, view, ...patch }, false).map((card) => [card.code, card]));

describe("formats", () => {
  test.each([
    [1990, "CNY", "CNY 19.90"],
    [5, "CNY", "CNY 0.05"],
    [0, "USD", "USD 0.00"],
    [29000, "CNY", "CNY 290.00"],
    [-1900, "CNY", "CNY -19.00"],
    [900719925474099, "CNY", "CNY 9007199254740.99"],
  ])("%i fen in %s is %s", (fen, currency, text) => {
    expect(formatMoney(fen, currency)).toBe(text);
  });

  test.each([
    [120000, false, "2 分钟"],
    [90000, true, "1.5 minutes"],
    [100000, true, "1.7 minutes"],
    [3600000 * 100, true, "6,000 minutes"],
  ])("%i ms of audio (english %s) reads %s", (ms, english, text) => {
    expect(formatMinutes(ms, english)).toBe(text);
  });

  test("requests are counted in the language", () => {
    expect(formatRequests(3, false)).toBe("3 次");
    expect(formatRequests(1200, true)).toBe("1,200 requests");
  });
});

describe("plan cards", () => {
  test("a PRO member asks MAX for a quote, renews PRO and cannot buy BASIC", () => {
    const shown = cards(member("PRO"));
    expect(shown.MAX).toMatchObject({ label: "升级", action: "quote", disabled: false, unavailableChange: false });
    expect(shown.PRO).toMatchObject({ label: "续费", action: "create", priceCode: "PRO_MONTHLY", disabled: false });
    expect(shown.BASIC).toMatchObject({ price: "免费", primary: false, disabled: true });
    expect(shown.PRO?.price).toBe("CNY 19.90");
    expect(shown.BASIC?.audio).toBe("60 分钟语音 / 月");
    expect(shown.PRO?.audio).toBe("语音用量不限");
  });

  test("without paid upgrades the MAX card still reads Upgrade but is disabled with the note", () => {
    expect(cards(member("PRO", false)).MAX).toMatchObject({ label: "升级", disabled: true, unavailableChange: true });
  });

  test("a MAX member cannot change to PRO; a BASIC member can subscribe to both", () => {
    expect(cards(member("MAX")).PRO).toMatchObject({ disabled: true, unavailableChange: true });
    const basic = cards(member("BASIC"));
    expect(basic.PRO).toMatchObject({ label: "立即订阅", action: "create", disabled: false });
    expect(basic.MAX).toMatchObject({ label: "立即订阅", action: "create", priceCode: "MAX_MONTHLY" });
  });

  test("the yearly cycle shows yearly prices and a plan without one is unavailable", () => {
    const yearly = cards(member("BASIC"), { cycle: "YEARLY" });
    expect(yearly.PRO).toMatchObject({ price: "CNY 199.00", priceCode: "PRO_YEARLY", disabled: false });
    expect(yearly.MAX).toMatchObject({ price: "价格暂不可用", priceCode: null, disabled: true });
  });

  test.each([
    ["service unavailable", {}, { available: false }],
    ["busy", {}, { busy: true }],
    ["billing off", {}, { billing: false }],
    ["an order in progress", { payment: { state: "pendingHidden", plan: "PRO" } }, {}],
    ["membership not loaded", { membershipState: "loading" }, {}],
  ])("disabled when %s", (_why, viewPatch, inputPatch) => {
    const view = { ...member("BASIC"), ...viewPatch };
    expect(cards(view, inputPatch).PRO?.disabled).toBe(true);
  });
});

describe("orders", () => {
  const pending = member("BASIC", true, {
    state: "pending",
    plan: "PRO",
    billingCycle: "MONTHLY",
    amountFen: 1990,
    currency: "CNY",
    expiresAt: "2030-01-01T00:00:00Z",
    qrDataUrl: "data:image/png;base64,AA==",
  });

  test.each([
    ["the same order", {}, true],
    ["the QR hidden meanwhile", { payment: { ...pending.payment, state: "pendingHidden", qrDataUrl: null } }, true],
    [
      "another expiry (a replaced order)",
      { payment: { ...pending.payment, expiresAt: "2030-01-02T00:00:00Z" } },
      false,
    ],
    ["another account", { accountId: "b" }, false],
  ])("%s", (_why, patch, same) => {
    expect(sameOrder(pending, { ...pending, ...patch })).toBe(same);
  });

  test("an order that was paid or expired meanwhile is no longer the one to cancel", () => {
    for (const state of ["paid", "expired", "closed", "reconciling"]) {
      expect(sameOrder(pending, { ...pending, payment: { ...pending.payment, state } })).toBe(false);
      expect(sameOrder({ ...pending, payment: { ...pending.payment, state } }, pending)).toBe(false);
    }
  });

  test("a shown unpaid QR order is polled with the payment query, a pending sign-in first", () => {
    const base = { available: true, billing: true, cancelDialogOpen: false };
    expect(pollCall({ ...base, view: pending })).toEqual({ command: "account_payment", query: true });
    expect(pollCall({ ...base, view: pending, cancelDialogOpen: true })).toBeNull();
    expect(pollCall({ ...base, view: pending, billing: false })).toBeNull();
    expect(pollCall({ ...base, view: pending, available: false })).toBeNull();
    expect(pollCall({ ...base, view: { ...pending, loginState: "pending" } })).toEqual({
      command: "poll_wechat_login",
    });
    expect(pollCall({ ...base, view: { ...pending, loginState: "pending", loginProvider: "apple" } })).toEqual({
      command: "get_account_state",
    });
    expect(pollCall({ ...base, view: { ...member("PRO"), authState: "restoring" } })).toEqual({
      command: "get_account_state",
    });
    expect(pollCall({ ...base, view: member("PRO") })).toBeNull();
  });
});

test.each([
  ["data:image/png;base64,iVBORw0KGgo=", true],
  ["data:image/jpeg;base64,/9j/", true],
  ["data:image/webp;base64,UklGRg==", true],
  ["data:image/gif;base64,R0lGOD", false],
  ["data:image/svg+xml;base64,PHN2Zz4=", false],
  ["https://example.com/a.png", false],
  ["data:image/png,plain", false],
  [null, false],
  [42, false],
])("avatar %s kept: %s", (answer, kept) => {
  expect(acceptedAvatar(answer)).toBe(kept ? answer : null);
});

test("a catalogue without both lists is a failure", () => {
  expect(readCatalog({ plans: [] })).toBeNull();
  expect(readCatalog({ plans: {}, prices: [] })).toBeNull();
  expect(readCatalog({ plans: [], prices: [] })).toEqual({ plans: [], prices: [] });
});

test("a quote is offered only while no order runs and the membership is not yet its plan", () => {
  const quote = { toPlan: "MAX", amountFen: 8000, currency: "CNY", quoteExpiresAt: "2099-01-01T00:00:00Z" };
  expect(quoteOffered(member("PRO", true, { upgradeQuote: quote }))).toBe(true);
  expect(quoteOffered(member("PRO", true, { upgradeQuote: quote, state: "pending", plan: "MAX" }))).toBe(false);
  // paid: the spent quote is still in the view
  expect(quoteOffered(member("MAX", true, { upgradeQuote: quote, state: "paid", plan: "MAX" }))).toBe(false);
  expect(quoteOffered(member("PRO"))).toBe(false);
});
