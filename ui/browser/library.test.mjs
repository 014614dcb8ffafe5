// Vocabulary, Styles and the file transcriptions of History on the real program in its web shell,
// against the fake service, in headless Chromium: a CSV file imported through its preview into the
// list, an application moved between style categories, and two recordings transcribed to the end.
// Every screen passes the overflow check and is kept as a screenshot, in Chinese and in English.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { expect, test } from "vitest";
import { pageSession } from "./page_session.mjs";

const SETTLED_MS = 60_000;
// Two recordings through the worker, the fake service and the history store on a busy machine.
const TRANSCRIBED_MS = 150_000;
const CSV_FIXTURE = fileURLToPath(new URL("./fixtures/vocabulary.csv", import.meta.url));

const session = pageSession({ program: { signedIn: true, onboarded: true } });

const sidebar = (label) => session.page.locator(".main-sidebar").getByRole("button", { name: label });

async function switchLanguage(uiLanguage) {
  const read = await session.call("get_settings");
  const saved = await session.call("update_settings", {
    settings: { ...read.ok, uiLanguage },
  });
  expect(saved.ok?.uiLanguage).toBe(uiLanguage);
  await session.page.waitForFunction((language) => document.documentElement.lang === language, uiLanguage, {
    timeout: SETTLED_MS,
  });
}

// A WAV file of 16 kHz mono 16-bit PCM: a tone with a rising and falling level, `seconds` long.
function writeWav(path, seconds) {
  const samples = 16_000 * seconds;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) {
    const level = 0.2 + 0.3 * Math.abs(Math.sin((Math.PI * i) / 8_000));
    data.writeInt16LE(Math.round(32_767 * level * Math.sin((2 * Math.PI * 220 * i) / 16_000)), i * 2);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(16_000, 24);
  header.writeUInt32LE(32_000, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([header, data]));
}

test("a CSV file is analysed, previewed, filtered to its errors and imported into the vocabulary", async () => {
  await session.openScreens();
  await sidebar("词汇").click();
  await session.page.getByText("还没有自定义词汇。").waitFor({ timeout: SETTLED_MS });
  await session.keep("vocabulary-empty-zh");

  await session.page.locator(".library-screen .page-header").getByRole("button", { name: "导入" }).click();
  const dialog = session.page.getByRole("dialog", { name: "导入词汇" });
  await dialog.waitFor();
  await session.keep("import-start-zh");
  await dialog.locator("input[type=file]").setInputFiles(CSV_FIXTURE);
  await dialog.getByRole("button", { name: "生成预览" }).waitFor({ timeout: SETTLED_MS });
  await session.keep("import-mapping-zh");
  await dialog.getByRole("button", { name: "生成预览" }).click();

  const filter = (label) => dialog.locator(".import-filter").filter({ hasText: label });
  await filter("全部").waitFor({ timeout: SETTLED_MS });
  expect(await filter("全部").locator("strong").textContent()).toBe("3");
  expect(await filter("新增").locator("strong").textContent()).toBe("2");
  expect(await filter("错误").locator("strong").textContent()).toBe("1");
  await dialog.locator(".import-rows tbody tr").nth(2).waitFor({ timeout: SETTLED_MS });

  await filter("错误").click();
  await session.page.waitForFunction(() => document.querySelectorAll(".import-rows tbody tr").length === 1, null, {
    timeout: SETTLED_MS,
  });
  const errorRow = dialog.locator(".import-rows tbody tr");
  expect(await errorRow.locator("td").first().textContent()).toBe("4");
  expect(await errorRow.textContent()).toContain("纠正词不能为空且不能超过 128 个字符。");
  await session.keep("import-preview-errors-zh");

  await dialog.getByRole("button", { name: "导入有效数据" }).click();
  await dialog.waitFor({ state: "detached", timeout: SETTLED_MS });
  const status = session.page.locator(".library-status");
  await status.waitFor({ timeout: SETTLED_MS });
  expect(await status.textContent()).toBe("导入完成：新增 2 条，更新 0 条，跳过 0 条，错误 1 条。");
  const rows = await session.page.locator(".library-row-text").allTextContents();
  expect(rows.sort()).toEqual(["brindle wave → Brindlewave", "quor vel → Quorvel"]);
  const stored = await session.call("list_local_entries", { kind: "vocabulary" });
  expect(stored.ok.map((entry) => entry.body).sort()).toEqual(["Brindlewave", "Quorvel"]);
  await session.keep("vocabulary-imported-zh");

  await session.page.getByRole("button", { name: "编辑" }).first().click();
  await session.page.getByRole("dialog", { name: "编辑" }).waitFor();
  await session.keep("vocabulary-editor-zh");
  await session.page.keyboard.press("Escape");

  await switchLanguage("en-US");
  await sidebar("Vocabulary").click();
  await session.page.locator(".library-row").first().waitFor({ timeout: SETTLED_MS });
  await session.keep("vocabulary-imported-en");
  await session.page.locator(".library-screen .page-header").getByRole("button", { name: "Import" }).click();
  await session.page.getByRole("dialog", { name: "Import Vocabulary" }).waitFor();
  await session.keep("import-start-en");
  await session.page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
  await sidebar("Snippets").click();
  await session.page.getByText("No snippets yet.").waitFor({ timeout: SETTLED_MS });
  await session.page.getByRole("button", { name: "Add Snippet" }).click();
  await session.page.getByRole("dialog", { name: "Add Snippet" }).waitFor();
  await session.keep("snippet-editor-en");
});

