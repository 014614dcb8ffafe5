import { act, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { installTransport } from "../../bridge";
import type { DictationSettings, LocalModelStatus, Provider } from "../../model";
import { DEFAULT_SETTINGS } from "../../shared/settings";
import { cleanupNow, ScriptedShell, settle } from "../../testing/scripted-shell";
import { SettingsScreen } from "../settings/SettingsScreen";

let shell: ScriptedShell;

const textProvider: Provider = {
  id: "2c9a4d0e-6b1f-4a3e-9d2c-7e8f9a0b1c2d",
  name: "My LLM",
  baseUrl: "https://llm.example/v1",
  model: "llm-1",
  timeoutSeconds: 12,
  protocol: "openAiChat",
  hasApiKey: true,
  allowImageInput: true,
  visionCapability: "supported",
};

const saved: DictationSettings = { ...DEFAULT_SETTINGS, revision: 4 };
const catalogue = [
  { id: "qwen3-asr-flash-realtime", kind: "speech" },
  { id: "qwen3.7-flash", kind: "text" },
];
const notInstalled: LocalModelStatus = { state: "notInstalled", downloadedBytes: 0, totalBytes: null, error: null };
const downloading = (downloadedBytes: number, totalBytes: number | null = 1000): LocalModelStatus => ({
  state: "downloading",
  downloadedBytes,
  totalBytes,
  error: null,
});

beforeEach(() => {
  vi.useFakeTimers();
  shell = new ScriptedShell()
    .answer("get_dictation_settings", saved)
    .answer("get_asr_models", catalogue)
    .answer("get_local_model_status", notInstalled)
    .answer("list_microphones", [])
    .answer("list_file_transcriptions", []);
});

afterEach(() => {
  cleanupNow();
  installTransport(null);
  vi.useRealTimers();
});

async function draw(settings: DictationSettings = saved) {
  shell.answer("get_dictation_settings", settings);
  const drawn = render(
    <SettingsScreen
      english={false}
      initialTab="models"
      focusDictationShortcut={false}
      active={false}
      microphoneFallback={false}
      holdKey={null}
      launchAtLogin={false}
      updateInfo={null}
      updateState={{ phase: "idle", downloaded: 0, total: null }}
      appInfo={null}
      onLaunchAtLogin={async () => {}}
      onCheckUpdate={() => {}}
      onInstallUpdate={() => {}}
      onAction={() => {}}
      onClearData={async () => ({ outcome: "complete", issues: [] })}
      onLanguageChange={() => {}}
      onReplayOnboarding={() => {}}
    />,
  );
  // The settings load first; the tab reads its model data once it shows.
  await act(() => settle());
  await act(() => settle());
  return drawn;
}

// Answers get_local_model_status with each status in turn, the last one from then on.
function statuses(...answers: (LocalModelStatus | Error)[]) {
  let next = 0;
  shell.handle("get_local_model_status", () => {
    const answer = answers[Math.min(next++, answers.length - 1)];
    return answer instanceof Error ? { err: answer.message } : { ok: answer };
  });
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    await settle();
  });
}

const packageRow = () =>
  screen
    .getByText("Zipformer Transducer INT8", { selector: ".settings-row-title" })
    .closest(".settings-row") as HTMLElement;

