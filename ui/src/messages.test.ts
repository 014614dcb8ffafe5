import { describe, expect, test } from "vitest";
import {
  accountAvailability,
  accountMessage,
  availabilitySuffix,
  bootstrapFailure,
  catalogueCode,
  cloudAvailability,
  commitWarningSettled,
  messageFor,
} from "./messages";
import { INITIAL_SNAPSHOT, type Snapshot } from "./model";
import { GENERAL_CODES } from "./texts/codes";
import { en } from "./texts/en";
import { zh } from "./texts/zh";

describe("the general catalogue", () => {
  test("has 86 distinct codes, each worded in both languages", () => {
    expect(GENERAL_CODES).toHaveLength(86);
    expect(new Set(GENERAL_CODES).size).toBe(86);
    for (const code of GENERAL_CODES) {
      expect(zh.general[code], code).toMatch(/\S/);
      expect(en.general[code], code).toMatch(/\S/);
    }
  });

  test("Chinese rows end their sentences with 。 and never show a code alone", () => {
    for (const code of GENERAL_CODES) {
      expect(zh.general[code], code).toMatch(/。$/);
      expect(zh.general[code]).not.toBe(code);
    }
  });
});

describe("messageFor", () => {
  const cases: { error: unknown; code: string | null; why: string }[] = [
    { error: "SESSION_BUSY", code: "SESSION_BUSY", why: "a bare code" },
    { error: "ASR_STREAM_TIMEOUT: read timed out after 12 s", code: "ASR_STREAM_TIMEOUT", why: "code with detail" },
    {
      error: "ACCOUNT_KEYCHAIN_UNAVAILABLE",
      code: "ACCOUNT_KEYCHAIN_UNAVAILABLE",
      why: "longer key wins over KEYCHAIN_UNAVAILABLE",
    },
    { error: "APPLE_LOGIN_CANCELLED", code: "APPLE_LOGIN_CANCELLED", why: "not LOGIN_CANCELLED" },
    { error: "LONG_TEXT_PROCESSING_FAILED", code: "LONG_TEXT_PROCESSING_FAILED", why: "not TEXT_PROCESSING_FAILED" },
    { error: "LOCAL_HISTORY_SAVE_FAILED", code: "HISTORY_SAVE_FAILED", why: "a code embedded in a longer code" },
    { error: new Error("SESSION_BUSY"), code: "SESSION_BUSY", why: "an exception reads as Name: message" },
    { error: new Error("ONBOARDING_INPUT_UNAVAILABLE"), code: null, why: "a page-made code with no row" },
    { error: "KEYCHAIN_UNAVAILABLE", code: "KEYCHAIN_UNAVAILABLE", why: "the shorter key on its own" },
    // Both keys occur, neither contains the other: the first in table order wins, not the longest.
    { error: "TEXT_MODEL_DISABLED after INSERTION_TARGET_CHANGED", code: "TEXT_MODEL_DISABLED", why: "table order" },
    { error: "INSERTION_TARGET_CHANGED then SESSION_BUSY", code: "SESSION_BUSY", why: "table order, not text order" },
    { error: { code: "SESSION_BUSY" }, code: null, why: "an object reads as [object Object]" },
    { error: null, code: null, why: "nothing at all" },
    { error: "session_busy", code: null, why: "codes are upper case" },
  ];
  test.each(cases)("$why", ({ error, code }) => {
    expect(catalogueCode(error)).toBe(code);
    expect(messageFor(error, false)).toBe(code ? zh.general[code as keyof typeof zh.general] : zh.generic);
    expect(messageFor(error, true)).toBe(code ? en.general[code as keyof typeof en.general] : en.generic);
  });

  test("the quoted rows read as written", () => {
    expect(messageFor("ACCOUNT_KEYCHAIN_UNAVAILABLE", false)).toBe("无法安全保存登录凭据，请检查系统密钥环。");
    expect(messageFor("SESSION_BUSY", true)).toBe("Another task is running. Finish or cancel it and retry.");
    expect(messageFor("WECHAT_LOGIN_PRESENTATION_FAILED", false)).toBe("登录窗口未能打开，可在浏览器继续同一次授权。");
    expect(messageFor("nothing known", false)).toBe("操作未完成，请查看诊断信息后重试。");
  });
});

describe("accountMessage", () => {
  test.each([
    { code: "APPLE_LOGIN_CANCELLED", english: true, text: "Apple sign-in cancelled." },
    { code: "APPLE_LOGIN_CANCELLED", english: false, text: "已取消 Apple 登录。" },
    { code: "ACCOUNT_BUSY", english: true, text: "The service is temporarily unavailable. Try again shortly." },
    { code: "ACCOUNT_BUSY", english: false, text: "正在处理登录，请稍候或取消当前登录。" },
    { code: "NOT_A_CODE", english: false, text: "服务暂不可用，请稍后重试。" },
    // An exact lookup: a code with detail is not found, unlike messageFor's search.
    {
      code: "LOGIN_CANCELLED: by user",
      english: true,
      text: "The service is temporarily unavailable. Try again shortly.",
    },
    { code: "", english: true, text: "" },
    { code: null, english: false, text: "" },
  ])("$code in English $english", ({ code, english, text }) => {
    expect(accountMessage(code, english)).toBe(text);
  });

  test("defaults to Chinese", () => {
    expect(accountMessage("LOGIN_CANCELLED")).toBe("已取消登录。");
  });
});

