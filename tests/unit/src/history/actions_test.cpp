/*
 * Checks the steps around running a stored history record again: whether the action may start,
 * which record replaces the old one, and which event reports the outcome. The validation cases
 * derive from two sample records and change one field at a time, so a refusal can be traced to
 * that field. The replacement test copies the record it read, overwrites just what a rerun may
 * change and compares the serialized forms, so an unexpected change in a written member fails too.
 */
#include "src/history/actions.hpp"

#include <gtest/gtest.h>

namespace quorvel::history {
namespace {

HistoryRecord dictation() {
  HistoryRecord r;
  r.id = "9d7c2b1e-5f4a-4c3b-8a29-1e0f3d6c7b5a";
  r.created_at = 1'700'000'000;
  r.recognition_text = "spoken words";
  r.final_text = "Spoken words.";
  r.audio_path = "/data/history-audio/a.wav";
  return r;
}

// Keeps the dictation's recognition text, which a regeneration uses as its source, but has no
// audio path.
HistoryRecord assist() {
  HistoryRecord r = dictation();
  r.event_type = std::string(event_type::kAssist);
  r.audio_path.reset();
  r.instruction = "shorter";
  return r;
}

TEST(HistoryActionValidate, EachActionTakesOnlyTheRecordsItCanRunAgain) {
  struct Case {
    const char* name;
    HistoryRecord record;
    HistoryAction action;
    const char* text_model;
    std::optional<std::string> code;
  };
  const std::string unavailable = "HISTORY_SOURCE_UNAVAILABLE";
  HistoryRecord legacy = dictation();
  legacy.legacy = true;
  HistoryRecord no_audio = dictation();
  no_audio.audio_path.reset();
  HistoryRecord spaces = dictation();
  // Text made only of spaces, tabs and newlines counts as no text for Optimize.
  spaces.recognition_text = " \t\n";
  HistoryRecord absent = dictation();
  absent.recognition_text.reset();
  HistoryRecord blank_instruction = assist();
  blank_instruction.instruction = "  ";
  // An empty source is still a source: Regenerate accepts it, and refuses only when the text is
  // absent, as in no_source below.
  HistoryRecord empty_source = assist();
  empty_source.recognition_text = "";
  HistoryRecord no_source = assist();
  no_source.recognition_text.reset();
  // The expected code is nullopt when the action may start. The first legacy case also fixes the
  // order of the checks: with the model disabled it still expects the source code, not
  // TEXT_MODEL_DISABLED, so the record is judged before the model. Retranscribe does not depend on
  // the text model.
  const std::vector<Case> cases = {
      {"retranscribe", dictation(), HistoryAction::Retranscribe, "managed", std::nullopt},
      {"retranscribe with the model off", dictation(), HistoryAction::Retranscribe, "disabled", std::nullopt},
      {"retranscribe without audio", no_audio, HistoryAction::Retranscribe, "managed", unavailable},
      {"retranscribe an assist", assist(), HistoryAction::Retranscribe, "managed", unavailable},
      {"optimize", dictation(), HistoryAction::Optimize, "managed", std::nullopt},
      {"optimize with the model off", dictation(), HistoryAction::Optimize, "disabled", "TEXT_MODEL_DISABLED"},
      {"optimize spaces", spaces, HistoryAction::Optimize, "managed", unavailable},
      {"optimize without text", absent, HistoryAction::Optimize, "managed", unavailable},
      {"optimize an assist", assist(), HistoryAction::Optimize, "managed", unavailable},
      {"regenerate", assist(), HistoryAction::Regenerate, "managed", std::nullopt},
      {"regenerate an empty source", empty_source, HistoryAction::Regenerate, "managed", std::nullopt},
      {"regenerate with the model off", assist(), HistoryAction::Regenerate, "disabled", "TEXT_MODEL_DISABLED"},
      {"regenerate a dictation", dictation(), HistoryAction::Regenerate, "managed", unavailable},
      {"regenerate a blank instruction", blank_instruction, HistoryAction::Regenerate, "managed", unavailable},
      {"regenerate without source", no_source, HistoryAction::Regenerate, "managed", unavailable},
      {"a legacy record", legacy, HistoryAction::Optimize, "disabled", unavailable},
      {"a legacy record, retranscribed", legacy, HistoryAction::Retranscribe, "managed", unavailable},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_action(c.record, c.action, c.text_model), c.code) << c.name;
}

TEST(HistoryActionReplacement, KeepsTheRecordAndTakesTheNewTextAndProcessing) {
  HistoryRecord read = dictation();
  read.status = "failed";
  read.error_summary = "AI_REQUEST_FAILED";
  read.last_attempt = HistoryAttempt{"optimize", "AI_TIMEOUT"};
  read.processing_failure = "LONG_TEXT_PROCESSING_FAILED";
  read.processing_path = murmelin_core::ProcessingPath::RawFallback;
  read.cleanup_level = murmelin_core::CleanupLevel::None;
  read.recording = RecordingLifecycle{"3", "a", 0, "failed", "ready", "x.a.wav", 10, std::nullopt, "failed"};
  // The text is 170 bytes but 168 characters once the first three bytes become one character. The
  // preview keeps 160 characters, which is 3 + 159 = 162 bytes; a cut counted in bytes would stop
  // at 160.
  std::string text(170, 'x');
  text.replace(0, 3, "\xe4\xbd\xa0");  // one Chinese character of three bytes first

  // Carries only what processing produces. Its id, texts and status stay at their defaults and
  // must not reach the result.
  HistoryRecord rerun;
  rerun.processing_path = murmelin_core::ProcessingPath::Llm;
  rerun.processing_model = "text-1";
  rerun.policy_version = "MOBILE_DICTATION_V1";
  rerun.guard_verdict = murmelin_core::GuardVerdict::Passed;
  rerun.output_language = murmelin_core::OutputLanguage::EnUs;
  rerun.style = murmelin_core::StyleSelection{murmelin_core::StyleCategory::Email, murmelin_core::StyleVariant::Formal};
  rerun.style_resolution = styles::StyleResolution{styles::StyleLanguage::English, *rerun.style, *rerun.style};
  rerun.cleanup_level = murmelin_core::CleanupLevel::Light;  // not taken: the record keeps its own

  const HistoryRecord out = replacement_record(read, text, &rerun);
  // Starting from the record as read makes the id, creation time, cleanup level and recording
  // asset part of the comparison.
  HistoryRecord expected = read;
  expected.final_text = text;
  expected.preview = text.substr(0, 3 + 159);
  expected.status = "completed";
  expected.error_summary.reset();
  expected.last_attempt.reset();
  expected.processing_failure.reset();
  // Phase and delivery described the earlier text, so both are set anew; the task, attempt, asset
  // and duration stay.
  expected.recording->phase = "completed";
  expected.recording->delivery = "notAttempted";
  expected.processing_path = rerun.processing_path;
  expected.processing_model = rerun.processing_model;
  expected.policy_version = rerun.policy_version;
  expected.guard_verdict = rerun.guard_verdict;
  expected.output_language = rerun.output_language;
  expected.style = rerun.style;
  expected.style_resolution = rerun.style_resolution;
  EXPECT_EQ(to_text(out), to_text(expected));

  // A regeneration changes only the result fields.
  const HistoryRecord regenerated = replacement_record(read, "new", nullptr);
  // With a null rerun the old processing path and failure survive, whereas the call above cleared
  // the failure.
  EXPECT_EQ(regenerated.processing_path, read.processing_path);
  EXPECT_EQ(regenerated.processing_failure, read.processing_failure);
  EXPECT_EQ(regenerated.preview, "new");
  EXPECT_EQ(regenerated.final_text, "new");
}

// The error code alone decides the status: none gives "completed" with a null errorCode, a code
// gives "failed". Comparing whole strings also fixes the key order.
TEST(HistoryActionEvent, MembersInOrder) {
  EXPECT_EQ(json::write(action_event("r1", 7, HistoryAction::Optimize, std::nullopt)),
            R"({"id":"r1","session":7,"operation":"optimize","status":"completed","errorCode":null})");
  EXPECT_EQ(
      json::write(action_event("r1", 8, HistoryAction::Regenerate, std::string("HISTORY_RESULT_CHANGED"))),
      R"({"id":"r1","session":8,"operation":"regenerate","status":"failed","errorCode":"HISTORY_RESULT_CHANGED"})");
}

}  // namespace
}  // namespace quorvel::history