describe("on-device package download", () => {
  test("progress is read every 500 ms while downloading and no more once ready", async () => {
    statuses(notInstalled, downloading(250), downloading(750), { ...notInstalled, state: "ready" });
    await draw();
    expect(shell.count("get_local_model_status")).toBe(1);
    fireEvent.click(within(packageRow()).getByText("下载"));
    await act(() => settle());
    expect(shell.count("download_model")).toBe(1);
    expect(shell.count("get_local_model_status")).toBe(2);
    expect(within(packageRow()).getByRole("status").textContent).toBe("25%");
    await advance(499);
    expect(shell.count("get_local_model_status")).toBe(2);
    await advance(1);
    expect(shell.count("get_local_model_status")).toBe(3);
    expect(within(packageRow()).getByRole("status").textContent).toBe("75%");
    await advance(500);
    expect(shell.count("get_local_model_status")).toBe(4);
    expect(within(packageRow()).getByText("已安装")).toBeTruthy();
    await advance(5000);
    expect(shell.count("get_local_model_status")).toBe(4);
  });

  test("an unreadable status ends the polling as an error: Retry and the note, selection unchanged", async () => {
    statuses(downloading(0, null), new Error("MODEL_STATUS_UNAVAILABLE"));
    await draw({ ...saved, asrModel: "localZipformer" });
    expect(within(packageRow()).getByRole("status").textContent).toBe("0 MB");
    await advance(500);
    expect(within(packageRow()).getByText("重试")).toBeTruthy();
    expect(screen.getByText("本地语音包尚不可用，可重试下载；当前模型选择不会自动更改。")).toBeTruthy();
    await advance(5000);
    expect(shell.count("get_local_model_status")).toBe(2);
    expect(shell.count("save_dictation_settings")).toBe(0);
    expect(screen.getByRole("button", { name: "语音识别模型" }).textContent).toContain("Zipformer Transducer INT8");
  });

  test("leaving the screen stops the polling, and a late answer is dropped", async () => {
    statuses(downloading(100));
    const { unmount } = await draw();
    const held = shell.hold("get_local_model_status");
    await advance(500);
    act(() => unmount());
    held[0]?.resolve(downloading(200));
    await advance(5000);
    expect(shell.count("get_local_model_status")).toBe(2);
  });

  test("a refused download shows the settings message and reads the status again; Cancel sends its command", async () => {
    shell.fail("download_model", "SESSION_BUSY");
    await draw();
    fireEvent.click(within(packageRow()).getByText("下载"));
    await act(() => settle());
    expect(screen.getByText("请完成或取消当前任务后再设置快捷键。")).toBeTruthy();
    expect(shell.count("get_local_model_status")).toBe(2);

    statuses(downloading(500), { ...notInstalled, state: "error", error: "MODEL_DOWNLOAD_CANCELLED" });
    shell.answer("download_model", null);
    fireEvent.click(within(packageRow()).getByText("下载"));
    await act(() => settle());
    // A new attempt clears the previous message.
    expect(screen.queryByText("请完成或取消当前任务后再设置快捷键。")).toBeNull();
    fireEvent.click(within(packageRow()).getByText("取消"));
    await act(() => settle());
    expect(shell.count("cancel_model_download")).toBe(1);
    expect(within(packageRow()).getByText("重试")).toBeTruthy();
  });
});

