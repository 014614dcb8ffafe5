import { describe, expect, test } from "vitest";
import { settingsMessage } from "../../messages";
import type { DictationSettings, LocalModelStatus, Provider } from "../../model";
import { DEFAULT_SETTINGS } from "../../shared/settings";
import { randomUuid } from "../../shared/uuid";
import { en } from "../../texts/en";
import { zh } from "../../texts/zh";
import {
  formOf,
  initialForm,
  matchingItems,
  newForm,
  pickerItems,
  progressText,
  providerToSave,
  readStatus,
  STATUS_UNAVAILABLE,
  testEnabled,
  withProtocol,
} from "./rules";

const ready: LocalModelStatus = { state: "ready", downloadedBytes: 10, totalBytes: 10, error: null };
const missing: LocalModelStatus = { state: "notInstalled", downloadedBytes: 0, totalBytes: null, error: null };

const speechProvider: Provider = {
  id: "6f1c2f7e-0c1a-4d52-9a38-0e6f7d7a9b10",
  name: "My ASR",
  baseUrl: "wss://asr.example/ws",
  model: "asr-1",
  timeoutSeconds: 30,
  protocol: "dashscopeRealtime",
  hasApiKey: true,
  allowImageInput: false,
  visionCapability: "unknown",
};

function settingsWith(change: Partial<DictationSettings>): DictationSettings {
  return { ...DEFAULT_SETTINGS, ...change };
}

const catalogue = [
  { id: "qwen3-asr-flash-realtime", kind: "speech" },
  { id: "fun-asr-realtime", kind: "speech", displayName: "Fun ASR (service name)" },
  { id: "brand-new-asr", kind: "speech" },
  { id: "qwen3.7-flash", kind: "text" },
];

const summary = (items: ReturnType<typeof pickerItems>) =>
  items.map((item) => `${item.id}|${item.name}|${item.detail}|${item.unavailable ? "off" : "on"}`);

describe("picker lists", () => {
  test("speech: catalogue names by displayName, the table, else the id; the on-device model; the providers", () => {
    const settings = settingsWith({ asrModel: "fun-asr-realtime", speechProviders: [speechProvider] });
    expect(summary(pickerItems("speech", catalogue, ready, settings, zh.models))).toEqual([
      "qwen3-asr-flash-realtime|Qwen3-ASR-Flash|阔维托管云端 · 无需配置 API|on",
      "fun-asr-realtime|Fun ASR (service name)|阔维托管云端 · 无需配置 API|on",
      "brand-new-asr|brand-new-asr|阔维托管云端 · 无需配置 API|on",
      "localZipformer|Zipformer Transducer INT8|已安装|on",
      `custom:${speechProvider.id}|My ASR|asr-1|on`,
    ]);
  });

  test("text: the catalogue's text models, then the choice to use none", () => {
    const items = pickerItems("text", catalogue, ready, DEFAULT_SETTINGS, en.models);
    expect(summary(items)).toEqual([
      "qwen3.7-flash|Qwen3.7-Flash|Managed cloud · No API key required|on",
      "disabled|Disable AI text processing|Use recognition and local rules only|on",
    ]);
  });

  test.each([
    ["notInstalled", missing],
    ["error", STATUS_UNAVAILABLE],
    ["not read yet", null],
  ])("the on-device model is listed but not selectable while it is %s", (_name, status) => {
    const local = pickerItems("speech", catalogue, status, DEFAULT_SETTINGS, en.models).find(
      (item) => item.id === "localZipformer",
    );
    expect(local).toEqual({
      id: "localZipformer",
      name: "Zipformer Transducer INT8",
      detail: "Download the local speech package first",
      unavailable: true,
    });
  });

  test.each([
    // A provider that was removed: the raw saved value, first and not selectable.
    [
      "speech",
      { asrModel: "custom:0b7e0a4c-3c1e-4a2b-8f7e-2a9d5c1b0e11" },
      "custom:0b7e0a4c-3c1e-4a2b-8f7e-2a9d5c1b0e11",
    ],
    // A known model the catalogue no longer offers keeps its table name.
    ["speech", { asrModel: "qwen-audio-3.0-asr-flash-streaming" }, "Qwen-Audio 3.0 ASR Flash Streaming"],
    ["text", { textModel: "managed-default" }, "Default model (managed by server)"],
    ["text", { textModel: "qwen3.8-flash" }, "Qwen3.8-Flash"],
  ] as const)("a saved %s choice that is no longer listed shows first, unavailable: %j", (kind, change, name) => {
    const settings = settingsWith(change);
    const items = pickerItems(kind, catalogue, ready, settings, en.models);
    expect(items[0]).toEqual({
      id: kind === "speech" ? settings.asrModel : settings.textModel,
      name,
      detail: "Saved model · catalog unavailable",
      unavailable: true,
    });
    expect(items.filter((item) => item.detail === "Saved model · catalog unavailable")).toHaveLength(1);
  });

  test("without a catalogue the saved cloud model is kept, first and unavailable", () => {
    const items = pickerItems("speech", null, ready, DEFAULT_SETTINGS, zh.models);
    expect(summary(items)).toEqual([
      "qwen3-asr-flash-realtime|Qwen3-ASR-Flash|已保存的模型 · 目录暂不可用|off",
      "localZipformer|Zipformer Transducer INT8|已安装|on",
    ]);
  });

  test("a listed saved choice is not repeated", () => {
    const settings = settingsWith({ asrModel: `custom:${speechProvider.id}`, speechProviders: [speechProvider] });
    const items = pickerItems("speech", catalogue, ready, settings, zh.models);
    expect(items.filter((item) => item.id === settings.asrModel)).toHaveLength(1);
    expect(items[0]?.id).toBe("qwen3-asr-flash-realtime");
  });

  test.each([
    ["", 5],
    ["QWEN", 1],
    ["int8 已安装", 1],
    ["托管", 3],
    ["asr-1", 1],
    ["nothing like it", 0],
  ])("the search %j matches name and detail, ignoring case", (search, count) => {
    const settings = settingsWith({ speechProviders: [speechProvider] });
    const items = pickerItems("speech", catalogue, ready, settings, zh.models);
    expect(matchingItems(items, search)).toHaveLength(count);
  });
});

