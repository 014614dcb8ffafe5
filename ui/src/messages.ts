// Turns the back end's error codes into words: the general catalogue, the account catalogue, the
// availability views of the service bootstrap. Pure functions; none of them fails.
import type { BootstrapFailure, DesktopBootstrap, Snapshot } from "./model";
import { GENERAL_CODES, type GeneralCode, SETTINGS_CODES } from "./texts/codes";
import { textsFor } from "./texts/index";
import { cloudTitles } from "./texts/zh";

// An error value as text: a string as it is, an exception as "Name: message".
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  return String(error);
}

// For each catalogue code, the longer codes of the catalogue that contain it.
const LONGER: ReadonlyMap<GeneralCode, readonly GeneralCode[]> = new Map(
  GENERAL_CODES.map((code) => [code, GENERAL_CODES.filter((other) => other !== code && other.includes(code))]),
);

// The catalogue row an error's text chooses: the first code in table order that occurs in the text,
// passing over a code when a longer code containing it occurs too.
export function catalogueCode(error: unknown): GeneralCode | null {
  const text = errorText(error);
  for (const code of GENERAL_CODES) {
    if (!text.includes(code)) continue;
    if (LONGER.get(code)?.some((longer) => text.includes(longer))) continue;
    return code;
  }
  return null;
}

export function messageFor(error: unknown, english: boolean): string {
  const texts = textsFor(english);
  const code = catalogueCode(error);
  return code ? texts.general[code] : texts.generic;
}

// The message of a failed settings step (save, capture, launch at login, models, providers): the first
// code of the table that occurs in the error's text, else the fallback carrying the first 200 UTF-16
// code units of that text.
export function settingsMessage(error: unknown, english: boolean): string {
  const texts = textsFor(english);
  const text = errorText(error);
  const code = SETTINGS_CODES.find((candidate) => text.includes(candidate));
  return code ? texts.settingsMessages[code] : texts.settingsFallback(text.slice(0, 200));
}

// Account and payment codes, looked up exactly; an empty code gives an empty text.
export function accountMessage(code: string | null | undefined, english = false): string {
  if (!code) return "";
  const texts = textsFor(english);
  return texts.account[code] ?? texts.accountGeneric;
}

// A TEXT_COMMIT_UNCONFIRMED whose text was delivered and only awaits confirmation is no error.
export function commitWarningSettled(code: unknown, snapshot: Snapshot): boolean {
  return (
    errorText(code) === "TEXT_COMMIT_UNCONFIRMED" &&
    snapshot.stage === "completed" &&
    (snapshot.deliveryEvidence === "unconfirmed" || snapshot.deliveryEvidence === "confirmed") &&
    (snapshot.finalText ?? "").trim() !== "" &&
    snapshot.resultNeedsAttention !== true
  );
}

export const BOOTSTRAP_INITIALIZATION_FAILED = "BOOTSTRAP_INITIALIZATION_FAILED";

export function bootstrapFailure(error: unknown): BootstrapFailure {
  if (typeof error === "object" && error !== null && "code" in error && typeof error.code === "string") {
    const status = "httpStatus" in error ? error.httpStatus : null;
    return { code: error.code, httpStatus: typeof status === "number" ? status : null };
  }
  if (typeof error === "string") return { code: error, httpStatus: null };
  return { code: BOOTSTRAP_INITIALIZATION_FAILED, httpStatus: null };
}

export type AvailabilityKind =
  "checking" | "disabled" | "maintenance" | "degraded" | "unknown" | "available" | "incompatible";

export interface CloudAvailability {
  kind: AvailabilityKind;
  title: string;
}

const INCOMPATIBLE_CODES = ["CLIENT_UPDATE_REQUIRED", "PROTOCOL_VERSION_UNSUPPORTED", "POLICY_VERSION_UNSUPPORTED"];