describe("pickers", () => {
  test("a saved provider that was removed is listed first, marked and disabled; the others save at once", async () => {
    await draw({ ...saved, asrModel: "custom:0b7e0a4c-3c1e-4a2b-8f7e-2a9d5c1b0e11" });
    const trigger = screen.getByRole("button", { name: "语音识别模型" });
    expect(trigger.textContent).toBe("custom:0b7e0a4c-3c1e-4a2b-8f7e-2a9d5c1b0e11⌄");
    fireEvent.click(trigger);
    const options = within(screen.getByRole("listbox")).getAllByRole("option") as HTMLButtonElement[];
    expect(options.map((option) => [option.textContent, option.disabled])).toEqual([
      ["custom:0b7e0a4c-3c1e-4a2b-8f7e-2a9d5c1b0e11已保存的模型 · 目录暂不可用✓", true],
      ["Qwen3-ASR-Flash阔维托管云端 · 无需配置 API", false],
      ["Zipformer Transducer INT8需要先下载本地语音包", true],
    ]);
    expect(document.activeElement).toBe(screen.getByPlaceholderText("搜索模型"));

    shell.handle("save_dictation_settings", (args) => ({ ok: { ...(args.settings as object), revision: 5 } }));
    fireEvent.click(options[1] as HTMLButtonElement);
    await act(() => settle());
    expect(shell.calls.find((call) => call.cmd === "save_dictation_settings")?.args).toEqual({
      settings: { ...saved, asrModel: "qwen3-asr-flash-realtime" },
    });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(trigger.textContent).toBe("Qwen3-ASR-Flash⌄");
  });

  test("a failed choice keeps the saved model and shows the settings message", async () => {
    shell.fail("save_dictation_settings", "SETTINGS_CHANGED");
    await draw();
    fireEvent.click(screen.getByRole("button", { name: "文字模型" }));
    fireEvent.click(screen.getByText("不使用 AI 文字处理"));
    await act(() => settle());
    expect(screen.getByText("设置已被其他操作更新，请重试；现有值已保留。")).toBeTruthy();
    expect(screen.getByRole("button", { name: "文字模型" }).textContent).toBe("Qwen3.7-Flash⌄");
  });

  test("the search filters, Escape and a press outside close, and reopening clears the search", async () => {
    await draw();
    const trigger = screen.getByRole("button", { name: "文字模型" });
    fireEvent.click(trigger);
    fireEvent.input(screen.getByPlaceholderText("搜索模型"), { target: { value: "本地标点" } });
    expect(
      within(screen.getByRole("listbox"))
        .getAllByRole("option")
        .map((option) => option.textContent),
    ).toEqual(["不使用 AI 文字处理识别后直接应用词汇、片段与本地标点"]);
    fireEvent.keyDown(screen.getByPlaceholderText("搜索模型"), { key: "Escape" });
    await act(() => settle());
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(trigger);
    expect((screen.getByPlaceholderText("搜索模型") as HTMLInputElement).value).toBe("");
    expect(within(screen.getByRole("listbox")).getAllByRole("option")).toHaveLength(2);
    fireEvent.pointerDown(document.body);
    await act(() => settle());
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  test("an unreadable catalogue keeps the saved model and offers Retry", async () => {
    shell.fail("get_asr_models", "NETWORK_TIMEOUT");
    await draw();
    expect(screen.getByText("模型目录暂时不可用，已保存的模型仍会保留。")).toBeTruthy();
    expect(screen.getByRole("button", { name: "语音识别模型" }).textContent).toBe("Qwen3-ASR-Flash⌄");
    shell.answer("get_asr_models", catalogue);
    fireEvent.click(screen.getByText("重试"));
    await act(() => settle());
    expect(screen.queryByText("模型目录暂时不可用，已保存的模型仍会保留。")).toBeNull();
  });
});

describe("provider forms", () => {
  const textForm = () => screen.getByRole("form", { name: "Custom text API" });

  test("the key is sent once with the save, never kept in the form, and Test follows the saved provider", async () => {
    const typedKey = "sk-typed-secret";
    shell.handle("save_custom_provider", (args) => {
      const provider = args.provider as Provider;
      return {
        ok: {
          ...saved,
          uiLanguage: "en-US",
          revision: 5,
          textProviders: [{ ...provider, hasApiKey: true }],
          textModel: `custom:${provider.id}`,
        },
      };
    });
    await draw({ ...saved, uiLanguage: "en-US" });
    const form = textForm();
    const test = within(form).getByText("Test") as HTMLButtonElement;
    expect(test.disabled).toBe(true);
    expect((within(form).getByLabelText("API key") as HTMLInputElement).required).toBe(true);
    fireEvent.input(within(form).getByLabelText("Service URL"), { target: { value: "https://llm.example/v1" } });
    fireEvent.input(within(form).getByLabelText("Model name"), { target: { value: "llm-1" } });
    fireEvent.input(within(form).getByLabelText("API key"), { target: { value: typedKey } });
    fireEvent.submit(form);
    await act(() => settle());

    const call = shell.calls.find((entry) => entry.cmd === "save_custom_provider");
    if (!call) throw new Error("no save_custom_provider call");
    expect(call.args.kind).toBe("text");
    expect(call.args.apiKey).toBe(typedKey);
    expect(JSON.stringify(call.args.provider)).not.toContain(typedKey);
    expect(call.args.provider).toMatchObject({
      name: "Custom API",
      baseUrl: "https://llm.example/v1",
      model: "llm-1",
      protocol: "openAiChat",
      timeoutSeconds: 12,
    });

    const key = within(form).getByLabelText("API key") as HTMLInputElement;
    expect(key.value).toBe("");
    expect(key.placeholder).toBe("••••••••••••");
    expect(key.required).toBe(false);
    expect(document.body.innerHTML).not.toContain(typedKey);
    // The saved provider is the chosen text model now.
    expect(screen.getByRole("button", { name: "Text model" }).textContent).toBe("Custom API⌄");
    expect(test.disabled).toBe(false);

    fireEvent.input(within(form).getByLabelText("Model name"), { target: { value: "llm-2" } });
    expect(test.disabled).toBe(true);
    fireEvent.input(within(form).getByLabelText("Model name"), { target: { value: "llm-1" } });
    expect(test.disabled).toBe(false);
    fireEvent.input(key, { target: { value: "x" } });
    expect(test.disabled).toBe(true);
    fireEvent.input(key, { target: { value: "" } });

    shell.answer("test_custom_provider", 42);
    fireEvent.click(test);
    await act(() => settle());
    expect(shell.calls.find((entry) => entry.cmd === "test_custom_provider")?.args).toEqual({
      kind: "text",
      id: (call.args.provider as Provider).id,
    });
    expect(within(form).getByRole("status").textContent).toBe("Connected · 42 ms");

    shell.fail("test_custom_provider", "PROVIDER_REQUEST_FAILED");
    fireEvent.click(test);
    await act(() => settle());
    expect(within(form).getByRole("status").textContent).toBe("Connection failed. Check the URL, model and key.");
  });

  test("a saved provider's form keeps its key stored: an empty key is sent as null, its other fields kept", async () => {
    shell.handle("save_custom_provider", (args) => ({
      ok: { ...saved, revision: 5, textProviders: [args.provider as Provider], textModel: `custom:${textProvider.id}` },
    }));
    await draw({ ...saved, textProviders: [textProvider] });
    const form = screen.getByRole("form", { name: "自定义文字处理 API" });
    expect((within(form).getByText("测试") as HTMLButtonElement).disabled).toBe(false);
    fireEvent.input(within(form).getByLabelText("配置名称"), { target: { value: "Renamed" } });
    fireEvent.submit(form);
    await act(() => settle());
    expect(shell.calls.find((entry) => entry.cmd === "save_custom_provider")?.args).toEqual({
      kind: "text",
      provider: { ...textProvider, name: "Renamed" },
      apiKey: null,
    });
  });

  test("a failed save shows the settings message and keeps what was typed; the fields wait while it runs", async () => {
    const held = shell.hold("save_custom_provider");
    await draw();
    const form = screen.getByRole("form", { name: "自定义语音识别 API" });
    const url = within(form).getByLabelText("服务地址") as HTMLInputElement;
    fireEvent.input(url, { target: { value: "wss://asr.example/ws" } });
    fireEvent.input(within(form).getByLabelText("接口密钥"), { target: { value: "k" } });
    fireEvent.submit(form);
    await act(() => settle());
    expect(within(form).getByText("保存中…")).toBeTruthy();
    expect((form.querySelector("fieldset") as HTMLFieldSetElement).disabled).toBe(true);
    // The pickers wait for the save too.
    expect((screen.getByRole("button", { name: "语音识别模型" }) as HTMLButtonElement).disabled).toBe(true);
    held[0]?.reject("PROVIDER_URL_INVALID");
    await act(() => settle());
    expect(screen.getByText("服务地址格式不正确。")).toBeTruthy();
    expect(url.value).toBe("wss://asr.example/ws");
    expect((within(form).getByLabelText("接口密钥") as HTMLInputElement).value).toBe("k");
    expect(within(form).getByText("确认")).toBeTruthy();
  });

  test("choosing a protocol resets the address to its scheme", async () => {
    await draw();
    const form = screen.getByRole("form", { name: "自定义语音识别 API" });
    const url = within(form).getByLabelText("服务地址") as HTMLInputElement;
    fireEvent.input(url, { target: { value: "wss://typed.example" } });
    fireEvent.change(within(form).getByLabelText("接口协议"), { target: { value: "openAiTranscriptions" } });
    expect(url.value).toBe("https://");
    fireEvent.change(within(form).getByLabelText("接口协议"), { target: { value: "dashscopeRealtime" } });
    expect(url.value).toBe("wss://");
  });
});