test("an application assigned to one style category is moved to another", async () => {
  await session.openScreens();
  const editor = { bundleId: "org.example.Editor", processName: "editor" };
  const read = await session.call("get_settings");
  const seeded = await session.call("update_settings", {
    settings: { ...read.ok, appCategoryAssignments: [{ app: editor, category: "work" }] },
  });
  expect(seeded).toHaveProperty("ok");

  await sidebar("风格").click();
  await session.page.getByRole("tab", { name: "工作沟通" }).click();
  await session.page.locator(".style-app").first().waitFor({ timeout: SETTLED_MS });
  await session.keep("styles-work-zh");

  await session.page.getByRole("tab", { name: "邮件" }).click();
  expect(await session.page.locator(".style-app").count()).toBe(0);
  await session.page.getByRole("button", { name: "添加应用" }).click();
  const dialog = session.page.getByRole("dialog", { name: "添加应用" });
  await dialog.waitFor();
  expect(await dialog.textContent()).toContain("当前：工作沟通");
  await session.keep("styles-add-app-zh");
  await dialog.locator(".style-add-app").filter({ hasText: "editor" }).click();
  await dialog.waitFor({ state: "detached", timeout: SETTLED_MS });
  await session.page.locator(".style-app").first().waitFor({ timeout: SETTLED_MS });
  expect(await session.page.locator(".styles-status").textContent()).toBe("已保存，将用于下一次录音。");

  const saved = await session.call("get_settings");
  expect(saved.ok.appCategoryAssignments).toHaveLength(1);
  expect(saved.ok.appCategoryAssignments[0]).toMatchObject({ app: editor, category: "email" });
  await session.page.getByRole("tab", { name: "工作沟通" }).click();
  expect(await session.page.locator(".style-app").count()).toBe(0);

  await switchLanguage("en-US");
  await sidebar("Styles").click();
  await session.page.getByRole("tab", { name: "Email" }).click();
  await session.page.locator(".style-app").first().waitFor({ timeout: SETTLED_MS });
  await session.page.getByRole("button", { name: "English" }).click();
  await session.keep("styles-email-en");
});

test("two recordings are transcribed after consent, and View text opens the record one produced", async () => {
  const folder = mkdtempSync(join(tmpdir(), "quorvel-recordings-"));
  try {
    const paths = [join(folder, "first.wav"), join(folder, "second.wav")];
    writeWav(paths[0], 2);
    writeWav(paths[1], 3);
    await session.openScreens();
    await sidebar("历史").click();
    await session.page.locator(".history-page").waitFor({ timeout: SETTLED_MS });
    // The web shell has no file chooser: the batch goes in as the picker would hand it over.
    expect(await session.call("submit_file_transcriptions", { paths })).toEqual({
      ok: null,
    });

    await session.page.getByRole("button", { name: "2 个录音任务" }).click();
    await session.page.getByRole("button", { name: "确认并记住" }).first().waitFor({ timeout: SETTLED_MS });
    await session.keep("files-consent-zh");
    await session.page.getByRole("button", { name: "确认并记住" }).first().click();

    // A completed task stays in the panel for a while after the panel saw it complete.
    const viewText = session.page.getByRole("button", { name: "查看文字" }).first();
    await viewText.waitFor({ timeout: TRANSCRIBED_MS });
    await session.keep("files-completed-zh");
    await viewText.click();
    await session.page.locator(".history-item.expanded .history-details").waitFor({ timeout: SETTLED_MS });
    expect(await session.page.locator(".history-item.expanded .history-details").textContent()).not.toBe("");

    const settledTasks = async () => (await session.call("list_file_transcriptions")).ok.map((task) => task.status);
    const deadline = Date.now() + TRANSCRIBED_MS;
    while ((await settledTasks()).some((status) => status !== "completed")) {
      if (Date.now() > deadline) throw new Error(`tasks did not complete: ${await settledTasks()}`);
      await session.page.waitForTimeout(500);
    }
    const tasks = (await session.call("list_file_transcriptions")).ok;
    const history = (await session.call("list_history")).ok.map((record) => record.id);
    for (const task of tasks) expect(history).toContain(task.eventId);

    await switchLanguage("en-US");
    await sidebar("History").click();
    await session.page.locator(".history-item").first().waitFor({ timeout: SETTLED_MS });
    await session.keep("files-history-en");
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