// Why dictation through the service is or is not available; the title is always Chinese.
export function cloudAvailability(
  bootstrap: DesktopBootstrap | null,
  errorCode: string,
  checking: boolean,
): CloudAvailability {
  if (checking) return { kind: "checking", title: cloudTitles.checking };
  if (bootstrap) {
    if (bootstrap.enabled === false) return { kind: "disabled", title: cloudTitles.clientDisabled };
    if (bootstrap.serviceStatus === "MAINTENANCE") return { kind: "maintenance", title: cloudTitles.maintenance };
    if (bootstrap.serviceStatus === "DEGRADED") return { kind: "degraded", title: cloudTitles.degraded };
    if (bootstrap.serviceStatus !== "OPERATIONAL") return { kind: "unknown", title: cloudTitles.unknown };
    if (bootstrap.features?.cloudDictation === true) return { kind: "available", title: cloudTitles.available };
    return { kind: "disabled", title: cloudTitles.dictationDisabled };
  }
  if (errorCode === "MACOS_CLIENT_DISABLED") return { kind: "disabled", title: cloudTitles.clientDisabled };
  if (errorCode === "MACOS_SERVICE_MAINTENANCE") return { kind: "maintenance", title: cloudTitles.maintenance };
  if (errorCode === "MACOS_SERVICE_DEGRADED") return { kind: "degraded", title: cloudTitles.degraded };
  if (INCOMPATIBLE_CODES.includes(errorCode)) return { kind: "incompatible", title: cloudTitles.incompatible };
  return { kind: "unknown", title: cloudTitles.unknown };
}

export interface AccountAvailability {
  kind: AvailabilityKind;
  title: string;
  detail: string;
}

// The code a bootstrap stands for, or null when it makes the account service available.
function bootstrapAccountCode(bootstrap: DesktopBootstrap): string | null {
  if (bootstrap.enabled === false) return "MACOS_CLIENT_DISABLED";
  if (bootstrap.serviceStatus === "MAINTENANCE") return "MACOS_SERVICE_MAINTENANCE";
  if (bootstrap.serviceStatus === "DEGRADED") return "MACOS_SERVICE_DEGRADED";
  if (bootstrap.serviceStatus !== "OPERATIONAL") return "MACOS_SERVICE_STATUS_INVALID";
  if (bootstrap.features?.account === false) return "ACCOUNT_DISABLED";
  return null;
}

// " (CODE, HTTP n)", " (CODE)" without a status, nothing without a code.
export function availabilitySuffix(code: string, httpStatus: number | null): string {
  if (!code) return "";
  return httpStatus === null ? ` (${code})` : ` (${code}, HTTP ${httpStatus})`;
}

export function accountAvailability(
  bootstrap: DesktopBootstrap | null,
  errorCode: string,
  checking: boolean,
  english = false,
  httpStatus: number | null = null,
): AccountAvailability {
  const views = textsFor(english).accountAvailability;
  const view = (kind: AvailabilityKind, text: { title: string; detail: string }, suffix = "") => ({
    kind,
    title: text.title,
    detail: text.detail + suffix,
  });
  if (checking) return view("checking", views.checking);
  let code = errorCode;
  if (bootstrap) {
    const derived = bootstrapAccountCode(bootstrap);
    if (derived === null) return view("available", views.available);
    code = derived;
  }
  const suffix = availabilitySuffix(code, httpStatus);
  switch (code) {
    case "MACOS_CLIENT_DISABLED":
    case "ACCOUNT_DISABLED":
      return view("disabled", views.disabled);
    case "MACOS_SERVICE_MAINTENANCE":
      return view("maintenance", views.maintenance);
    case "MACOS_SERVICE_DEGRADED":
      return view("degraded", views.degraded);
    case "CLIENT_UPDATE_REQUIRED":
    case "PROTOCOL_VERSION_UNSUPPORTED":
    case "POLICY_VERSION_UNSUPPORTED":
      return view("incompatible", views.incompatible);
    case "NETWORK_TIMEOUT":
      return view("unknown", views.timeout, suffix);
    case "NETWORK_REQUEST_FAILED":
      return view("unknown", views.network, suffix);
    case "BOOTSTRAP_INVALID_RESPONSE":
      return view("unknown", views.invalidResponse, suffix);
    default:
      return view("unknown", views.unknown, suffix);
  }
}
