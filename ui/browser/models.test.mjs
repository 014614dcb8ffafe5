// The Models tab against the real program in its web shell: the on-device package downloaded from
// the page (the tests' tone package, served here with its archive held until the page has shown the
// progress) until it is installed, and a custom text provider saved and tested against the fake
// service's chat endpoint, its key never in the settings. Screenshots in both languages at 1080, 719
// and 559 px wide, each screen passing the overflow check.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { fileURLToPath } from "node:url";
import { expect, test } from "vitest";
import { pageSession, SCREEN_WIDTHS } from "./page_session.mjs";

const SETTLED_MS = 60_000;
const FIXTURES = fileURLToPath(new URL("../../tests/fixtures/local_asr/", import.meta.url));
// The files the download fetches, in the table's order; the punctuation model comes in the archive.
const PACKAGE_FILES = [
  "encoder-epoch-99-avg-1.int8.onnx",
  "decoder-epoch-99-avg-1.onnx",
  "joiner-epoch-99-avg-1.int8.onnx",
  "tokens.txt",
  "bpe.vocab",
];
// The fake service's chat endpoint accepts this key only.
const PROVIDER_KEY = "provider-key";

// Serves the tone package under /models; the archive waits until `releaseArchive()`.
async function servePackage() {
  const files = new Map(PACKAGE_FILES.map((name) => [`/models/${name}`, readFileSync(`${FIXTURES}tones/${name}`)]));
  const archive = readFileSync(`${FIXTURES}tones-punct.tar.bz2`);
  let release;
  const released = new Promise((resolve) => {
    release = resolve;
  });
  const requested = [];
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    requested.push(path);
    const send = (bytes) => {
      response.writeHead(200, { "content-type": "application/octet-stream", "content-length": bytes.length });
      response.end(bytes);
    };
    if (path === "/models/punct.tar.bz2") {
      released.then(() => send(archive));
      return;
    }
    const bytes = files.get(path);
    if (bytes) send(bytes);
    else response.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    source: `http://127.0.0.1:${server.address().port}/models`,
    requested,
    releaseArchive: () => release(),
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

let models;
// Each test's program downloads from a package server of its own.
const session = pageSession({
  async program() {
    models = await servePackage();
    return { signedIn: true, onboarded: true, env: { QUORVEL_PROGRAM_MODEL_SOURCE: models.source } };
  },
  // A test that ended before the download did leaves the archive held; the program stops without it.
  stopping: () => models.releaseArchive(),
  stopped: () => models.close(),
});

// Signed in (the guide done before), on Settings' Models tab.
async function openModels() {
  await session.page.goto(session.program.address);
  await session.page.getByRole("button", { name: /^(设置|Settings)$/ }).click({ timeout: SETTLED_MS });
  await session.page.locator(".settings-tab-button", { hasText: /^(模型|Models)$/ }).click({ timeout: SETTLED_MS });
  await session.page.locator(".models-tab").waitFor({ timeout: SETTLED_MS });
}

const packageRow = () => session.page.locator(".settings-row", { hasText: "Zipformer Transducer INT8" }).last();

test("the on-device package downloads from the page, its progress shown until it is installed", async () => {
  await openModels();
  const row = packageRow();
  await row.getByRole("button", { name: "下载" }).click();
  // Every file but the held archive has arrived: the share of the whole download the page reads.
  await row
    .getByRole("status")
    .filter({ hasText: /^\d+%$/ })
    .waitFor({ timeout: SETTLED_MS });
  await session.page.waitForFunction(
    () => /^8\d%$/.test(document.querySelector(".model-progress")?.textContent ?? ""),
    null,
    { timeout: SETTLED_MS },
  );
  expect((await session.call("get_local_model_status")).ok.state).toBe("downloading");
  await session.keep("models-downloading-zh");

  models.releaseArchive();
  await row.getByText("已安装").waitFor({ timeout: SETTLED_MS });
  expect(models.requested).toEqual([...PACKAGE_FILES.map((name) => `/models/${name}`), "/models/punct.tar.bz2"]);
  expect((await session.call("get_local_model_status")).ok).toMatchObject({
    state: "ready",
    error: null,
  });
  // Now the on-device model can be chosen, and the choice is saved.
  await session.page.getByRole("button", { name: "语音识别模型" }).click();
  const local = session.page.getByRole("listbox").getByRole("option", { name: /Zipformer Transducer INT8/ });
  expect(await local.isDisabled()).toBe(false);
  await session.keep("models-picker-zh");
  await local.click();
  await session.page.getByRole("button", { name: "语音识别模型" }).filter({ hasText: "Zipformer" }).waitFor();
  expect((await session.call("get_dictation_settings")).ok.asrModel).toBe("localZipformer");
});

test("a custom text provider is saved with its key and tested against the fake service; every width in both languages", async () => {
  await openModels();
  await session.page.getByText("自定义模型", { exact: true }).click();
  const form = session.page.getByRole("form", { name: "自定义文字处理 API" });
  const test = form.getByRole("button", { name: "测试" });
  expect(await test.isDisabled()).toBe(true);
  await form.getByLabel("服务地址").fill(`${session.program.serviceOrigin}/v1`);
  await form.getByLabel("模型名称").fill("stand-in-model");
  await form.getByLabel("接口密钥").fill(PROVIDER_KEY);
  await form.getByRole("button", { name: "确认" }).click();
  await session.page.waitForFunction(
    () => [...document.querySelectorAll(".provider-form button")].some((b) => b.textContent === "测试" && !b.disabled),
    null,
    { timeout: SETTLED_MS },
  );
  expect(await form.getByLabel("接口密钥").inputValue()).toBe("");
  expect(await form.getByLabel("接口密钥").getAttribute("placeholder")).toBe("••••••••••••");

  const stored = (await session.call("get_dictation_settings")).ok;
  expect(stored.textProviders).toHaveLength(1);
  expect(stored.textProviders[0]).toMatchObject({ name: "Custom API", model: "stand-in-model", hasApiKey: true });
  expect(stored.textModel).toBe(`custom:${stored.textProviders[0].id}`);
  expect(JSON.stringify(stored)).not.toContain(PROVIDER_KEY);
  expect(await session.page.content()).not.toContain(PROVIDER_KEY);

  await test.click();
  await form
    .getByRole("status")
    .filter({ hasText: /^连接成功 · \d+ ms$/ })
    .waitFor({ timeout: SETTLED_MS });
  // An edit disables Test until the provider is saved again.
  await form.getByLabel("模型名称").fill("stand-in-model-2");
  expect(await test.isDisabled()).toBe(true);
  await form.getByLabel("模型名称").fill("stand-in-model");
  expect(await test.isDisabled()).toBe(false);

  for (const [language, lang] of [
    ["zh", "zh-CN"],
    ["en", "en-US"],
  ]) {
    if (lang === "en-US") {
      const read = await session.call("get_dictation_settings");
      const saved = await session.call("update_settings", {
        settings: { ...read.ok, uiLanguage: "en-US" },
      });
      expect(saved.ok?.uiLanguage).toBe("en-US");
      await session.page.getByText("Custom models", { exact: true }).waitFor({ timeout: SETTLED_MS });
    }
    for (const width of SCREEN_WIDTHS) {
      await session.page.setViewportSize({ width, height: 720 });
      await session.page.locator(".models-tab").scrollIntoViewIfNeeded();
      await session.keep(`models-${language}-${width}`);
      await session.page.locator(".models-custom-forms").scrollIntoViewIfNeeded();
      await session.keep(`models-custom-${language}-${width}`);
    }
    await session.page.setViewportSize({ width: 1080, height: 720 });
  }
  expect(await session.page.getByRole("form", { name: "Custom text API" }).getByRole("status").textContent()).toMatch(
    /^Connected · \d+ ms$/,
  );
});
