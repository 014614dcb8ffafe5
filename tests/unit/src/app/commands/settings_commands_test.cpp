/*
 * Saves and reads dictation settings through the commands, then checks what reached the store, the
 * event list, the tray, the overlay and the shortcuts in force. A save carries the revision it was
 * based on: it goes through only if that is still the stored one, and then raises it by one. Tests
 * that save repeatedly therefore read the stored document again or track the revision themselves.
 * Refusals are compared by code and must leave the other places untouched.
 */
#include "src/app/commands/settings_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "src/settings/store.hpp"
#include "src/settings/validation.hpp"
#include "tests/support/app_fakes.hpp"

namespace quorvel::settings_commands {
namespace {

using settings::DictationSettings;
using shortcuts::ShortcutBinding;
using shortcuts::ShortcutTarget;

constexpr std::string_view kChanged = "quorvel://settings-changed";

class SettingsCommandsTest : public testing::AppTest {
 protected:
  DictationSettings stored() { return settings::dictation_settings(app.store); }
  // Returns a copy made under the shortcut mutex, so the caller can compare it without holding the
  // lock.
  std::vector<ShortcutBinding> bindings_in_force() {
    MutexLock lock(app.shortcut_mutex);
    return app.shortcuts.bindings();
  }

  // The outcome of update_settings: the saved document's compact text, or the error code.
  std::string update(const DictationSettings& document, std::string_view command = "update_settings") {
    const commands::Answer answer = call(command, {{"settings", json::encode(document)}});
    return answer.ok ? json::write(answer.value) : answer.value.get<std::string>();
  }

