// The Account screen's rules: the order predicates, the formats of money, minutes and dates, the plan
// cards and what a poll asks. Pure.
import type { AccountView } from "../../model";
import { localeOf, textsFor } from "../../texts/index";

export type BillingCycle = "MONTHLY" | "YEARLY";

export interface UpgradeQuote {
  toPlan?: string | null;
  unusedSourceCreditFen?: number | null;
  amountFen?: number | null;
  currency?: string | null;
  quoteExpiresAt?: string | null;
}

export interface PaymentView {
  state?: string;
  plan?: string | null;
  billingCycle?: string | null;
  amountFen?: number | null;
  currency?: string | null;
  expiresAt?: string | null;
  qrDataUrl?: string | null;
  errorCode?: string | null;
  paidUpgradeEnabled?: boolean;
  upgradeQuote?: UpgradeQuote | null;
}

export interface Meter {
  used?: number | null;
  limit?: number | null;
  remaining?: number | null;
}

export interface AccountDetails extends AccountView {
  accountId?: string | null;
  avatarDataUrl?: string | null;
  loginExpiresAt?: string | null;
  membershipState?: string;
  membership?: {
    plan?: string;
    periodStart?: string | null;
    periodEnd?: string | null;
    paidThrough?: string | null;
  } | null;
  usageState?: string;
  usage?: {
    periodStart?: string | null;
    periodEnd?: string | null;
    usage?: { managedAudioMs?: Meter | null; managedTextRequests?: Meter | null } | null;
  } | null;
  payment?: PaymentView | null;
}

export interface CatalogPlan {
  code: string;
  name?: string;
  entitlements?: { managedAudioMsMonthly?: number | null; managedTextAccess?: boolean } | null;
}

export interface CatalogPrice {
  code: string;
  plan: string;
  billingCycle: string;
  amountFen: number;
  currency: string;
}

export interface Catalog {
  plans: CatalogPlan[];
  prices: CatalogPrice[];
}

// A catalogue answer, or null when it lacks the two lists.
export function readCatalog(answer: unknown): Catalog | null {
  if (typeof answer !== "object" || answer === null) return null;
  const { plans, prices } = answer as Record<string, unknown>;
  if (!Array.isArray(plans) || !Array.isArray(prices)) return null;
  return { plans: plans as CatalogPlan[], prices: prices as CatalogPrice[] };
}

// An account view as the screen takes it: both states must be strings.
export function readView(answer: unknown): AccountDetails | null {
  if (typeof answer !== "object" || answer === null) return null;
  const view = answer as Record<string, unknown>;
  if (typeof view.authState !== "string" || typeof view.loginState !== "string") return null;
  return view as AccountDetails;
}

const IN_PROGRESS = ["pending", "pendingHidden", "unknown", "reconciling"];
const CANCELLABLE = ["pending", "pendingHidden", "unknown"];

export function orderInProgress(view: AccountDetails | null): boolean {
  const payment = view?.payment;
  return Boolean(payment?.plan) && IN_PROGRESS.includes(payment?.state ?? "");
}

export function cancellableOrder(view: AccountDetails | null): boolean {
  const payment = view?.payment;
  return view?.authState === "signedIn" && Boolean(payment?.plan) && CANCELLABLE.includes(payment?.state ?? "");
}

// Whether `later` still shows the cancellable order of `first`. An order that was paid or expired
// meanwhile is no longer the one to cancel, even with the same fields.
export function sameOrder(first: AccountDetails | null, later: AccountDetails | null): boolean {
  if (!first || !later || !cancellableOrder(first) || !cancellableOrder(later)) return false;
  const a = first.payment ?? {};
  const b = later.payment ?? {};
  return (
    first.accountId === later.accountId &&
    first.loginProvider === later.loginProvider &&
    a.plan === b.plan &&
    a.billingCycle === b.billingCycle &&
    a.amountFen === b.amountFen &&
    a.currency === b.currency &&
    a.expiresAt === b.expiresAt
  );
}

// "CNY 19.90": the currency code and the fen as yuan with two decimals, in integer arithmetic.
export function formatMoney(amountFen: number, currency: string): string {
  const sign = amountFen < 0 ? "-" : "";
  const fen = Math.abs(Math.trunc(amountFen));
  return `${currency} ${sign}${Math.floor(fen / 100)}.${String(fen % 100).padStart(2, "0")}`;
}

function number(amount: number, english: boolean): string {
  return new Intl.NumberFormat(localeOf(english ? "en-US" : "zh-CN"), { maximumFractionDigits: 1 }).format(amount);
}

export function formatMinutes(ms: number, english: boolean): string {
  return textsFor(english).accountScreen.minutes(number(ms / 60000, english));
}

export function formatRequests(count: number, english: boolean): string {
  return textsFor(english).accountScreen.requests(number(count, english));
}

// A date-time in the language's locale; a value that is no date is shown as it came.
export function formatDateTime(value: string | null | undefined, english: boolean): string {
  if (!value) return "";
  const at = new Date(value);
  if (Number.isNaN(at.getTime())) return value;
  return at.toLocaleString(localeOf(english ? "en-US" : "zh-CN"));
}

export function planName(code: string | null | undefined): string {
  if (code === "BASIC") return "Basic";
  if (code === "PRO") return "Pro";
  if (code === "MAX") return "Max";
  return code ?? "";
}

