// The sign-in gate's rules: what its props mean and what it shows. Pure.
import { type AccountAvailability, messageFor } from "../../messages";
import type { AccountView } from "../../model";
import { textsFor } from "../../texts/index";

export interface GateInputs {
  view: AccountView | null;
  checking: boolean;
  issue: string;
  availability: AccountAvailability;
  appleLogin: boolean;
  english: boolean;
}

export interface GateLocal {
  provider: "wechat" | "apple";
  opening: boolean;
  cancelling: boolean;
  failure: string;
}

export function available(inputs: Pick<GateInputs, "availability">): boolean {
  return inputs.availability.kind === "available";
}

export function signInRunning(view: AccountView | null): boolean {
  return view?.loginState === "creating" || view?.loginState === "pending";
}

export function restoring(inputs: Pick<GateInputs, "checking" | "view">): boolean {
  const auth = inputs.view?.authState;
  return inputs.checking || auth === "restoring" || auth === "refreshing";
}

export function expiredSignIn(view: AccountView | null): boolean {
  return view?.authState === "authFailed" && view.errorCode === "AUTH_EXPIRED";
}

export function restoreNeeded(inputs: Pick<GateInputs, "view" | "issue">): boolean {
  const { view, issue } = inputs;
  if (!view) return true;
  const expired = expiredSignIn(view);
  if (issue !== "" && !(expired && issue === "AUTH_EXPIRED")) return true;
  return view.authState !== "signedIn" && view.authState !== "signedOut" && !expired;
}

// Polling runs while the service is available and a sign-in or a restore is under way.
export function pollingActive(inputs: Pick<GateInputs, "availability" | "view">): boolean {
  const auth = inputs.view?.authState;
  return available(inputs) && (signInRunning(inputs.view) || auth === "restoring" || auth === "refreshing");
}

// A poll asks the WeChat flow only for a running WeChat sign-in; otherwise it reads the account state.
export function pollCommand(view: AccountView | null): "poll_wechat_login" | "get_account_state" {
  return signInRunning(view) && view?.loginProvider !== "apple" ? "poll_wechat_login" : "get_account_state";
}

export type GateActions =
  | { kind: "restoring" }
  | { kind: "signingIn"; status: string }
  | { kind: "restore" }
  | { kind: "signIn"; apple: boolean }
  | { kind: "unavailable"; title: string };

export interface GateDisplay {
  heading: string;
  lead: string;
  actions: GateActions;
  extraCancel: boolean;
  continueInBrowser: boolean;
  alert: string;
  cancelledStatus: boolean;
}

export function gateDisplay(inputs: GateInputs, local: GateLocal): GateDisplay {
  const texts = textsFor(inputs.english).gate;
  const { view } = inputs;
  const needRestore = restoreNeeded(inputs);
  const isAvailable = available(inputs);
  const running = signInRunning(view);
  const isRestoring = restoring(inputs);

  let actions: GateActions;
  if (isRestoring) actions = { kind: "restoring" };
  else if (isAvailable && (running || local.opening || local.cancelling)) {
    const status = local.opening
      ? local.provider === "apple"
        ? texts.openingApple
        : texts.openingWechat
      : view?.loginProvider === "apple"
        ? texts.pendingApple
        : texts.pendingWechat;
    actions = { kind: "signingIn", status };
  } else if (isAvailable && needRestore) actions = { kind: "restore" };
  else if (isAvailable) actions = { kind: "signIn", apple: inputs.appleLogin };
  else actions = { kind: "unavailable", title: inputs.availability.title };

  const presentationFailed =
    local.failure.includes("登录窗口未能打开") ||
    local.failure.includes("The sign-in window could not open") ||
    view?.errorCode === "WECHAT_LOGIN_PRESENTATION_FAILED";

  let alert = local.failure;
  if (!alert && expiredSignIn(view)) alert = messageFor("ACCOUNT_SESSION_EXPIRED", inputs.english);
  if (!alert && view?.errorCode) alert = messageFor(view.errorCode, inputs.english);
  if (!alert && inputs.issue) alert = messageFor(inputs.issue, inputs.english);

  return {
    heading: needRestore ? texts.headingRestore : texts.heading,
    lead: needRestore ? texts.leadRestore : inputs.appleLogin ? texts.leadApple : texts.leadWechat,
    actions,
    extraCancel: running && (isRestoring || !isAvailable),
    continueInBrowser: presentationFailed,
    alert,
    cancelledStatus: alert === "" && view?.loginState === "cancelled",
  };
}
