/*
 * Checks how DictationSettings is turned into JSON and back, through a compact text form in
 * declaration order and a tree form with sorted keys. The tests write a document, read it again
 * and compare it with the defaults, or read hand-made JSON and compare it with
 * before_migrations(). Missing members are filled in, unknown ones are ignored, and one bad value
 * refuses the whole document. The readers differ on repeated keys: the text reader refuses them,
 * while a tree has already dropped the earlier value.
 */
#include "src/settings/document.hpp"

#include <gtest/gtest.h>

namespace quorvel::settings {
namespace {

// Compared byte for byte with to_text, so adding, moving or changing a default member means
// changing this text and the member counts in the tests below.
constexpr std::string_view kDefaultText =
    R"({"schemaVersion":1,"revision":0,"asrModel":"qwen3-asr-flash-realtime","recognitionLanguage":"auto",)"
    R"("outputLanguage":"keepOriginal","microphoneId":null,"cleanupLevel":"light","textModel":"qwen3.7-flash",)"
    R"("speechProviders":[],"textProviders":[],"shortcuts":[{"target":"dictation","keyCode":49,"modifiers":4},)"
    R"({"target":"voiceAssistant","keyCode":49,"modifiers":5},{"target":"polish","keyCode":18,"modifiers":5},)"
    R"({"target":"translate","keyCode":19,"modifiers":5},{"target":"rewrite","keyCode":20,"modifiers":5}],)"
    R"("translationTarget":"autoOpposite","uiLanguage":"zh-CN","autoCheckUpdates":true,"showIdleAnchor":true,)"
    R"("autoPaste":true,"restoreClipboard":true,"playStartSound":true,"playStopSound":false,"overlayPlacements":[],)"
    R"("contextAwarenessEnabled":true,"contextSources":{"application":true,"selectedText":true,"screenOcr":true,)"
    R"("screenImage":false},"contextMigrationVersion":1,"styleSelections":{"zhCn":{"personal":)"
    R"("style-zh-personal-natural","work":"style-zh-work-natural","email":"style-zh-email-natural","other":)"
    R"("style-zh-other-natural"},"enUs":{"personal":"style-en-personal-natural","work":"style-en-work-natural",)"
    R"("email":"style-en-email-natural","other":"style-en-other-natural"}},"appCategoryAssignments":[],)"
    R"("styleMigrationVersion":1})";

// What a reader gives for a document that names no members. Both migration versions are 0 here,
// unlike in a default-constructed object, so a stored document without the markers is seen as not
// yet migrated.
DictationSettings before_migrations() {
  DictationSettings settings;
  settings.context_migration_version = 0;
  settings.style_migration_version = 0;
  return settings;
}

TEST(DictationSettings, DefaultDocumentIsWrittenCompactlyInDeclarationOrder) {
  const DictationSettings defaults;
  EXPECT_EQ(to_text(defaults), kDefaultText);
  EXPECT_EQ(json::parse(to_text(defaults)).size(), 26u);
  EXPECT_EQ(from_text(to_text(defaults)), defaults);
}

TEST(DictationSettings, TreeFormListsEveryObjectByKeyBytes) {
  // Sorting applies inside nested objects too: a shortcut reads keyCode, modifiers, target here,
  // while the text form starts with target.
  const std::string sorted = json::write(to_tree(DictationSettings{}));
  EXPECT_TRUE(sorted.starts_with(R"({"appCategoryAssignments":[],"asrModel":)")) << sorted;
  EXPECT_TRUE(sorted.ends_with(R"("uiLanguage":"zh-CN"})")) << sorted;
  EXPECT_NE(sorted.find(R"({"keyCode":49,"modifiers":4,"target":"dictation"})"), std::string::npos);
  EXPECT_NE(sorted.find(R"("contextSources":{"application":true,"screenImage":false,"screenOcr":true,)"
                        R"("selectedText":true})"),
            std::string::npos);
  EXPECT_EQ(from_tree(to_tree(DictationSettings{})), DictationSettings{});
}

TEST(DictationSettings, MigrationErrorsAreWrittenButNeverRead) {
  DictationSettings failed;
  failed.context_migration_error = "CONTEXT_MIGRATION_FAILED";
  failed.style_migration_error = "STYLE_MIGRATION_FAILED";
  const std::string text = to_text(failed);
  // The two error members are written when they are set, which takes the count from 26 to 28.
  EXPECT_EQ(json::parse(text).size(), 28u);
  EXPECT_NE(
      text.find(R"("contextMigrationVersion":1,"contextMigrationError":"CONTEXT_MIGRATION_FAILED","styleSelections")"),
      std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("styleMigrationVersion":1,"styleMigrationError":"STYLE_MIGRATION_FAILED"})"));
  EXPECT_EQ(from_text(text), DictationSettings{});
  EXPECT_EQ(from_tree(to_tree(failed)), DictationSettings{});
  // Both errors have the wrong type here and the read still succeeds, because the readers skip
  // these keys without decoding their values.
  EXPECT_EQ(from_text(R"({"contextMigrationError":5,"styleMigrationError":{"a":[]}})"), before_migrations());
}

TEST(DictationSettings, MissingMembersTakeDefaultsButMigrationVersionsTakeZero) {
  EXPECT_EQ(from_text("{}"), before_migrations());
  EXPECT_EQ(from_tree(json::Value::object()), before_migrations());

  DictationSettings expected = before_migrations();
  expected.revision = 9;
  // An empty string and null are different values for this member: "" is kept as a present but
  // empty id, and null gives nullopt.
  expected.microphone_id = "";
  // Keys are matched by exact case, so "Revision" counts as unknown and neither replaces the 9 nor
  // counts as a repeat.
  EXPECT_EQ(from_text(R"({"revision":9,"microphoneId":"","Revision":3,"unknown":{"x":[1,2]}})"), expected);
  EXPECT_EQ(from_text(R"({"microphoneId":null})").microphone_id, std::nullopt);
  EXPECT_EQ(from_text(R"({"revision":18446744073709551615})").revision, 18446744073709551615ull);
  // The values are the ends of the ranges: displayId is unsigned 32-bit, x and y are signed
  // 32-bit. One step beyond is refused, as the table of refused texts below shows for 4294967296
  // and 2147483648. The extra z is ignored.
  EXPECT_EQ(from_text(R"({"overlayPlacements":[{"displayId":4294967295,"x":-2147483648,"y":2147483647,"z":0}]})")
                .overlay_placements,
            (std::vector<OverlayPlacement>{{4294967295u, -2147483648, 2147483647}}));
  EXPECT_EQ(from_text(R"({"overlayPlacements":[[7,1,-1]]})").overlay_placements,
            (std::vector<OverlayPlacement>{{7, 1, -1}}));
  // Defaults are filled in member by member inside a nested object too, so naming screenImage
  // leaves the other three sources at true.
  EXPECT_EQ(from_text(R"({"contextSources":{"screenImage":true}})").context_sources,
            (ContextSources{true, true, true, true}));
  // A shortcut may lack its keyCode, which then reads as nullopt, but one without a target is
  // refused.
  EXPECT_EQ(from_text(R"({"shortcuts":[{"target":"polish","modifiers":5}]})").shortcuts,
            (std::vector<shortcuts::ShortcutBinding>{{std::nullopt, 5, shortcuts::ShortcutTarget::Polish}}));
}

TEST(DictationSettings, PositionalArrayForm) {
  DictationSettings expected = before_migrations();
  expected.revision = 5;
  expected.asr_model = "x";
  // Values are assigned by position: 1 is the schema version, 5 the revision and "x" the model.
  // Members past the end of the array take the same defaults as missing keys.
  EXPECT_EQ(from_text(R"([1,5,"x"])"), expected);
  EXPECT_EQ(from_text("[]"), before_migrations());

  // All 26 readable members in order (a document without errors writes exactly those); one more fails.
  json::Ordered positional = json::Ordered::array();
  for (const auto& item : json::encode(DictationSettings{})) positional.push_back(item);
  ASSERT_EQ(positional.size(), 26u);
  EXPECT_EQ(from_text(json::write(positional)), DictationSettings{});
  // A 27th value has no member to go to, and the reader throws instead of ignoring it, unlike an
  // unknown key in an object.
  positional.push_back(1);
  EXPECT_THROW(from_text(json::write(positional)), Failure);
}

TEST(DictationSettings, RefusesTheWholeDocumentOnOneBadMember) {
  // These fall into groups: null for a member that is not optional, numbers that are negative,
  // fractional, in exponent form or out of range, wrong types, words outside a fixed set, repeated
  // keys, nested objects with a required member missing, and a top level that is neither object
  // nor array.
  constexpr std::string_view kRefused[] = {
      R"({"asrModel":null})",
      R"({"revision":-1})",
      R"({"revision":1.5})",
      R"({"revision":1e2})",
      R"({"revision":18446744073709551616})",
      R"({"schemaVersion":65536})",
      R"({"contextMigrationVersion":-1})",
      R"({"autoPaste":1})",
      R"({"recognitionLanguage":"fr-FR"})",
      R"({"cleanupLevel":null})",
      R"({"revision":1,"revision":2})",
      R"({"overlayPlacements":[{"displayId":1,"x":0}]})",
      R"({"overlayPlacements":[{"displayId":4294967296,"x":0,"y":0}]})",
      R"({"overlayPlacements":[{"displayId":1,"x":0,"y":null}]})",
      R"({"overlayPlacements":[{"displayId":1,"x":2147483648,"y":0}]})",
      R"({"contextSources":{"application":"yes"}})",
      R"({"shortcuts":[{"keyCode":49,"modifiers":4}]})",
      R"({"speechProviders":[{"id":"a"}]})",
      R"({"styleSelections":{"zhCn":{"personal":"a","work":"b","email":"c","other":"d"}}})",
      R"({"appCategoryAssignments":[{"app":{"bundleId":"x"},"category":"work"}]})",
      R"("settings")",
      "1",
      "true",
      "null",
  };
  for (const auto text : kRefused) {
    try {
      from_text(text);
      // Without this, a text that was accepted by mistake would pass silently, since the code is
      // compared in the handler.
      ADD_FAILURE() << "read: " << text;
    } catch (const Failure& failure) { EXPECT_EQ(failure.code(), json::kInvalid) << text; }
  }
}

TEST(DictationSettings, TreeReaderTakesTheLaterOfARepeatedKey) {
  // The tree's parser keeps the last occurrence; only the text reader refuses repeats.
  const auto tree = json::Value::parse(R"({"revision":1,"revision":2})");
  EXPECT_EQ(from_tree(tree).revision, 2u);
}

TEST(DictationSettings, CopiesAreIndependent) {
  DictationSettings original;
  original.speech_providers.push_back(Provider{.id = "a"});
  DictationSettings copy = original;
  // Changing an element and removing another cover both ways in which shared storage would show up
  // in the original.
  copy.speech_providers[0].id = "b";
  copy.shortcuts.pop_back();
  EXPECT_EQ(original.speech_providers[0].id, "a");
  EXPECT_EQ(original.shortcuts.size(), 5u);
}

}  // namespace
}  // namespace quorvel::settings