describe("commitWarningSettled", () => {
  const delivered: Snapshot = {
    ...INITIAL_SNAPSHOT,
    stage: "completed",
    deliveryEvidence: "unconfirmed",
    finalText: "你好",
    resultNeedsAttention: false,
  };
  test.each([
    { why: "delivered, awaiting confirmation", code: "TEXT_COMMIT_UNCONFIRMED", snapshot: delivered, settled: true },
    {
      why: "confirmed",
      code: "TEXT_COMMIT_UNCONFIRMED",
      snapshot: { ...delivered, deliveryEvidence: "confirmed" as const },
      settled: true,
    },
    { why: "another code", code: "SESSION_BUSY", snapshot: delivered, settled: false },
    { why: "with detail", code: "TEXT_COMMIT_UNCONFIRMED: x", snapshot: delivered, settled: false },
    {
      why: "not completed",
      code: "TEXT_COMMIT_UNCONFIRMED",
      snapshot: { ...delivered, stage: "error" as const },
      settled: false,
    },
    {
      why: "failed delivery",
      code: "TEXT_COMMIT_UNCONFIRMED",
      snapshot: { ...delivered, deliveryEvidence: "failed" as const },
      settled: false,
    },
    {
      why: "blank text",
      code: "TEXT_COMMIT_UNCONFIRMED",
      snapshot: { ...delivered, finalText: " \n" },
      settled: false,
    },
    {
      why: "needs attention",
      code: "TEXT_COMMIT_UNCONFIRMED",
      snapshot: { ...delivered, resultNeedsAttention: true },
      settled: false,
    },
  ])("$why", ({ code, snapshot, settled }) => {
    expect(commitWarningSettled(code, snapshot)).toBe(settled);
  });
});

describe("bootstrapFailure", () => {
  test.each([
    { error: { code: "NETWORK_TIMEOUT", httpStatus: 504 }, result: { code: "NETWORK_TIMEOUT", httpStatus: 504 } },
    { error: { code: "NETWORK_TIMEOUT", httpStatus: "504" }, result: { code: "NETWORK_TIMEOUT", httpStatus: null } },
    { error: { code: "X" }, result: { code: "X", httpStatus: null } },
    { error: "AUTH_REFRESH_FAILED", result: { code: "AUTH_REFRESH_FAILED", httpStatus: null } },
    { error: { code: 7 }, result: { code: "BOOTSTRAP_INITIALIZATION_FAILED", httpStatus: null } },
    { error: new Error("boom"), result: { code: "BOOTSTRAP_INITIALIZATION_FAILED", httpStatus: null } },
    { error: undefined, result: { code: "BOOTSTRAP_INITIALIZATION_FAILED", httpStatus: null } },
  ])("$error", ({ error, result }) => {
    expect(bootstrapFailure(error)).toEqual(result);
  });
});

const operational = { enabled: true, serviceStatus: "OPERATIONAL", features: { cloudDictation: true, account: true } };