describe("on-device package", () => {
  test.each([
    [{ downloadedBytes: 512, totalBytes: 1024 }, "50%"],
    [{ downloadedBytes: 1, totalBytes: 3 }, "33%"],
    [{ downloadedBytes: 3999, totalBytes: 3999 }, "100%"],
    // Size unknown, or reported as 0: the MiB received.
    [{ downloadedBytes: 5 * 1024 * 1024 + 600 * 1024, totalBytes: null }, "6 MB"],
    [{ downloadedBytes: 300 * 1024, totalBytes: 0 }, "0 MB"],
  ])("progress of %j reads %s", (bytes, text) => {
    expect(progressText({ state: "downloading", error: null, ...bytes })).toBe(text);
  });

  test.each([[null], ["ready"], [{ state: "installing", downloadedBytes: 1 }], [{ downloadedBytes: 1 }]])(
    "an unreadable status %j counts as unavailable",
    (answer) => {
      expect(readStatus(answer)).toEqual(STATUS_UNAVAILABLE);
    },
  );

  test("a readable status keeps its fields; an empty error is none", () => {
    expect(readStatus({ state: "downloading", downloadedBytes: 7, totalBytes: null, error: "" })).toEqual({
      state: "downloading",
      downloadedBytes: 7,
      totalBytes: null,
      error: null,
    });
  });
});

