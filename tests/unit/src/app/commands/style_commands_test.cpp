/*
 * Calls the writing-style commands by name and compares their JSON text, together with the stored
 * settings and the change events. Two sources are in play: style entries, inserted here straight
 * into the store with sealed fields, and the dictation settings document. Reading the selected
 * style follows the entries, while selecting one writes only to the document. Candidate
 * applications combine a scripted history with the document's assignments, and presentations look
 * them up among installed desktop entries.
 */
#include "src/app/commands/style_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "src/app/commands/settings_commands.hpp"
#include "src/entries/entries.hpp"
#include "src/settings/store.hpp"
#include "tests/support/app_fakes.hpp"
#include "tests/support/scoped_desktop.hpp"

namespace quorvel::style_commands {
namespace {

using settings::DictationSettings;
using styles::AppIdentity;

// Stands in for the dictation history. An empty optional is a record without a known application
// and still takes up a position.
class FakeHistoryTargets final : public HistoryTargets {
 public:
  std::vector<std::optional<AppIdentity>> target_applications() override {
    if (fail) throw Failure("LOCAL_HISTORY_INVALID");
    return targets;
  }
  std::vector<std::optional<AppIdentity>> targets;
  bool fail = false;
};

// Fills the first identity field, which becomes a "bundle:" key in presentations; the second, left
// empty here, becomes a "path:" key.
AppIdentity app_id(std::string id, std::string name = "proc") { return {std::move(id), std::nullopt, std::move(name)}; }

class StyleCommandsTest : public testing::AppTest {
 public:
  // The fixture keeps only a plain pointer to the fake, so that tests can script it after the
  // application context has taken it over.
  StyleCommandsTest() { history = install(app.history_targets, std::make_unique<FakeHistoryTargets>()); }

  // The ok flag is dropped, so an error shows up as its quoted code.
  std::string answer(std::string_view name, const json::Ordered& args = json::Ordered::object()) {
    return json::write(call(name, args).value);
  }
  // The title holds the category and the body the variant. Each is sealed with the entry's kind,
  // id and field, so these must match the row for the command to open them. The store stays locked
  // until the row is in.
  void style_entry(std::string_view id, std::int64_t created, std::string_view title, std::string_view body) {
    const auto locked = app.store.lock();
    locked.db()
        .prepare(
            "INSERT INTO local_entries(id,kind,title_cipher,body_cipher,keyboard_enabled,created_at_unix) "
            "VALUES(?1,'style',?2,?3,0,?4)")
        .bind(1, id)
        .bind(2, storage::seal_field(locked.key(), "style", id, storage::SealedField::Title, title))
        .bind(3, storage::seal_field(locked.key(), "style", id, storage::SealedField::Body, body))
        .bind(4, created)
        .run();
  }
  DictationSettings stored() { return settings::dictation_settings(app.store); }

