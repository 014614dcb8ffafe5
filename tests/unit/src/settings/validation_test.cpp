/*
 * Checks which settings documents are accepted, which error code a refused one gets, and how the
 * custom provider behind a model setting is found. Most rules sit in a table whose entries each
 * alter a default document, which is then validated and must come out unchanged. Because only one
 * code is returned, several entries break two rules at once to fix the order of the checks. The
 * remaining tests cover when live text needs a model, how saving a provider also selects it, and
 * when images may be sent. Small builders supply providers, app assignments and shortcut bindings.
 */
#include "src/settings/validation.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "src/settings/selection.hpp"

namespace quorvel::settings {
namespace {

using shortcuts::ShortcutBinding;
using shortcuts::ShortcutTarget;

// Lower-case hex letters matter here: a later case selects the same id in upper case and must not
// find it.
constexpr std::string_view kSpeechId = "6f1c2a4e-8b3d-4f7a-9c0e-1d2b3a4c5e6f";
constexpr std::string_view kTextId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The protocol is a parameter so that a case can place an otherwise well-formed provider in the
// wrong list, and the URL is one so that it can be made unparsable. The other fields are fixed to
// values that pass validation.
Provider provider(std::string_view id, std::string_view protocol_name,
                  std::string_view url = "https://api.example.com/v1") {
  Provider p;
  p.id = std::string(id);
  p.name = "endpoint";
  p.base_url = std::string(url);
  p.model = "model-1";
  p.timeout_seconds = 30;
  p.protocol = std::string(protocol_name);
  return p;
}

// The default id matches `custom_model(kSpeechId)`, so a case can add this provider and select it
// without repeating the id. Adding it twice yields a duplicate id.
Provider speech(std::string_view id = kSpeechId) { return provider(id, protocol::kOpenAiTranscriptions); }
Provider chat(std::string_view id = kTextId) { return provider(id, protocol::kOpenAiChat); }

// Either identity can be left out: pass `std::nullopt` first to identify an application by path
// alone. The display name and category stay constant, so cases differ only in how the application
// is identified.
styles::AppCategoryAssignment assignment(std::optional<std::string> bundle_id, std::optional<std::string> path = {}) {
  return {styles::AppIdentity{std::move(bundle_id), std::move(path), "Mail"}, murmelin_core::StyleCategory::Email};
}

// Replaces the binding of `target` in the defaults.
void set_binding(DictationSettings& s, ShortcutTarget target, std::optional<std::uint16_t> key,
                 std::uint16_t modifiers) {
  // Indexing by the enum value relies on the default list holding the binding for target n at
  // position n. An absent key means a modifier-only shortcut, which is not the same as key 0, the
  // A key. The modifiers form a bit mask: in the cases 1 is Control, 4 left Option, 8 right Option
  // and 64 Command, so 65 is Control+Command and 12 is both Options.
  s.shortcuts[static_cast<std::size_t>(target)] = ShortcutBinding{key, modifiers, target};
}

// The document passed to `change` is a default one, so whatever the change leaves alone is valid
// and the outcome comes from the change itself. An empty `error` means the document must be
// accepted. The `std::function` member is why the table is `const` and not `constexpr`.
struct ValidationCase {
  std::string_view what;
  std::function<void(DictationSettings&)> change;
  std::optional<std::string_view> error;
};

// Limits are inclusive and text is measured in bytes: 128 bytes pass for a speech model and 129
// fail, 1024 pass for a microphone and 1025 fail, 32 overlay placements pass and 33 fail. The two
// model ids follow different rules: a space is accepted in the text model but refused in the
// speech model, where control characters and Unicode spaces such as U+3000 are refused too, while
// other non-ASCII letters pass.
const ValidationCase kValidationCases[] = {
    {"the default document", [](DictationSettings&) {}, std::nullopt},
    // migration versions and their order against the style rules
    {"context version 2", [](DictationSettings& s) { s.context_migration_version = 2; }, kContextVersionUnsupported},
    {"context version 2 beats a bad style slot",
     [](DictationSettings& s) {
       // Both values are bad, and the context version must be the one reported, so it has to be
       // checked before the style slots.
       s.context_migration_version = 2;
       s.style_selections.zh_cn.work = "nope";
     },
     kContextVersionUnsupported},
    {"context version 0", [](DictationSettings& s) { s.context_migration_version = 0; }, std::nullopt},
    {"style version 2", [](DictationSettings& s) { s.style_migration_version = 2; }, kStyleVersionUnsupported},
    {"a bad style slot beats style version 2",
     [](DictationSettings& s) {
       // Here the order is reversed: the style slots are checked before the style version, so the
       // slot error wins. Together with the context version case this gives context version, then
       // slots, then style version.
       s.style_migration_version = 2;
       s.style_selections.en_us.other = "style-en-other-Natural";
     },
     kStyleSelectionInvalid},
    // style slots
    {"zh work slot with an English style",
     [](DictationSettings& s) { s.style_selections.zh_cn.work = "style-en-work-concise"; }, kStyleSelectionInvalid},
    {"zh work slot with an email style",
     [](DictationSettings& s) { s.style_selections.zh_cn.work = "style-zh-email-concise"; }, kStyleSelectionInvalid},
    {"zh work slot formal", [](DictationSettings& s) { s.style_selections.zh_cn.work = "style-zh-work-formal"; },
     std::nullopt},
    {"en email slot empty", [](DictationSettings& s) { s.style_selections.en_us.email = ""; }, kStyleSelectionInvalid},
    // application assignments
    {"two distinct assignments",
     [](DictationSettings& s) {
       // One application is known by bundle id and the other by path, so nothing repeats. The path
       // has to end in lower-case ".app"; the same path ending in ".APP" is refused in a later
       // case.
       s.app_category_assignments = {assignment("com.apple.mail"), assignment(std::nullopt, "/Applications/Foo.app")};
     },
     std::nullopt},
    {"bundle ids differing in case",
     [](DictationSettings& s) {
       // Bundle ids are compared without regard to case, so these two name the same application
       // and count as a duplicate.
       s.app_category_assignments = {assignment("com.apple.mail"), assignment("COM.Apple.Mail")};
     },
     kStyleAppAssignmentInvalid},
    {"an unusable application",
     [](DictationSettings& s) { s.app_category_assignments = {assignment(std::nullopt, "/Applications/Foo.APP")}; },
     kStyleAppAssignmentInvalid},
    {"a bad assignment beats style version 2",
     [](DictationSettings& s) {
       // App assignments, like the style slots, are checked before the style version. A bundle id
       // of a single space counts as unusable.
       s.style_migration_version = 2;
       s.app_category_assignments = {assignment(" ")};
     },
     kStyleAppAssignmentInvalid},
    // document shape
    {"schema version 0", [](DictationSettings& s) { s.schema_version = 0; }, kSettingsInvalid},
    {"schema version 2", [](DictationSettings& s) { s.schema_version = 2; }, kSettingsInvalid},
    {"ui language of two letters", [](DictationSettings& s) { s.ui_language = "en"; }, kSettingsInvalid},
    {"ui language en-US", [](DictationSettings& s) { s.ui_language = "en-US"; }, std::nullopt},
    {"translation target capitalised", [](DictationSettings& s) { s.translation_target = "Chinese"; },
     kSettingsInvalid},
    {"translation target english", [](DictationSettings& s) { s.translation_target = "english"; }, std::nullopt},
    {"empty text model", [](DictationSettings& s) { s.text_model = ""; }, kSettingsInvalid},
    {"text model of 129 bytes", [](DictationSettings& s) { s.text_model = std::string(129, 'm'); }, kSettingsInvalid},
    {"text model with a space", [](DictationSettings& s) { s.text_model = "my model"; }, std::nullopt},
    {"32 overlay placements", [](DictationSettings& s) { s.overlay_placements.resize(32); }, std::nullopt},
    {"33 overlay placements", [](DictationSettings& s) { s.overlay_placements.resize(33); }, kSettingsInvalid},
    {"four bindings", [](DictationSettings& s) { s.shortcuts.pop_back(); }, kSettingsInvalid},
    {"six bindings", [](DictationSettings& s) { s.shortcuts.push_back(s.shortcuts[0]); }, kSettingsInvalid},
    // shortcut table
    {"polish twice, no rewrite", [](DictationSettings& s) { s.shortcuts[4].target = ShortcutTarget::Polish; },
     shortcuts::kBindingInvalid},
    {"bare F5", [](DictationSettings& s) { set_binding(s, ShortcutTarget::Polish, 96, 0); }, std::nullopt},
    {"bare Space", [](DictationSettings& s) { set_binding(s, ShortcutTarget::Polish, 49, 0); },
     shortcuts::kBindingInvalid},
    {"bare A", [](DictationSettings& s) { set_binding(s, ShortcutTarget::Polish, 0, 0); }, shortcuts::kBindingInvalid},
    {"fn with modifiers", [](DictationSettings& s) { set_binding(s, ShortcutTarget::Polish, 63, 5); },
     shortcuts::kBindingInvalid},
    {"key 127", [](DictationSettings& s) { set_binding(s, ShortcutTarget::Polish, 127, 5); },
     shortcuts::kBindingInvalid},
    {"modifiers 256", [](DictationSettings& s) { set_binding(s, ShortcutTarget::Polish, 0, 256); },
     shortcuts::kBindingInvalid},
    {"Control+Space", [](DictationSettings& s) { set_binding(s, ShortcutTarget::Dictation, 49, 1); },
     shortcuts::kReservedShortcut},
    {"Command+Space", [](DictationSettings& s) { set_binding(s, ShortcutTarget::Dictation, 49, 64); },
     shortcuts::kReservedShortcut},
    {"Control+Command+Space", [](DictationSettings& s) { set_binding(s, ShortcutTarget::Dictation, 49, 65); },
     std::nullopt},
    {"Command+Shift+Q", [](DictationSettings& s) { set_binding(s, ShortcutTarget::Polish, 12, 80); },
     shortcuts::kReservedShortcut},
    {"Control+Q", [](DictationSettings& s) { set_binding(s, ShortcutTarget::Polish, 12, 1); }, std::nullopt},
    {"Command+1 reserved before it conflicts",
     [](DictationSettings& s) {
       // The two bindings are identical and also reserved. The reserved code must win, so a
       // binding is tested against the reserved list before it is compared with the others.
       // Reserved combinations match on the exact mask: Space is refused with 1 or with 64, yet
       // accepted with 65.
       set_binding(s, ShortcutTarget::Polish, 18, 64);
       set_binding(s, ShortcutTarget::Translate, 18, 64);
     },
     shortcuts::kReservedShortcut},
    {"modifier-only right Option",
     [](DictationSettings& s) { set_binding(s, ShortcutTarget::Dictation, std::nullopt, 8); }, std::nullopt},
    {"modifier-only left Option",
     [](DictationSettings& s) { set_binding(s, ShortcutTarget::Dictation, std::nullopt, 4); }, std::nullopt},
    {"modifier-only Control", [](DictationSettings& s) { set_binding(s, ShortcutTarget::Dictation, std::nullopt, 1); },
     shortcuts::kBindingInvalid},
    {"modifier-only both Options",
     [](DictationSettings& s) { set_binding(s, ShortcutTarget::Dictation, std::nullopt, 12); },
     shortcuts::kBindingInvalid},
    {"two modifier-only left Option",
     [](DictationSettings& s) {
       // Modifier-only bindings conflict with each other when their masks are equal. A lone left
       // Option does not conflict with Option+Space, as the next case shows, because one has a key
       // and the other has none.
       set_binding(s, ShortcutTarget::Dictation, std::nullopt, 4);
       set_binding(s, ShortcutTarget::Rewrite, std::nullopt, 4);
     },
     kShortcutConflict},
    {"modifier-only left Option beside Option+Space",
     [](DictationSettings& s) { set_binding(s, ShortcutTarget::Rewrite, std::nullopt, 4); }, std::nullopt},
    {"same key and modifiers twice", [](DictationSettings& s) { set_binding(s, ShortcutTarget::Rewrite, 18, 5); },
     kShortcutConflict},
    {"a later invalid binding after a conflict is never reached",
     [](DictationSettings& s) {
       // Key 18 with mask 5 is already taken by a default binding that comes before Translate. The
       // walk stops there, so the invalid bare A on Rewrite, the last entry, is not reported.
       // Checking all bindings for validity first and for conflicts afterwards would change the
       // result.
       set_binding(s, ShortcutTarget::Translate, 18, 5);
       set_binding(s, ShortcutTarget::Rewrite, 0, 0);
     },
     kShortcutConflict},
    // providers
    {"a speech and a text provider selected",
     [](DictationSettings& s) {
       s.speech_providers = {speech()};
       s.text_providers = {chat()};
       // A model setting selects a custom provider through the "custom:" prefix followed by the
       // provider's id. Both selections resolve here, each in its own list.
       s.asr_model = custom_model(kSpeechId);
       s.text_model = custom_model(kTextId);
     },
     std::nullopt},
    {"33 invalid speech providers: the count first",
     [](DictationSettings& s) { s.speech_providers.assign(33, provider("bad", "x", "no url")); },
     kProviderConfigInvalid},
    {"32 speech providers of distinct ids",
     [](DictationSettings& s) {
       for (int i = 0; i < 32; ++i) {
         char id[40];
         // Twelve padded digits complete the usual 36-character id, so i = 31 ends in
         // "000000000031". With the terminating NUL that takes 37 of the 40 bytes. The ids must
         // differ, or the duplicate check would refuse the list before the limit of 32 is shown to
         // be allowed.
         std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
         s.speech_providers.push_back(speech(id));
       }
     },
     std::nullopt},
    {"provider URL unparsable",
     [](DictationSettings& s) { s.speech_providers = {provider(kSpeechId, protocol::kOpenAiTranscriptions, "x")}; },
     kProviderUrlInvalid},
    {"chat provider among speech providers", [](DictationSettings& s) { s.speech_providers = {chat()}; },
     kProviderProtocolInvalid},
    {"speech provider among text providers", [](DictationSettings& s) { s.text_providers = {speech()}; },
     kProviderProtocolInvalid},
    {"repeated speech provider id",
     [](DictationSettings& s) {
       // Ids must be unique within one list.
       s.speech_providers = {speech(), speech()};
     },
     kProviderConfigInvalid},
    {"a speech and a text provider share an id",
     [](DictationSettings& s) {
       // Uniqueness does not reach across the lists: the same id may stand for a speech and a text
       // provider, because each model setting is looked up only in its own list.
       s.speech_providers = {speech(kSpeechId)};
       s.text_providers = {chat(kSpeechId)};
     },
     std::nullopt},
    {"speech model names a text provider",
     [](DictationSettings& s) {
       // The id exists, but only among the text providers, so the speech model does not find it. A
       // bare "custom:" fails in the same way: it is treated as a selection with an empty id, not
       // as an ordinary model name.
       s.text_providers = {chat()};
       s.asr_model = custom_model(kTextId);
     },
     kProviderNotFound},
    {"custom: alone", [](DictationSettings& s) { s.asr_model = "custom:"; }, kProviderNotFound},
    {"text model custom: alone", [](DictationSettings& s) { s.text_model = "custom:"; }, kProviderNotFound},
    {"provider id in another case",
     [](DictationSettings& s) {
       s.speech_providers = {speech()};
       // This is `kSpeechId` in upper case. Provider ids are compared exactly, unlike the bundle
       // ids above.
       s.asr_model = "custom:6F1C2A4E-8B3D-4F7A-9C0E-1D2B3A4C5E6F";
     },
     kProviderNotFound},
    // speech model id
    {"speech model with a space", [](DictationSettings& s) { s.asr_model = "qwen asr"; }, kSettingsInvalid},
    {"speech model with a no-break space", [](DictationSettings& s) { s.asr_model = "qwen\u00A0asr"; },
     kSettingsInvalid},
    {"speech model with a line feed", [](DictationSettings& s) { s.asr_model = "qwen\nasr"; }, kSettingsInvalid},
    {"speech model with U+0085", [](DictationSettings& s) { s.asr_model = "qwen\u0085"; }, kSettingsInvalid},
    {"speech model with U+3000", [](DictationSettings& s) { s.asr_model = "qwen\u3000"; }, kSettingsInvalid},
    {"speech model with DEL", [](DictationSettings& s) { s.asr_model = "qwen\x7f"; }, kSettingsInvalid},
    {"speech model with U+009F", [](DictationSettings& s) { s.asr_model = "qwen\u009F"; }, kSettingsInvalid},
    {"speech model non-ASCII letters", [](DictationSettings& s) { s.asr_model = "模型-ü"; }, std::nullopt},
    {"speech model of 128 bytes", [](DictationSettings& s) { s.asr_model = std::string(128, 'a'); }, std::nullopt},
    {"speech model of 129 bytes", [](DictationSettings& s) { s.asr_model = std::string(129, 'a'); }, kSettingsInvalid},
    {"empty speech model", [](DictationSettings& s) { s.asr_model = ""; }, kSettingsInvalid},
    // microphone
    {"microphone of 1024 bytes", [](DictationSettings& s) { s.microphone_id = std::string(1024, 'm'); }, std::nullopt},
    {"microphone empty", [](DictationSettings& s) { s.microphone_id = ""; }, kSettingsInvalid},
    {"microphone of 1025 bytes", [](DictationSettings& s) { s.microphone_id = std::string(1025, 'm'); },
     kSettingsInvalid},
    {"microphone with NUL", [](DictationSettings& s) { s.microphone_id = std::string("a\0b", 3); }, kSettingsInvalid},
    // accepted as they are
    {"revision at its maximum", [](DictationSettings& s) { s.revision = UINT64_MAX; }, std::nullopt},
    {"every switch flipped",
     [](DictationSettings& s) {
       // None of these switches is tied to another by a rule, so turning them all off together
       // must still validate.
       s.auto_paste = s.restore_clipboard = s.play_start_sound = s.context_awareness_enabled = false;
       s.context_sources = {false, false, false, true};
     },
     std::nullopt},
};

TEST(SettingsValidation, EveryRuleInItsOrder) {
  for (const auto& c : kValidationCases) {
    DictationSettings settings;
    c.change(settings);
    // The copy is taken after the change, so the second comparison shows that `validate` only
    // reports and does not repair or normalise the document, whether it accepts or refuses it.
    const DictationSettings before = settings;
    EXPECT_EQ(validate(settings), c.error) << c.what;
    EXPECT_EQ(settings, before) << c.what;
  }
}

struct LiveTextCase {
  OutputLanguage output;
  CleanupLevel cleanup;
  std::string_view text_model;
  std::optional<bool> required;  // nothing: TEXT_MODEL_DISABLED
};

// Output in a set language needs the text model even with no cleanup, so "disabled" is an error
// there. With KeepOriginal the model is needed only for cleanup, and if it is "disabled" the
// answer is simply false. "Disabled" is taken as a real model name and gives true.
constexpr LiveTextCase kLiveTextCases[] = {
    {OutputLanguage::ZhCn, CleanupLevel::None, "disabled", std::nullopt},
    {OutputLanguage::EnUs, CleanupLevel::Light, "disabled", std::nullopt},
    {OutputLanguage::KeepOriginal, CleanupLevel::None, "disabled", false},
    {OutputLanguage::KeepOriginal, CleanupLevel::None, "qwen3.7-flash", false},
    {OutputLanguage::KeepOriginal, CleanupLevel::Light, "disabled", false},
    {OutputLanguage::KeepOriginal, CleanupLevel::Light, "qwen3.7-flash", true},
    {OutputLanguage::KeepOriginal, CleanupLevel::Medium, "Disabled", true},
    {OutputLanguage::EnUs, CleanupLevel::None, "qwen3.7-flash", true},
};

TEST(SettingsValidation, LiveTextRequired) {
  for (const auto& c : kLiveTextCases) {
    DictationSettings settings;
    settings.output_language = c.output;
    settings.cleanup_level = c.cleanup;
    settings.text_model = std::string(c.text_model);
    const std::string label =
        json::to_text(c.output) + " " + json::to_text(c.cleanup) + " " + std::string(c.text_model);
    // This tests whether an answer is expected at all, not its value: an expected `false` also
    // takes this branch.
    if (c.required) {
      EXPECT_EQ(live_text_required(settings), *c.required) << label;
    } else {
      // The exception is caught by hand so that its code can be compared too. Reaching the line
      // after the call means nothing was thrown, which must count as a failure.
      try {
        live_text_required(settings);
        ADD_FAILURE() << label;
      } catch (const Failure& failure) { EXPECT_EQ(failure.code(), kTextModelDisabled) << label; }
    }
  }
}

TEST(ProviderSelection, SelectsByExactIdAfterThePrefix) {
  DictationSettings settings;
  // Two providers share the id "b" to show that the first match wins. Such a list would not pass
  // `validate`, but the lookup does not depend on validation.
  settings.speech_providers = {speech("a"), speech("b"), speech("b")};
  settings.speech_providers[2].name = "second b";
  settings.asr_model = "custom:b";
  ASSERT_NE(speech_provider(settings), nullptr);
  // Comparing addresses shows that the result points into the settings' own list and is not a
  // copy. Changing that list can therefore leave the pointer dangling.
  EXPECT_EQ(speech_provider(settings), &settings.speech_providers[1]);
  settings.asr_model = "custom:B";
  EXPECT_EQ(speech_provider(settings), nullptr);
  settings.asr_model = "Custom:b";
  EXPECT_EQ(speech_provider(settings), nullptr);
  settings.asr_model = "b";
  EXPECT_EQ(speech_provider(settings), nullptr);
  EXPECT_EQ(text_provider(settings), nullptr);
}

TEST(ProviderSelection, SavingAgainMovesTheProviderToTheEndAndSelectsIt) {
  DictationSettings settings;
  // Saving "x" must remove both old entries with that id before appending the new one, leaving "y"
  // and then the renamed "x". Replacing only the first match would leave three entries.
  settings.text_providers = {chat("x"), chat("y"), chat("x")};
  Provider saved = chat("x");
  saved.name = "renamed";
  put_provider(settings, ProviderKind::Text, saved);
  ASSERT_EQ(settings.text_providers.size(), 2u);
  EXPECT_EQ(settings.text_providers[0].id, "y");
  EXPECT_EQ(settings.text_providers[1].name, "renamed");
  // The builder does not set this flag, so saving is what must turn it on.
  EXPECT_TRUE(settings.text_providers[1].has_api_key);
  EXPECT_EQ(settings.text_model, "custom:x");
  // Saving a text provider must leave the speech selection at its default.
  EXPECT_EQ(settings.asr_model, DictationSettings{}.asr_model);

  put_provider(settings, ProviderKind::Speech, speech());
  EXPECT_EQ(settings.asr_model, custom_model(kSpeechId));
  EXPECT_EQ(speech_provider(settings), &settings.speech_providers.back());
}

TEST(ProviderSelection, ImageInput) {
  struct Case {
    bool allow;
    std::string_view vision;
    bool selected;
    bool allowed;
  };
  // Images are allowed only if the provider permits them, its vision capability is not
  // "unsupported", and it is the selected text provider. "unknown" is enough, so a provider that
  // has not been probed is not blocked.
  constexpr Case kCases[] = {
      {true, "unknown", true, true},     {true, "supported", true, true},   {true, "unsupported", true, false},
      {false, "supported", true, false}, {true, "supported", false, false},
  };
  for (const auto& c : kCases) {
    DictationSettings settings;
    Provider p = chat();
    p.allow_image_input = c.allow;
    p.vision_capability = std::string(c.vision);
    settings.text_providers = {p};
    // Without this line the text model keeps its default, so the provider is in the list but not
    // in use, and its own permission must not count.
    if (c.selected) settings.text_model = custom_model(kTextId);
    EXPECT_EQ(image_input_allowed(settings), c.allowed) << c.allow << ' ' << c.vision << ' ' << c.selected;
  }
}

}  // namespace
}  // namespace quorvel::settings