  // Differs from the defaults in one modifier of the first binding, which is enough to count as a
  // binding change.
  static std::vector<ShortcutBinding> custom_bindings() {
    auto bindings = ShortcutBinding::defaults();
    bindings[0].modifiers = shortcuts::modifier::kRightOption;
    return bindings;
  }
};

TEST_F(SettingsCommandsTest, ASaveRaisesTheRevisionAnnouncesItOnceAndAStaleRevisionChangesNothing) {
  DictationSettings document = stored();
  document.ui_language = "en-US";
  DictationSettings expected = document;
  // The stored document starts at revision 0, so the first save is expected back as revision 1.
  expected.revision = 1;
  EXPECT_EQ(update(document), settings::to_text(expected));
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(events->payloads(kChanged), std::vector<std::string>{settings::to_text(expected)});

  // The document still carries revision 0 while the store is at 1, so this save is stale.
  document.ui_language = "zh-CN";
  EXPECT_EQ(update(document), "SETTINGS_CHANGED");
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(events->payloads(kChanged).size(), 1u);
  // One entry, from the save that went through; the stale one did not reach the tray.
  EXPECT_EQ(tray->labels, std::vector<bool>{true});
}

TEST_F(SettingsCommandsTest, ChecksComeInTheirOrderAndAFailedSaveTouchesNothing) {
  struct Case {
    const char* name;
    // Changes the fixture, the document or both before the save. Rows that need just the document
    // take the fixture as auto&.
    std::function<void(SettingsCommandsTest&, DictationSettings&)> arrange;
    std::string code;
  };
  DictationSettings invalid;
  invalid.asr_model = "";
  // The expected code comes from validate itself, so the row checks when validation happens and
  // not which code it picks.
  const std::string invalid_code(settings::validate(invalid).value());
  // The first two rows each carry two faults, and the code answered shows which check runs first.
  // Revision 9 is stale because the store stays at 0: validation beats staleness, and staleness
  // beats the missing model.
  const Case cases[] = {
      {"invalid before stale",
       [](auto&, DictationSettings& d) {
         d.asr_model = "";
         d.revision = 9;
       },
       invalid_code},
      {"stale before the model check",
       [](auto&, DictationSettings& d) {
         d.asr_model = "localZipformer";
         d.revision = 9;
       },
       "SETTINGS_CHANGED"},
      {"binding change during a dictation",
       [](SettingsCommandsTest& t, DictationSettings& d) {
         t.controller->running = true;
         d.shortcuts = custom_bindings();
       },
       "SESSION_BUSY"},
      {"binding change during a file task",
       [](SettingsCommandsTest& t, DictationSettings& d) {
         t.file_tasks->running = true;
         d.shortcuts = custom_bindings();
       },
       "SESSION_BUSY"},
      {"binding change during a capture",
       [](SettingsCommandsTest& t, DictationSettings& d) {
         // The lock ends with the lambda, before the save runs. The capture itself stays open and
         // is what refuses the change.
         MutexLock lock(t.app.shortcut_mutex);
         t.app.shortcuts.start_capture("c", ShortcutTarget::Polish);
         d.shortcuts = custom_bindings();
       },
       "HOTKEY_CAPTURE_IN_PROGRESS"},
      {"custom bindings without accessibility",
       [](SettingsCommandsTest& t, DictationSettings& d) {
         t.permissions->accessibility_granted = false;
         d.shortcuts = custom_bindings();
       },
       "ACCESSIBILITY_REQUIRED"},
      {"custom bindings without a listener",
       [](SettingsCommandsTest& t, DictationSettings& d) {
         t.permissions->listener_effective = false;
         d.shortcuts = custom_bindings();
       },
       "SHORTCUT_LISTENER_UNAVAILABLE"},
      {"on-device model not installed", [](auto&, DictationSettings& d) { d.asr_model = "localZipformer"; },
       "LOCAL_MODEL_NOT_READY"},
      {"no context migration marker in the argument",
       [](auto&, DictationSettings& d) { d.context_migration_version = 0; }, "CONTEXT_MIGRATION_REQUIRED"},
  };
  for (const auto& c : cases) {
    {
      // Undoes what the previous row arranged, here and in the next lines, so a refusal is caused
      // by the current row alone. Without this, the running session of one row would refuse the
      // binding changes after it.
      MutexLock lock(app.shortcut_mutex);
      app.shortcuts.cancel_capture("c");
    }
    controller->running = false;
    file_tasks->running = false;
    *permissions = testing::FakePermissions{};
    // Read in each round and compared after the refusal, which shows that neither content nor
    // revision moved.
    const DictationSettings before = stored();
    DictationSettings document = before;
    c.arrange(*this, document);
    EXPECT_EQ(update(document), c.code) << c.name;
    EXPECT_EQ(stored(), before) << c.name;
    // The event and overlay records are not cleared between rows, so being empty here also covers
    // the rows before.
    EXPECT_TRUE(events->payloads(kChanged).empty()) << c.name;
    EXPECT_TRUE(overlay->configurations.empty()) << c.name;
    EXPECT_EQ(bindings_in_force(), ShortcutBinding::defaults()) << c.name;
  }
}

TEST_F(SettingsCommandsTest, OnlyBindingChangesWaitForTheSessionAndDefaultsNeedNoPermission) {
  controller->running = true;
  DictationSettings document = stored();
  document.ui_language = "en-US";
  // The bindings are unchanged in this document, so a running session does not hold it back.
  EXPECT_NE(update(document), "SESSION_BUSY");
  controller->running = false;

  permissions->accessibility_granted = false;
  // Read again because the save above raised the revision; the old document would be answered as
  // stale and hide the permission check.
  document = stored();
  document.shortcuts = custom_bindings();
  EXPECT_EQ(update(document), "ACCESSIBILITY_REQUIRED");
  EXPECT_FALSE(broadcast->snapshots.back().accessibility);  // the refusal still refreshed the state

  permissions->accessibility_granted = true;
  EXPECT_EQ(stored().shortcuts, ShortcutBinding::defaults());
  // The refused save left the revision alone, so the same document can be sent again once access
  // is granted.
  EXPECT_NE(update(document), "ACCESSIBILITY_REQUIRED");
  EXPECT_EQ(bindings_in_force(), custom_bindings());
  permissions->accessibility_granted = false;
  document = stored();
  document.shortcuts = ShortcutBinding::defaults();
  // Going back to the defaults passes without accessibility. A refusal would be a bare code and
  // not JSON, so parsing the result also relies on the save having succeeded.
  EXPECT_EQ(json::decode<DictationSettings>(json::parse(update(document))).shortcuts, ShortcutBinding::defaults());
}

TEST_F(SettingsCommandsTest, AStoredDocumentWithAFailedStyleMigrationRefusesEverySave) {
  // Written straight into the table, since a save would not produce such a row. The revision is
  // the largest unsigned 64-bit number, so there is no next one. The store lock is a temporary and
  // is released at the end of this statement, before stored() reads.
  app.store.lock().db().execute(
      "INSERT INTO local_settings(key,value) VALUES('dictation_settings',"
      "'{\"contextMigrationVersion\":1,\"revision\":18446744073709551615}')");
  const DictationSettings current = stored();
  // Makes sure the migration really failed; without that the refusals below would prove nothing.
  ASSERT_EQ(current.style_migration_error, "STYLE_MIGRATION_FAILED");
  DictationSettings document;
  document.revision = current.revision;
  EXPECT_EQ(update(document), "STYLE_MIGRATION_REQUIRED");
  // Sent first with the matching revision and now with a stale one. The same code for both shows
  // that the failed migration is checked before the revision.
  document.revision = 0;
  EXPECT_EQ(update(document), "STYLE_MIGRATION_REQUIRED");
  EXPECT_TRUE(events->payloads(kChanged).empty());
}

TEST_F(SettingsCommandsTest, ApplyReachesTrayShortcutsStateOverlayAndPage) {
  DictationSettings document = stored();
  document.shortcuts = custom_bindings();
  document.show_idle_anchor = false;
  const std::string saved = update(document);
  // A successful save answers a JSON object and a refusal a bare code, so the first character
  // tells them apart before the text is parsed further down.
  ASSERT_EQ(saved.front(), '{') << saved;

  const std::string readable = custom_bindings()[0].display();
  EXPECT_EQ(readable, "右⌥ + Space");
  EXPECT_EQ(bindings_in_force(), custom_bindings());
  EXPECT_EQ(app.session_state.snapshot.fallback_hotkey, readable);
  ASSERT_EQ(broadcast->snapshots.size(), 2u);  // the permission check, then the apply
  EXPECT_EQ(broadcast->snapshots.back().fallback_hotkey, readable);
  ASSERT_EQ(overlay->configurations.size(), 1u);
  // The overlay receives the saved document, with its new revision, plus one extra member for the
  // readable shortcut.
  json::Value expected_overlay = settings::to_tree(json::decode<DictationSettings>(json::parse(saved)));
  expected_overlay["overlayShortcut"] = readable;
  EXPECT_EQ(overlay->configurations[0], json::write(expected_overlay));
  EXPECT_EQ(tray->labels, std::vector<bool>{false});
  // The page is sent exactly the text that the command answered.
  EXPECT_EQ(events->payloads(kChanged), std::vector<std::string>{saved});
}

TEST_F(SettingsCommandsTest, WithoutADictationBindingTheOverlayShowsTheDefaultLabel) {
  DictationSettings document;
  document.shortcuts = {};
  // A marker value that shows whether apply overwrites the label when there is no binding to take
  // one from.
  app.session_state.snapshot.fallback_hotkey = "kept";
  // Called directly, without a save, so the check covers just the step that passes settings on.
  apply(app, document);
  EXPECT_EQ(app.session_state.snapshot.fallback_hotkey, "kept");
  ASSERT_EQ(overlay->configurations.size(), 1u);
  // The overlay still needs something to show, so it gets the default label while the snapshot
  // keeps its old one.
  EXPECT_EQ(json::parse(overlay->configurations[0])["overlayShortcut"], "⌥ Space");
  EXPECT_TRUE(bindings_in_force().empty());
}

TEST_F(SettingsCommandsTest, AnUnknownArgumentMemberIsIgnoredAndTheStoredOneStays) {
  {
    // The block releases the store before stored() needs it.
    const auto locked = app.store.lock();
    locked.db().execute(
        "INSERT INTO local_settings(key,value) VALUES('dictation_settings',"
        "'{\"contextMigrationVersion\":1,\"styleMigrationVersion\":1,\"laterMember\":true}')");
  }
  json::Ordered argument = json::encode(stored());
  // Contradicts the stored true, so the row read back below shows which side won.
  // DictationSettings has no such member, so the argument's value is dropped and the stored one
  // survives the rewrite.
  argument["laterMember"] = false;
  argument["neverSeen"] = 1;
  const commands::Answer answer = call("save_dictation_settings", {{"settings", argument}});
  ASSERT_TRUE(answer.ok) << json::write(answer.value);
  EXPECT_FALSE(answer.value.contains("neverSeen"));
  // Held by name until the test ends, because the query below works on the locked database.
  const auto locked = app.store.lock();
  auto query = locked.db().prepare("SELECT value FROM local_settings WHERE key='dictation_settings'");
  ASSERT_TRUE(query.step());
  const json::Value row = json::parse(query.column_text(0));
  EXPECT_EQ(row["laterMember"], true);
  EXPECT_FALSE(row.contains("neverSeen"));
}

TEST_F(SettingsCommandsTest, AnUnreadableRowAnswersTheBareCode) {
  // A number where the settings text belongs, so the row exists but cannot be read as a document.
  app.store.lock().db().execute("INSERT INTO local_settings(key,value) VALUES('dictation_settings',42)");
  for (const char* name : {"get_settings", "get_dictation_settings"})
    EXPECT_EQ(json::write(call(name).value), R"("DICTATION_SETTINGS_READ_FAILED")") << name;
  // Saving needs the stored document as well, so it fails with the read code and does not replace
  // the bad row.
  EXPECT_EQ(update(DictationSettings{}), "DICTATION_SETTINGS_READ_FAILED");
}

TEST_F(SettingsCommandsTest, ThePairsOfCommandsAnswerAlike) {
  EXPECT_EQ(json::write(call("get_settings").value), json::write(call("get_dictation_settings").value));
  // With no row stored, reading answers the defaults and is not an error.
  EXPECT_EQ(json::write(call("get_settings").value), settings::to_text(DictationSettings{}));
  // The save commands differ only in the name their argument errors mention.
  const auto update_error = call("update_settings", {{"settings", 5}});
  const auto save_error = call("save_dictation_settings", {{"settings", 5}});
  EXPECT_FALSE(update_error.ok);
  EXPECT_NE(json::write(update_error.value).find("update_settings"), std::string::npos);
  EXPECT_NE(json::write(save_error.value).find("save_dictation_settings"), std::string::npos);
  // Both save commands run the same save: the same document answers the same way from either.
  DictationSettings document;
  DictationSettings first = document;
  first.revision = 1;
  EXPECT_EQ(update(document, "update_settings"), settings::to_text(first));
  // The document still says revision 0 while the store is at 1, so it is stale whichever name is
  // used.
  EXPECT_EQ(update(document, "save_dictation_settings"), "SETTINGS_CHANGED");
  EXPECT_EQ(update(document, "update_settings"), "SETTINGS_CHANGED");
  DictationSettings second = first;
  second.revision = 2;
  // Based on revision 1, the current one, so this save goes through and gives 2.
  EXPECT_EQ(update(first, "save_dictation_settings"), settings::to_text(second));
}

TEST_F(SettingsCommandsTest, ConcurrentSavesAreSerialisedSoEveryRevisionIsStoredOnce) {
  constexpr int kAttempts = 25;
  std::atomic<int> saved{0};
  // Reads, edits and saves without holding anything in between, so the other thread can save
  // first. That attempt is then refused as stale and is not retried, which is why the test counts
  // successes and does not expect a fixed number.
  const auto writer = [&](const char* language) {
    for (int i = 0; i < kAttempts; ++i) {
      const commands::Answer read = call("get_settings");
      DictationSettings document = json::decode<DictationSettings>(json::parse(json::write(read.value)));
      document.ui_language = language;
      if (call("update_settings", {{"settings", json::encode(document)}}).ok) ++saved;
    }
  };
  std::thread a(writer, "en-US");
  std::thread b(writer, "zh-CN");
  a.join();
  b.join();
  const auto payloads = events->payloads(kChanged);
  // One announcement for each successful save, none for the refused ones.
  ASSERT_EQ(payloads.size(), static_cast<std::size_t>(saved.load()));
  std::set<std::uint64_t> revisions;
  for (const auto& payload : payloads) revisions.insert(settings::from_text(payload).revision);
  // The set drops repeats, so equal sizes mean that no two saves were given the same revision.
  EXPECT_EQ(revisions.size(), payloads.size());
  // Revisions start at 0 and rise by one, so the last one equals the number of saves. If 30 of the
  // 50 attempts succeed, the stored revision must be 30; a lower number would mean that one save
  // had overwritten another.
  EXPECT_EQ(stored().revision, static_cast<std::uint64_t>(saved.load()));
}

}  // namespace
}  // namespace quorvel::settings_commands