describe("cloudAvailability", () => {
  test.each([
    { why: "checking wins", boot: operational, code: "", checking: true, kind: "checking", title: "正在检查云端状态" },
    {
      why: "client disabled",
      boot: { ...operational, enabled: false },
      code: "",
      checking: false,
      kind: "disabled",
      title: "桌面客户端暂未开放",
    },
    {
      why: "maintenance",
      boot: { ...operational, serviceStatus: "MAINTENANCE" },
      code: "",
      checking: false,
      kind: "maintenance",
      title: "云端正在维护",
    },
    {
      why: "degraded",
      boot: { ...operational, serviceStatus: "DEGRADED" },
      code: "",
      checking: false,
      kind: "degraded",
      title: "云端服务暂不可用",
    },
    {
      why: "odd status",
      boot: { ...operational, serviceStatus: "SOON" },
      code: "",
      checking: false,
      kind: "unknown",
      title: "暂时无法确认云端状态",
    },
    { why: "available", boot: operational, code: "", checking: false, kind: "available", title: "云端听写可用" },
    {
      why: "dictation off",
      boot: { ...operational, features: { cloudDictation: false } },
      code: "",
      checking: false,
      kind: "disabled",
      title: "云端听写未开放",
    },
    {
      why: "code: client disabled",
      boot: null,
      code: "MACOS_CLIENT_DISABLED",
      checking: false,
      kind: "disabled",
      title: "桌面客户端暂未开放",
    },
    {
      why: "code: maintenance",
      boot: null,
      code: "MACOS_SERVICE_MAINTENANCE",
      checking: false,
      kind: "maintenance",
      title: "云端正在维护",
    },
    {
      why: "code: degraded",
      boot: null,
      code: "MACOS_SERVICE_DEGRADED",
      checking: false,
      kind: "degraded",
      title: "云端服务暂不可用",
    },
    {
      why: "code: update",
      boot: null,
      code: "CLIENT_UPDATE_REQUIRED",
      checking: false,
      kind: "incompatible",
      title: "客户端不兼容",
    },
    {
      why: "code: protocol",
      boot: null,
      code: "PROTOCOL_VERSION_UNSUPPORTED",
      checking: false,
      kind: "incompatible",
      title: "客户端不兼容",
    },
    {
      why: "code: policy",
      boot: null,
      code: "POLICY_VERSION_UNSUPPORTED",
      checking: false,
      kind: "incompatible",
      title: "客户端不兼容",
    },
    {
      why: "code: network",
      boot: null,
      code: "NETWORK_TIMEOUT",
      checking: false,
      kind: "unknown",
      title: "暂时无法确认云端状态",
    },
  ])("$why", ({ boot, code, checking, kind, title }) => {
    expect(cloudAvailability(boot, code, checking)).toEqual({ kind, title });
  });
});

describe("accountAvailability", () => {
  test("checking comes first", () => {
    expect(accountAvailability(operational, "", true, true)).toEqual({
      kind: "checking",
      title: "Initializing account",
      detail: "Checking account availability and restoring your saved sign-in.",
    });
  });

  test("an operational bootstrap with accounts makes it available", () => {
    expect(accountAvailability(operational, "NETWORK_TIMEOUT", false).kind).toBe("available");
    expect(accountAvailability({ ...operational, features: {} }, "", false).kind).toBe("available");
  });

  test.each([
    { boot: { ...operational, enabled: false }, kind: "disabled" },
    { boot: { ...operational, serviceStatus: "MAINTENANCE" }, kind: "maintenance" },
    { boot: { ...operational, serviceStatus: "DEGRADED" }, kind: "degraded" },
    { boot: { ...operational, features: { account: false } }, kind: "disabled" },
  ])("a bootstrap stands for its code: $kind", ({ boot, kind }) => {
    expect(accountAvailability(boot, "", false).kind).toBe(kind);
  });

  test("an odd service status reads as an unknown state with its code", () => {
    expect(accountAvailability({ ...operational, serviceStatus: "SOON" }, "", false, true, 200).detail).toBe(
      "A valid account service status has not been received. Check again. (MACOS_SERVICE_STATUS_INVALID, HTTP 200)",
    );
  });

  test.each([
    {
      code: "NETWORK_TIMEOUT",
      status: 504,
      english: true,
      detail: "The account request timed out. Check again shortly. (NETWORK_TIMEOUT, HTTP 504)",
    },
    {
      code: "NETWORK_TIMEOUT",
      status: null,
      english: true,
      detail: "The account request timed out. Check again shortly. (NETWORK_TIMEOUT)",
    },
    {
      code: "NETWORK_REQUEST_FAILED",
      status: null,
      english: false,
      detail: "网络连接失败，请检查网络后重新检查。 (NETWORK_REQUEST_FAILED)",
    },
    {
      code: "BOOTSTRAP_INVALID_RESPONSE",
      status: 502,
      english: false,
      detail: "账户服务返回的数据无法读取，请重新检查。 (BOOTSTRAP_INVALID_RESPONSE, HTTP 502)",
    },
    { code: "", status: null, english: false, detail: "尚未取得有效的账户服务状态，请重新检查。" },
    {
      code: "SOMETHING_ELSE",
      status: 500,
      english: true,
      detail: "A valid account service status has not been received. Check again. (SOMETHING_ELSE, HTTP 500)",
    },
  ])("unknown rows carry the suffix: $code $status", ({ code, status, english, detail }) => {
    const view = accountAvailability(null, code, false, english, status);
    expect(view.kind).toBe("unknown");
    expect(view.detail).toBe(detail);
  });

  test.each(["MACOS_CLIENT_DISABLED", "ACCOUNT_DISABLED", "MACOS_SERVICE_MAINTENANCE", "CLIENT_UPDATE_REQUIRED"])(
    "%s has no suffix",
    (code) => {
      expect(accountAvailability(null, code, false, true, 503).detail).not.toContain(code);
    },
  );

  test("the suffix rule on its own", () => {
    expect(availabilitySuffix("", 500)).toBe("");
    expect(availabilitySuffix("X", null)).toBe(" (X)");
    expect(availabilitySuffix("X", 0)).toBe(" (X, HTTP 0)");
  });
});
