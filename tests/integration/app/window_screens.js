// Runs in the GTK window's page of a signed-in user who finished the guide (an expression: an async
// function of `options`): visits every screen as a person does, by the sidebar, the tabs and the
// buttons, and on each takes the DOM check `options.overflowProblems` gives (the one the Chromium
// tests run) and a snapshot through the harness (tests/support/page_script.hpp). On three screens it
// acts through the page as a person does and reads the outcome back through the bridge: history
// saving switched off in Settings, a vocabulary entry added, and the recordings `options.recordings`
// names (handed over as the file chooser hands them) consented to on History's file panel and
// transcribed. Answers what it saw as plain JSON for the test to judge.
async (options) => {
  const problems = [];
  window.addEventListener("error", (event) => problems.push(`page error: ${event.message}`));
  window.addEventListener("unhandledrejection", (event) =>
    problems.push(`unhandled rejection: ${event.reason?.message ?? event.reason}`),
  );
  const consoleError = console.error;
  console.error = (...args) => {
    problems.push(`console: ${args.join(" ")}`);
    consoleError.apply(console, args);
  };

  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const waitFor = async (find, what, ms = 60000) => {
    const end = performance.now() + ms;
    for (;;) {
      const found = find();
      if (found) return found;
      if (performance.now() > end) throw new Error(`timed out: ${what}`);
      await pause(50);
    }
  };
  const shown = (element) => element && element.getClientRects().length > 0;
  // The shown element of `selector` whose text or accessible name is `name`.
  const named = (selector, name, within = document) =>
    [...within.querySelectorAll(selector)].find(
      (element) =>
        shown(element) && (element.textContent.trim() === name || element.getAttribute("aria-label") === name),
    );
  const click = async (selector, name, within) =>
    (
      await waitFor(() => {
        const element = named(selector, name, within);
        return element && !element.disabled && element;
      }, name)
    ).click();
  const fill = (input, value) => {
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const ask = async (cmd, args = {}) => {
    const reply = await window.webkit.messageHandlers.quorvel.postMessage({ cmd, args });
    return typeof reply === "string" ? JSON.parse(reply) : reply;
  };

  // Each screen's DOM check, and its snapshot kept as gtk-window-NAME.png.
  const overflow = {};
  const keep = async (name) => {
    await pause(400); // the screen's first answers drawn
    overflow[name] = options.overflowProblems();
    const file = `gtk-window-${name}`;
    await new Promise((resolve) => {
      window.quorvelSnapshotTaken = (taken) => taken === file && resolve();
      document.title = `quorvel-snapshot ${file}`;
    });
  };
  const sidebar = (label) => click(".main-sidebar button", label);
  const settingsTab = (label) => click(".settings-tab-button", label);
  const seen = { overflow, problems };

  await waitFor(() => document.querySelector(".main-sidebar .sidebar-group"), "the screens");
  await waitFor(() => shown(document.querySelector(".home-page")), "Home");
  await keep("home");

  // AI text opens on a session's context as the tray's capture announces it.
  const begun = await ask("begin_text_from_record", { kind: "new", id: "" });
  window.__quorvelEvent("quorvel://text-context", { session: begun.ok?.session });
  await waitFor(() => shown(document.querySelector(".text-page")), "AI text");
  await keep("text");

  await sidebar("设置");
  await waitFor(() => shown(document.querySelector(".settings-screen")), "Settings");
  await keep("settings");
  await settingsTab("系统");
  const historySwitch = await waitFor(() => {
    const element = named("[role=switch]", "保存历史");
    return element && !element.disabled && element;
  }, "the history switch");
  const wasOn = historySwitch.getAttribute("aria-checked") === "true";
  historySwitch.click();
  await waitFor(() => historySwitch.getAttribute("aria-checked") === String(!wasOn), "the switch taken");
  seen.historySaving = { before: wasOn, shown: !wasOn, stored: await ask("get_history_enabled") };
  await keep("settings-system");
  historySwitch.click(); // back on, for the transcriptions' records below
  await waitFor(() => historySwitch.getAttribute("aria-checked") === String(wasOn), "the switch back");
  seen.historySaving.restored = await ask("get_history_enabled");
  await settingsTab("模型");
  await waitFor(() => shown(document.querySelector(".settings-tab-button.active")), "Models");
  await keep("models");

  await sidebar("账户");
  await waitFor(() => shown(document.querySelector(".account-profile-card")), "Account");
  await keep("account");

  await sidebar("词汇");
  await waitFor(() => named("*", "还没有自定义词汇。"), "the empty vocabulary");
  await keep("vocabulary");
  await click("button", "添加", document.querySelector(".library-screen .page-header"));
  const editor = await waitFor(() => document.querySelector("[role=dialog]"), "the entry editor");
  const [original, correction] = editor.querySelectorAll("input, textarea");
  fill(original, "quor vel");
  await pause(200); // drawn before the next field is typed in, as between a person's keystrokes
  fill(correction, "Quorvel");
  await pause(200);
  await click("button", "保存", editor);
  await waitFor(() => !document.querySelector("[role=dialog]"), "the editor closed");
  seen.vocabulary = {
    shown: (await waitFor(() => document.querySelector(".library-row-text"), "the entry")).textContent,
    stored: (await ask("list_local_entries", { kind: "vocabulary" })).ok?.map((entry) => entry.body),
  };
  await keep("vocabulary-added");

  await sidebar("片段");
  await waitFor(() => named("*", "还没有固定片段。"), "the empty snippets");
  await keep("snippets");

  await sidebar("风格");
  await waitFor(() => named("[role=tab]", "工作沟通"), "Styles");
  await keep("styles");

  await sidebar("历史");
  await waitFor(() => shown(document.querySelector(".history-page")), "History");
  await keep("history");
  // The recordings go in as the file chooser hands them over.
  seen.submitted = await ask("submit_file_transcriptions", { paths: options.recordings });
  const summary = await waitFor(() => {
    const element = document.querySelector(".file-tasks-summary");
    return shown(element) && element.textContent.startsWith(`${options.recordings.length} 个录音任务`) && element;
  }, "the file panel's summary");
  summary.click();
  await waitFor(() => named("button", "确认并记住"), "the consent");
  await keep("history-files");
  await click("button", "确认并记住");
  await waitFor(() => named("button", "查看文字"), "a transcription completed", 150000);
  await keep("history-files-completed");
  seen.tasks = (await ask("list_file_transcriptions")).ok?.map((task) => task.status);
  return seen;
};