// The loading state of membership or usage in words; null when loaded.
export function detailsStateText(state: string | undefined, label: string, english: boolean): string {
  const texts = textsFor(english).accountScreen;
  if (state === "loading") return texts.stateLoading(label);
  if (state === "authError") return texts.stateAuthError(label);
  if (state === "networkError") return texts.stateNetworkError(label);
  return texts.stateOther(label);
}

export function paymentStateText(state: string | undefined, english: boolean): string {
  const states = textsFor(english).accountScreen.paymentStates;
  switch (state) {
    case "loading":
    case "pending":
    case "pendingHidden":
    case "paid":
    case "expired":
    case "closed":
    case "unknown":
    case "reconciling":
      return states[state];
    default:
      return states.other;
  }
}

export interface CardInputs {
  view: AccountDetails | null;
  cycle: BillingCycle;
  available: boolean;
  busy: boolean;
  billing: boolean;
  signedIn: boolean;
}

export interface PlanCard {
  code: string;
  name: string;
  price: string;
  audio: string;
  text: string;
  label: string;
  primary: boolean;
  disabled: boolean;
  unavailableChange: boolean;
  // What choosing the card sends: an upgrade quote, or an order for the price.
  action: "quote" | "create";
  priceCode: string | null;
}

export function planCards(catalog: Catalog, inputs: CardInputs, english: boolean): PlanCard[] {
  const texts = textsFor(english).accountScreen;
  const { view } = inputs;
  const member = view?.membership?.plan;
  const membershipLoaded = view?.membershipState === "loaded";
  return catalog.plans.map((plan) => {
    const price = catalog.prices.find((offer) => offer.plan === plan.code && offer.billingCycle === inputs.cycle);
    const upgrade = member === "PRO" && plan.code === "MAX";
    const unavailableChange =
      Boolean(member) &&
      member !== "BASIC" &&
      member !== plan.code &&
      (!upgrade || view?.payment?.paidUpgradeEnabled !== true);
    const audioMs = plan.entitlements?.managedAudioMsMonthly;
    const disabled =
      !inputs.available ||
      inputs.busy ||
      !inputs.billing ||
      !price ||
      plan.code === "BASIC" ||
      unavailableChange ||
      orderInProgress(view) ||
      (inputs.signedIn && !membershipLoaded);
    return {
      code: plan.code,
      name: plan.name ?? plan.code,
      price:
        plan.code === "BASIC"
          ? texts.free
          : price
            ? formatMoney(price.amountFen, price.currency)
            : texts.priceUnavailable,
      audio:
        audioMs === null || audioMs === undefined
          ? texts.unlimitedAudio
          : texts.minutesPerMonth(String(audioMs / 60000)),
      text: plan.entitlements?.managedTextAccess === true ? texts.textIncluded : texts.textNotIncluded,
      label: member === plan.code ? texts.renew : upgrade ? texts.upgrade : texts.subscribe,
      primary: plan.code !== "BASIC",
      disabled,
      unavailableChange,
      action: upgrade ? "quote" : "create",
      priceCode: price?.code ?? null,
    };
  });
}

// An upgrade quote to offer: none while an order runs, and none once the membership is already the
// quote's plan (the upgrade was paid; the back end keeps the spent quote in the view).
export function quoteOffered(view: AccountDetails | null): boolean {
  const quote = view?.payment?.upgradeQuote;
  if (!quote || orderInProgress(view)) return false;
  return !(view?.membershipState === "loaded" && view.membership?.plan === quote.toPlan);
}

// The unpaid order whose QR code is shown and is polled with "query".
export function qrOrderPolled(view: AccountDetails | null): boolean {
  const state = view?.payment?.state;
  return Boolean(view?.payment?.qrDataUrl) && (state === "pending" || state === "unknown");
}

export interface PollInputs {
  view: AccountDetails | null;
  available: boolean;
  billing: boolean;
  cancelDialogOpen: boolean;
}

export type PollCall =
  { command: "get_account_state" } | { command: "poll_wechat_login" } | { command: "account_payment"; query: true };

// What the next tick asks, or null when no poll runs.
export function pollCall(inputs: PollInputs): PollCall | null {
  const { view } = inputs;
  if (!inputs.available || !view) return null;
  const signingIn = view.loginState === "pending";
  const order = inputs.billing && !inputs.cancelDialogOpen && qrOrderPolled(view);
  const restoring = view.authState === "restoring" || view.authState === "refreshing";
  if (!signingIn && !order && !restoring) return null;
  if (signingIn)
    return view.loginProvider === "apple" ? { command: "get_account_state" } : { command: "poll_wechat_login" };
  if (order) return { command: "account_payment", query: true };
  return { command: "get_account_state" };
}

// An avatar is kept only as an inline PNG, JPEG or WebP image.
export function acceptedAvatar(answer: unknown): string | null {
  return typeof answer === "string" && /^data:image\/(png|jpeg|webp);base64,/.test(answer) ? answer : null;
}

// The code a failed action leaves: its string, else ACCOUNT_INVALID_RESPONSE.
export function failureCode(error: unknown): string {
  return typeof error === "string" ? error : "ACCOUNT_INVALID_RESPONSE";
}