  FakeHistoryTargets* history;
};

TEST_F(StyleCommandsTest, ListsTheBuiltInStylesInListOrder) {
  EXPECT_EQ(answer("list_writing_styles"), json::to_text(styles::builtin_writing_styles()));
  // The count guards against both sides of the comparison above being empty.
  EXPECT_EQ(json::parse(answer("list_writing_styles")).size(), 24u);
}

TEST_F(StyleCommandsTest, TheSelectedStyleIsTheNewestStyleEntryOrOtherNatural) {
  EXPECT_EQ(answer("get_selected_style"), R"({"category":"other","variant":"natural"})");
  style_entry("a", 10, "Work", "formal");  // older entries are never consulted
  style_entry("b", 20, "email", "concise");
  EXPECT_EQ(answer("get_selected_style"), R"({"category":"email","variant":"concise"})");
  // The capital letter makes the newest entry invalid. The command reports that instead of falling
  // back to entry b.
  style_entry("c", 30, "email", "Casual");
  EXPECT_EQ(answer("get_selected_style"), R"("LOCAL_STYLE_INVALID")");
}

TEST_F(StyleCommandsTest, SelectingAStyleChangesExactlyTheCategorysTwoSlots) {
  style_entry("a", 10, "work", "concise");  // migrated on the first read; never written afterwards
  // Reading first lets the migration of entry a happen before the expected document is taken, so
  // that only the selection differs afterwards.
  DictationSettings expected = stored();
  // One category covers a Chinese and an English slot, and both change in a single save, hence one
  // revision step.
  expected.style_selections.zh_cn.email = "style-zh-email-formal";
  expected.style_selections.en_us.email = "style-en-email-formal";
  ++expected.revision;

  EXPECT_EQ(answer("select_style", {{"category", "email"}, {"variant", "formal"}}), "null");
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(events->payloads(settings_commands::kSettingsChangedEvent),
            std::vector<std::string>{settings::to_text(expected)});
  // The selection went to the document, so this command still answers from the entry.
  EXPECT_EQ(answer("get_selected_style"), R"({"category":"work","variant":"concise"})");

  // An unknown category and a variant in the wrong case are both refused, and neither may touch
  // the document.
  for (const auto& [category, variant] : {std::pair{"mail", "formal"}, std::pair{"email", "Formal"}})
    EXPECT_EQ(answer("select_style", {{"category", category}, {"variant", variant}}), R"("LOCAL_STYLE_INVALID")");
  EXPECT_EQ(stored(), expected);
}

TEST_F(StyleCommandsTest, SelectingAnswersTheSavesCode) {
  // Written past the settings code, which gives the save a document version it refuses; the
  // command must pass that code on unchanged.
  app.store.lock().db().execute(
      "INSERT INTO local_settings(key,value) VALUES('dictation_settings','{\"schemaVersion\":3}')");
  EXPECT_EQ(answer("select_style", {{"category", "email"}, {"variant", "formal"}}),
            R"("SETTINGS_VERSION_UNSUPPORTED")");
}

TEST_F(StyleCommandsTest, CandidatesComeFromTheNewestTwentyRecordsThenTheAssignments) {
  // Five more than the limit: positions 0 to 19 count, and 20 to 24 must not appear unless an
  // assignment names them.
  for (int i = 0; i < 25; ++i) history->targets.push_back(app_id("com.example.app" + std::to_string(i)));
  history->targets[1] = std::nullopt;                                  // counts towards the twenty
  history->targets[2] = app_id("COM.EXAMPLE.APP0");                    // the same application again
  history->targets[3] = AppIdentity{std::nullopt, std::nullopt, "x"};  // not usable
  DictationSettings document = stored();
  document.app_category_assignments = {
      {app_id("com.example.app5", "assigned"), styles::StyleCategory::Work},
      {app_id("com.example.app22"), styles::StyleCategory::Email},  // beyond the twenty: appended
  };
  settings::save_dictation_settings(app.store, document);

  std::vector<AppIdentity> expected;
  for (int i = 0; i < 20; ++i) {
    // Positions 1 to 3 are the empty, repeated and unusable records. Seventeen of the twenty
    // remain, and nothing from beyond moves up to fill the gaps.
    if (i >= 1 && i <= 3) continue;
    expected.push_back(app_id("com.example.app" + std::to_string(i)));
  }
  // With 1 to 3 gone the list starts 0, 4, 5, so app5 sits at index 2. The assignment's identity
  // replaces the one from history, which shows in the name.
  expected[2] = app_id("com.example.app5", "assigned");  // at its history position
  expected.push_back(app_id("com.example.app22"));
  EXPECT_EQ(answer("list_style_app_candidates"), json::to_text(expected));
}

TEST_F(StyleCommandsTest, CandidatesFailWhenAReadFails) {
  // The history's own code is replaced by the command's, and an unreadable settings document below
  // gives the same answer.
  history->fail = true;
  EXPECT_EQ(answer("list_style_app_candidates"), R"("STYLE_APPS_READ_FAILED")");
  history->fail = false;
  app.store.lock().db().execute("INSERT INTO local_settings(key,value) VALUES('dictation_settings',1)");
  EXPECT_EQ(answer("list_style_app_candidates"), R"("STYLE_APPS_READ_FAILED")");
}

TEST_F(StyleCommandsTest, PresentationsKeepTheOrderAndLookUpOnlyInstalledEntries) {
  const std::string fixtures = QUORVEL_FIXTURES;
  // A data home that does not exist hides the entries of the person running the tests, leaving the
  // fixtures as the source. Both variables must be set before the platform is built.
  setenv("XDG_DATA_HOME", (home.path() / "nothing").c_str(), 1);
  setenv("XDG_DATA_DIRS", (fixtures + "/xdg-data").c_str(), 1);
  const native::ScopedPlatform platform;  // reads the folders as the start-up does
  EXPECT_EQ(answer("resolve_style_app_presentations", {{"apps", json::Ordered::array()}}), "[]");
  // Holds one application twice, one known by path alone and one not installed: each input gets
  // its own answer, in order, without merging.
  const json::Ordered apps = json::encode(std::vector<AppIdentity>{
      app_id("org.example.Large", "large"),
      AppIdentity{std::nullopt, std::string("Not/Absolute.app"), "bad"},
      app_id("org.example.Unknown"),
      app_id("org.example.Large", "large"),
  });
  // The name comes from the installed entry and not from the identity's "large". Bundle keys are
  // lower-cased while the path keeps its case, and a failed lookup leaves nulls instead of failing
  // the call.
  EXPECT_EQ(answer("resolve_style_app_presentations", {{"apps", apps}}),
            R"([{"stableKey":"bundle:org.example.large","displayName":"Large Icons Only","iconDataUrl":null},)"
            R"({"stableKey":"path:Not/Absolute.app","displayName":null,"iconDataUrl":null},)"
            R"({"stableKey":"bundle:org.example.unknown","displayName":null,"iconDataUrl":null},)"
            R"({"stableKey":"bundle:org.example.large","displayName":"Large Icons Only","iconDataUrl":null}])");
  const json::Value editor =
      json::parse(answer("resolve_style_app_presentations",
                         {{"apps", json::encode(std::vector<AppIdentity>{app_id("org.example.Editor")})}}));
  EXPECT_EQ(editor[0]["displayName"], "Example Editor");
  EXPECT_TRUE(editor[0]["iconDataUrl"].get<std::string>().starts_with("data:image/png;base64,"));
  // The environment belongs to the whole process, so tests that run later would otherwise see the
  // fixture folders.
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DATA_DIRS");

  // A value that is not an array fails while the arguments are decoded, so the call itself is not
  // ok.
  const commands::Answer not_array = call("resolve_style_app_presentations", {{"apps", "x"}});
  EXPECT_FALSE(not_array.ok);
  EXPECT_NE(json::write(not_array.value).find("invalid args `apps`"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::style_commands