describe("provider forms", () => {
  const id = "1d4e3b1a-9c7f-4e2d-8b6a-5f4e3d2c1b0a";

  test("new forms start with their kind's defaults and no key", () => {
    expect(newForm("speech", id, zh.models)).toEqual({
      id,
      name: "Custom Speech API",
      baseUrl: "wss://",
      model: "",
      timeoutSeconds: 30,
      protocol: "dashscopeRealtime",
      hasApiKey: false,
    });
    expect(newForm("text", id, en.models)).toEqual({
      id,
      name: "Custom API",
      baseUrl: "https://",
      model: "",
      timeoutSeconds: 12,
      protocol: "openAiChat",
      hasApiKey: false,
    });
  });

  test("a form starts from the first saved provider of its kind, else a new one", () => {
    const settings = settingsWith({ speechProviders: [speechProvider, { ...speechProvider, id, name: "Second" }] });
    expect(initialForm(settings, "speech", () => id, zh.models)).toEqual(formOf(speechProvider));
    expect(initialForm(settings, "text", () => id, zh.models).id).toBe(id);
  });

  test("the form values never carry a key, and a save keeps the fields the form does not edit", () => {
    const form = { ...formOf({ ...speechProvider, apiKey: "sk-secret" }), name: "Renamed" };
    expect(Object.keys(form).sort()).toEqual(
      ["baseUrl", "hasApiKey", "id", "model", "name", "protocol", "timeoutSeconds"].sort(),
    );
    expect(JSON.stringify(form)).not.toContain("sk-secret");
    expect(providerToSave(form, speechProvider)).toEqual({ ...speechProvider, name: "Renamed" });
  });

  test.each([
    ["dashscopeRealtime", "openAiTranscriptions", "https://"],
    ["openAiTranscriptions", "dashscopeRealtime", "wss://"],
    ["dashscopeRealtime", "openAiMultimodalChat", "https://"],
  ] as const)("changing the protocol from %s to %s resets the address to %s", (from, to, address) => {
    const form = { ...formOf(speechProvider), protocol: from, baseUrl: "wss://typed.example/by-user" };
    expect(withProtocol(form, to)).toEqual({ ...form, protocol: to, baseUrl: address });
  });

  const saved = formOf(speechProvider);
  test.each([
    ["the unchanged saved provider with a stored key", saved, "", speechProvider, true],
    ["a key typed", saved, "sk-new", speechProvider, false],
    ["no key stored", saved, "", { ...speechProvider, hasApiKey: false }, false],
    ["a provider not saved yet", saved, "", undefined, false],
    ["the name edited", { ...saved, name: "My ASR 2" }, "", speechProvider, false],
    ["the address edited", { ...saved, baseUrl: "wss://other.example" }, "", speechProvider, false],
    ["the model edited", { ...saved, model: "asr-2" }, "", speechProvider, false],
    ["the protocol changed", withProtocol(saved, "openAiTranscriptions"), "", speechProvider, false],
    ["edited back to the saved values", { ...saved, name: "My ASR" }, "", speechProvider, true],
  ] as const)("Test with %s: %s", (_case, form, key, stored, enabled) => {
    expect(testEnabled(form, key, stored)).toBe(enabled);
  });
});

describe("settings messages", () => {
  test.each([
    ["SETTINGS_CHANGED", false, "设置已被其他操作更新，请重试；现有值已保留。"],
    ["PROVIDER_URL_INVALID: bad host", true, "The service URL is invalid."],
    ["Error: PROVIDER_KEY_REQUIRED", false, "请先保存接口密钥。"],
    // Table order decides when two codes occur.
    ["SESSION_BUSY after SETTINGS_CHANGED", false, "设置已被其他操作更新，请重试；现有值已保留。"],
    ["MODEL_DOWNLOAD_FAILED", false, "操作失败，原设置已保留。（MODEL_DOWNLOAD_FAILED）"],
    [
      "MODEL_DOWNLOAD_FAILED",
      true,
      "The operation failed. Your previous setting was preserved. (MODEL_DOWNLOAD_FAILED)",
    ],
  ])("%s (English %s) reads %j", (error, english, text) => {
    expect(settingsMessage(error, english)).toBe(text);
  });

  test("the fallback carries the first 200 UTF-16 code units of the error", () => {
    const long = `X${"😀".repeat(150)}`;
    const message = settingsMessage(long, false);
    expect(message).toBe(`操作失败，原设置已保留。（${long.slice(0, 200)}）`);
    expect(long.slice(0, 200)).toHaveLength(200);
  });
});

test("random ids are version-4 UUIDs the settings accept", () => {
  const seen = new Set<string>();
  for (let i = 0; i < 50; i++) {
    const id = randomUuid();
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    seen.add(id);
  }
  expect(seen.size).toBe(50);
  expect(randomUuid((bytes) => bytes.fill(0xff))).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
});
