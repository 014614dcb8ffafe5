import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { installTransport } from "../../bridge";
import type { DictationSettings } from "../../model";
import { DEFAULT_SETTINGS } from "../../shared/settings";
import { cleanupNow, ScriptedShell, settle } from "../../testing/scripted-shell";
import { combinedApps, nextTab, shownName } from "./rules";
import { StylesScreen } from "./StylesScreen";

let shell: ScriptedShell;

const styles = ["zh-CN", "en-US"].flatMap((language) =>
  ["personal", "work", "email", "other"].flatMap((category) =>
    ["natural", "concise", "formal"].map((variant) => ({
      id: `style-${language.slice(0, 2)}-${category}-${variant}`,
      language,
      category,
      variant,
      name: `${language} ${category} ${variant}`,
      requiresCloudAi: variant === "formal",
    })),
  ),
);

const slack = { bundleId: "com.example.Chat", processName: "chat" };
const mail = { bundleId: "com.example.mail", processName: "mail" };

function settings(patch: Partial<DictationSettings> = {}): DictationSettings {
  return { ...DEFAULT_SETTINGS, revision: 3, ...patch };
}

function script(loaded: DictationSettings) {
  shell
    .answer("get_settings", loaded)
    .answer("list_writing_styles", styles)
    .answer("list_style_app_candidates", [slack, mail])
    .answer("resolve_style_app_presentations", [{ stableKey: "bundle:com.example.chat", displayName: "Chat" }]);
}

beforeEach(() => {
  shell = new ScriptedShell();
});
afterEach(() => {
  cleanupNow();
  installTransport(null);
});

async function draw(uiLanguage = "zh-CN") {
  const drawn = render(<StylesScreen uiLanguage={uiLanguage} />);
  await act(() => settle());
  return drawn;
}

const saves = () =>
  shell.calls.filter((call) => call.cmd === "update_settings").map((call) => call.args.settings as DictationSettings);

describe("rules", () => {
  test("assigned apps replace the candidate of their key or are added; letter case makes no other app", () => {
    const stored = { bundleId: "COM.example.chat", processName: "stored" };
    const other = { bundlePath: "/opt/editor" };
    const list = combinedApps(
      [slack, { bundleId: "com.example.chat " }, mail],
      [
        { app: stored, category: "work" },
        { app: other, category: "email" },
      ],
    );
    expect(list).toEqual([stored, mail, other]);
  });

  test("the shown name falls back from the presentation to the identity's fields", () => {
    expect(shownName(slack, { stableKey: "k", displayName: "Chat" }, "?")).toBe("Chat");
    expect(shownName(slack, undefined, "?")).toBe("chat");
    expect(shownName({ bundlePath: "/opt/x" }, undefined, "?")).toBe("/opt/x");
    expect(shownName({}, undefined, "未知应用")).toBe("未知应用");
  });

  test.each([
    [0, "ArrowLeft", 3],
    [3, "ArrowRight", 0],
    [1, "Home", 0],
    [1, "End", 3],
    [1, "Enter", null],
  ])("tab %i with %s goes to %s", (from, key, to) => expect(nextTab(from, key)).toBe(to));
});

describe("the screen", () => {
  test("the English style language shows English cards and saves into enUs", async () => {
    script(settings());
    shell.answer("update_settings", settings({ revision: 4 }));
    await draw();
    fireEvent.click(screen.getByText("English"));
    expect(screen.getByText("Natural and smooth, close to everyday speech")).toBeTruthy();
    fireEvent.click(screen.getByText("en-US personal concise"));
    await act(() => settle());
    const [saved] = saves();
    expect(saved?.styleSelections.enUs.personal).toBe("style-en-personal-concise");
    expect(saved?.styleSelections.zhCn.personal).toBe("style-zh-personal-natural");
    expect(screen.getByRole("status").textContent).toBe("已保存，将用于下一次录音。");
  });

  test("adding an app assigned to work while email is selected moves it, keeping the stored identity", async () => {
    const stored = { bundleId: "com.example.chat", processName: "chat-stored" };
    script(settings({ appCategoryAssignments: [{ app: stored, category: "work" }] }));
    shell.answer("update_settings", settings({ revision: 4 }));
    await draw();
    fireEvent.click(screen.getByText("邮件"));
    fireEvent.click(screen.getByText("添加应用"));
    expect(screen.getByText("当前：工作沟通")).toBeTruthy();
    fireEvent.click(screen.getByText("Chat"));
    await act(() => settle());
    expect(saves()[0]?.appCategoryAssignments).toEqual([{ app: stored, category: "email" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  test("a revision conflict loads again before its message; the higher revision wins", async () => {
    script(settings());
    await draw();
    shell.fail("update_settings", "SETTINGS_CHANGED");
    const reloaded = settings({ revision: 9, styleSelections: { ...DEFAULT_SETTINGS.styleSelections } });
    shell.answer("get_settings", reloaded);
    fireEvent.click(screen.getByText("zh-CN personal formal"));
    await act(() => settle());
    expect(shell.count("get_settings")).toBe(2);
    expect(screen.getByRole("alert").textContent).toContain("设置已被其他操作更新，请重试；原有数据已保留。");
    // A saved answer with a lower revision than an event's document does not replace it.
    shell.emit("quorvel://settings-changed", settings({ revision: 12, textModel: "disabled" }));
    await act(() => settle());
    shell.answer("update_settings", settings({ revision: 10 }));
    fireEvent.click(screen.getByText("zh-CN personal concise"));
    await act(() => settle());
    expect(saves().at(-1)?.revision).toBe(12);
    expect(screen.getByText(/文字模型已关闭/)).toBeTruthy();
  });

  test.each([
    [{ styleMigrationVersion: 0 }, false],
    [{ styleMigrationError: "STYLE_MIGRATION_SAVE_FAILED" }, true],
  ])("settings %o cannot be edited", async (patch, notice) => {
    script(settings(patch));
    await draw();
    expect((screen.getByText("zh-CN personal concise").closest("button") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByText("添加应用").closest("button") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByText("风格升级未能保存，仍使用原配置。请重试。") !== null).toBe(notice);
  });

  test("a failed first read keeps nothing and offers a retry", async () => {
    shell.fail("get_settings", "LOCAL_STORE_FAILED").answer("list_writing_styles", styles);
    await draw("en-US");
    expect(screen.getByRole("alert").textContent).toContain("Could not read style settings.");
    script(settings());
    fireEvent.click(screen.getByText("Retry"));
    await act(() => settle());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("Private chat")).toBeTruthy();
  });

  test("arrow keys move between the category tabs", async () => {
    script(settings());
    await draw();
    const first = screen.getByRole("tab", { name: "私人聊天" });
    fireEvent.keyDown(first, { key: "ArrowLeft" });
    expect(screen.getByRole("tab", { name: "通用文档" }).getAttribute("aria-selected")).toBe("true");
    expect(document.activeElement?.textContent).toBe("通用文档");
  });
});
