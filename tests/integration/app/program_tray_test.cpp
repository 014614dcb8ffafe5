// The program's tray icon on a desktop whose tray host is the test's own StatusNotifierWatcher: the
// item registers with its id and title, its menu (read over dbusmenu) has the five items labelled in
// the interface language, a click on "capture" and "insert-ai" reaches their actions (each answers
// its refusal, nothing being selected or waiting), and "quit" ends the program with status 0. The
// second launch, after the language was saved as "en-US", starts cleanly with the English labels.
// A capture with another application in front brings the window forward once it has ended.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/program_session.hpp"
#include "tests/support/status_notifier_watcher.hpp"
#include "tests/support/tool_run.hpp"

namespace quorvel::testing {
namespace {

using Menu = std::vector<std::pair<int, std::string>>;

std::vector<std::string> labels_of(const Menu& menu) {
  std::vector<std::string> labels;
  for (const auto& [id, label] : menu) labels.push_back(label);
  return labels;
}

int id_of(const Menu& menu, const std::string& label) {
  for (const auto& [id, text] : menu)
    if (text == label) return id;
  return -1;
}

// The interface language saved through quorvel-invoke on the program's own data folder and keychain.
void save_ui_language(const ProgramSession& session, const std::string& language) {
  LineTool invoke(
      ToolCall{QUORVEL_INVOKE, {"--data-dir", session.data().string(), "--keychain", "secret-service"}, {}, {}, {}});
  invoke.send(json::write(json::Value{{"command", "get_settings"}, {"args", json::Value::object()}}));
  json::Value document = json::parse(invoke.answer()).at("ok");
  document["uiLanguage"] = language;
  invoke.send(json::write(json::Value{{"command", "save_dictation_settings"}, {"args", {{"settings", document}}}}));
  ASSERT_TRUE(json::parse(invoke.answer()).contains("ok"));
}

TEST(ProgramTray, TheMenuAnswersInBothLanguagesAndQuitEndsTheProgram) {
  ProgramSession session;
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  StatusNotifierWatcher watcher(address);
  ASSERT_TRUE(watcher.ready());

  const pid_t program = session.start({});
  const auto item = watcher.wait_for_item();
  ASSERT_TRUE(item) << session.log_text();
  const TrayItemReader tray(address, *item);
  EXPECT_EQ(tray.property("Id"), "quorvel");
  EXPECT_EQ(tray.property("Title"), "阔维");
  const std::vector<std::string> chinese{"显示阔维", "隐藏窗口", "捕获选区 / 插入位置", "插入 AI 结果", "退出阔维"};
  Menu menu;
  EXPECT_TRUE(eventually([&] {
    menu = tray.menu();
    return labels_of(menu) == chinese;
  })) << ::testing::PrintToString(labels_of(menu));

  ASSERT_TRUE(tray.click(id_of(menu, "捕获选区 / 插入位置")));
  EXPECT_TRUE(session.wait_for_log("tray_item_failed item=capture code=")) << session.log_text();
  ASSERT_TRUE(tray.click(id_of(menu, "插入 AI 结果")));
  EXPECT_TRUE(session.wait_for_log("tray_item_failed item=insert-ai code=")) << session.log_text();

  ASSERT_TRUE(tray.click(id_of(menu, "退出阔维")));
  EXPECT_EQ(ProgramSession::wait_exit(program), 0);
  EXPECT_TRUE(session.wait_for_log("exit_sequence_finished"));

  save_ui_language(session, "en-US");
  const pid_t again = session.start({});
  std::optional<StatusNotifierWatcher::Item> latest;
  EXPECT_TRUE(eventually([&] {
    latest = watcher.latest_item();
    return latest && latest->sender != item->sender;
  })) << "the second launch registers its own item";
  ASSERT_TRUE(latest);
  const TrayItemReader english(address, *latest);
  EXPECT_TRUE(eventually([&] {
    menu = english.menu();
    return labels_of(menu) == std::vector<std::string>{"Show Quorvel", "Hide window",
                                                       "Capture selection / insertion point", "Insert AI result",
                                                       "Quit Quorvel"};
  })) << ::testing::PrintToString(labels_of(menu));
  ASSERT_TRUE(english.click(id_of(menu, "Quit Quorvel")));
  EXPECT_EQ(ProgramSession::wait_exit(again), 0);
}

TEST(ProgramTray, TheWindowComesForwardOnceACaptureHasEnded) {
  ProgramSession session;
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  StatusNotifierWatcher watcher(address);
  ASSERT_TRUE(watcher.ready());
  const pid_t program = session.start({});
  const auto item = watcher.wait_for_item();
  ASSERT_TRUE(item) << session.log_text();
  const TrayItemReader tray(address, *item);
  Menu menu;
  ASSERT_TRUE(eventually([&] {
    menu = tray.menu();
    return id_of(menu, "捕获选区 / 插入位置") >= 0;
  })) << ::testing::PrintToString(labels_of(menu));

  // A text field focused in another application, in front. The capture ends (refused: nobody is
  // signed in here) and only then does the window come forward, with the refusal to show.
  const pid_t fixture = session.desktop().start_fixture("text");
  ASSERT_TRUE(eventually([&] { return session.desktop().active_process() == fixture; }));
  ASSERT_TRUE(tray.click(id_of(menu, "捕获选区 / 插入位置")));
  EXPECT_TRUE(eventually([&] { return session.desktop().active_process() == program; }));
  EXPECT_NE(session.log_text().find("tray_item_failed item=capture code=ACCOUNT_REQUIRED"), std::string::npos)
      << session.log_text();

  ASSERT_TRUE(tray.click(id_of(menu, "退出阔维")));
  EXPECT_EQ(ProgramSession::wait_exit(program), 0);
}

}  // namespace
}  // namespace quorvel::testing
