/*
 * Fixes the JSON form of a history record and the values that its capture and assist builders fill
 * in. One sample has just the required keys and another fills the optional parts, so reading is
 * checked with defaults and with full data, and writing down to the order of keys. A table of
 * damaged inputs shows what the reader refuses. The builder tests then follow settings, session
 * notes and results into the fields of a new record.
 */
#include "src/history/record.hpp"

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "tests/support/failure_of.hpp"

namespace quorvel::history {
namespace {

using quorvel::testing::code_of;

// Holds exactly the four keys a record cannot be read without; the refusal table below removes
// each of them in turn.
constexpr std::string_view kMinimal = R"({"id":"r1","createdAt":7,"finalText":"hi","legacy":false})";

// Absent values among the leading keys are written as null. The recording, last attempt, target
// application, style resolution and import sources follow audioPath and are left out when absent.
constexpr std::string_view kMinimalWritten =
    R"({"id":"r1","createdAt":7,"recognitionText":null,"finalText":"hi","recognitionLanguage":null,)"
    R"("outputLanguage":null,"asrModel":null,"cleanupLevel":null,"style":null,"processingPath":null,)"
    R"("processingModel":null,"policyVersion":null,"guardVerdict":null,"fallbackReason":null,)"
    R"("processingFailure":null,"asrFallbackReason":null,"legacy":false,"eventType":"dictation",)"
    R"("status":"completed","operation":null,"instruction":null,"errorSummary":null,"preview":null,"audioPath":null})";

// Sets each optional part of the record, so that a member forgotten by the reader, the writer or
// the comparison shows up. Inside the parts, audio_error, the middle value of target_application
// and the last value of the first source stay absent to cover nested nulls.
HistoryRecord full_record() {
  HistoryRecord r;
  r.id = "9d7c2b1e-5f4a-4c3b-8a29-1e0f3d6c7b5a";
  r.created_at = 1'700'000'000;
  // Quotes and a newline need escaping in JSON, and the final text below has characters of several
  // bytes.
  r.recognition_text = "raw \"quoted\"\n";
  r.final_text = "最终文本";
  r.recognition_language = murmelin_core::DictationLanguage::ZhCn;
  r.output_language = murmelin_core::OutputLanguage::EnUs;
  r.asr_model = "managed-default";
  r.cleanup_level = murmelin_core::CleanupLevel::Medium;
  r.style = murmelin_core::StyleSelection{murmelin_core::StyleCategory::Email, murmelin_core::StyleVariant::Formal};
  r.processing_path = murmelin_core::ProcessingPath::Llm;
  r.processing_model = "text-1";
  r.policy_version = "MOBILE_DICTATION_V1";
  r.guard_verdict = murmelin_core::GuardVerdict::Rejected;
  r.fallback_reason = murmelin_core::FallbackReason::OutputExpansion;
  r.processing_failure = "AI_TIMEOUT";
  r.asr_fallback_reason = "ASR_STREAM_FAILED";
  r.event_type = "dictation";
  r.status = "completed";
  r.operation = "audio_import";
  r.instruction = "shorter";
  r.error_summary = "E";
  r.preview = "p";
  r.audio_path = "/data/history-audio/x.wav";
  r.recording = RecordingLifecycle{
      "42", "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5", 3, "completed", "ready", "a.b.wav", 250, std::nullopt, "confirmed"};
  r.last_attempt = HistoryAttempt{"optimize", "AI_REQUEST_FAILED"};
  r.target_application = styles::AppIdentity{"com.example.mail", std::nullopt, "Mail"};
  // Reads *r.style, so the style must have been set before this line.
  r.style_resolution = styles::StyleResolution{styles::StyleLanguage::English, *r.style, *r.style};
  // The two sources join at 16000, and only the second has a provider id, so both forms of that
  // member are written.
  r.audio_import_sources = {FileSource{0, 16000, "m1", "m2", "ws", "zh-CN", "managed", "account", std::nullopt},
                            FileSource{16000, 32000, "m1", "m1", "http", "zh-CN", "custom", "user", "p-1"}};
  return r;
}

TEST(HistoryRecordJson, AMinimalObjectReadsAsACompletedDictationAndWritesAllLeadingKeys) {
  const HistoryRecord record = from_text(kMinimal);
  EXPECT_EQ(record.event_type, "dictation");
  EXPECT_EQ(record.status, "completed");
  // Absent optional parts stay absent after reading; only the event type and the status get
  // defaults.
  EXPECT_FALSE(record.recognition_text || record.recording || record.last_attempt || record.target_application ||
               record.style_resolution);
  EXPECT_TRUE(record.audio_import_sources.empty());
  EXPECT_EQ(to_text(record), kMinimalWritten);
}

TEST(HistoryRecordJson, EveryMemberRoundTripsInKeyOrder) {
  const HistoryRecord record = full_record();
  const std::string text = to_text(record);
  // Equality alone would not notice a changed key order, so the text is compared after a second
  // pass as well.
  EXPECT_EQ(from_text(text), record);
  EXPECT_EQ(to_text(from_text(text)), text);
  // The fragment begins at audioPath, the last of the leading keys, and fixes the order of the
  // omissible parts behind it. Within a part an absent value is still written, as with audioError
  // and bundlePath.
  EXPECT_TRUE(text.find(R"("audioPath":"/data/history-audio/x.wav","recording":{"taskId":"42","attemptId":)"
                        R"("0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5","permissionEpoch":3,"phase":"completed",)"
                        R"("assetState":"ready","assetName":"a.b.wav","durationMs":250,"audioError":null,)"
                        R"("delivery":"confirmed"},"lastAttempt":{"operation":"optimize","errorCode":)"
                        R"("AI_REQUEST_FAILED"},"targetApplication":{"bundleId":"com.example.mail",)"
                        R"("bundlePath":null,"processName":"Mail"},"styleResolution":{"language":"en-US",)") !=
              std::string::npos)
      << text;
  // The import sources come last in the object, and providerId comes last in each source.
  EXPECT_TRUE(text.ends_with(R"("providerId":"p-1"}]})")) << text;
}

TEST(HistoryRecordJson, OmissibleMembersAreLeftOutOneByOne) {
  HistoryRecord record = full_record();
  record.recording.reset();
  record.last_attempt.reset();
  record.target_application.reset();
  record.style_resolution.reset();
  record.audio_import_sources.clear();
  const std::string text = to_text(record);
  // With all omissible parts gone, audioPath closes the object, and no null or empty list is
  // written in their place.
  EXPECT_TRUE(text.ends_with(R"("audioPath":"/data/history-audio/x.wav"})")) << text;
  EXPECT_EQ(from_text(text), record);
}

TEST(HistoryRecordJson, NullRecordingReadsAsNoneAndUnknownKeysAreDropped) {
  // Spaces around the object are accepted. A null recording equals a missing one, and the unknown
  // "extra" member is not kept, so reading and writing a record again loses it.
  const HistoryRecord record =
      from_text(R"(  {"id":"r1","createdAt":7,"finalText":"hi","legacy":false,"recording":null,"extra":{"a":[1]}}  )");
  EXPECT_FALSE(record.recording);
  EXPECT_EQ(to_text(record), kMinimalWritten);
}

TEST(HistoryRecordJson, InvalidInputIsRefused) {
  // A lifecycle that lacks only durationMs among its required members. One case adds it as -1 and
  // another leaves it out, so each fails for that member alone.
  const std::string_view lifecycle =
      R"("taskId":"1","attemptId":"a","permissionEpoch":0,"phase":"asr","assetState":"pending","assetName":"n")";
  struct Case {
    const char* name;
    std::string text;
  };
  // Lacks createdAt, so each case that uses it can add a valid, damaged or repeated one.
  const std::string base = R"("id":"r1","finalText":"","legacy":false)";
  // A missing eventType or status takes its default, but an explicit null is refused. Names of
  // enumerated values are matched exactly, so "llm" is unknown, and a number does not stand for a
  // boolean.
  const Case cases[] = {
      {"not JSON", "{"},
      {"an array at the top", "[]"},
      {"text after the object", "{" + base + R"(,"createdAt":1} x)"},
      {"a repeated key", "{" + base + R"(,"createdAt":1,"createdAt":2})"},
      {"id missing", R"({"createdAt":1,"finalText":"","legacy":false})"},
      {"createdAt missing", "{" + base + "}"},
      {"finalText missing", R"({"id":"r1","createdAt":1,"legacy":false})"},
      {"legacy missing", R"({"id":"r1","createdAt":1,"finalText":""})"},
      {"createdAt a fraction", "{" + base + R"(,"createdAt":1.5})"},
      {"createdAt a string", "{" + base + R"(,"createdAt":"1"})"},
      {"eventType null", "{" + base + R"(,"createdAt":1,"eventType":null})"},
      {"status null", "{" + base + R"(,"createdAt":1,"status":null})"},
      {"finalText null", R"({"id":"r1","createdAt":1,"finalText":null,"legacy":false})"},
      {"unknown language", "{" + base + R"(,"createdAt":1,"recognitionLanguage":"fr-FR"})"},
      {"unknown processing path", "{" + base + R"(,"createdAt":1,"processingPath":"llm"})"},
      {"style without variant", "{" + base + R"(,"createdAt":1,"style":{"category":"work"}})"},
      {"legacy as a number", R"({"id":"r1","createdAt":1,"finalText":"","legacy":0})"},
      {"durationMs negative",
       "{" + base + R"(,"createdAt":1,"recording":{)" + std::string(lifecycle) + R"(,"durationMs":-1}})"},
      {"lifecycle without durationMs", "{" + base + R"(,"createdAt":1,"recording":{)" + std::string(lifecycle) + "}}"},
      {"attempt without errorCode", "{" + base + R"(,"createdAt":1,"lastAttempt":{"operation":"optimize"}})"},
      {"sources not a list", "{" + base + R"(,"createdAt":1,"audioImportSources":{}})"},
  };
  // Broken syntax and a wrong shape give the same code, so callers need to handle just one.
  for (const auto& c : cases) EXPECT_EQ(code_of([&] { from_text(c.text); }), "JSON_INVALID") << c.name;
}

TEST(HistoryRecordJson, OptionalReaderTakesNullOrAnObject) {
  EXPECT_FALSE(optional_from_json(json::Value(nullptr)));
  EXPECT_EQ(optional_from_json(json::parse(kMinimal))->final_text, "hi");
  // Only null means no record; another type is an error and is not taken as absent.
  EXPECT_EQ(code_of([] { optional_from_json(json::Value("r1")); }), "JSON_INVALID");
}

TEST(HistoryRecordEquality, EveryOptionalPartCounts) {
  const HistoryRecord a = full_record();
  HistoryRecord b = a;
  b.last_attempt.reset();
  EXPECT_NE(a, b);
  // Starts again from the full record, so each comparison differs in one part only.
  b = a;
  b.audio_import_sources.pop_back();
  EXPECT_NE(a, b);
  b = a;
  // A difference inside the nested lifecycle must count too, not just whether a recording is
  // there.
  b.recording->delivery.reset();
  EXPECT_NE(a, b);
  EXPECT_EQ(a, HistoryRecord(a));
}

TEST(HistoryRecordConstructors, CaptureTakesSettingsAndTheSessionNotes) {
  settings::DictationSettings settings;
  // An empty model name is passed on purpose: it must arrive as an empty string, not as an absent
  // value. The empty recognised text in the call below is treated the same way.
  settings.asr_model = "";
  settings.recognition_language = murmelin_core::DictationLanguage::EnUs;
  // A fixed clock makes created_at exact, and shows that it counts whole seconds since the epoch.
  const runtime::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1234)));
  SessionOutcome outcome;
  outcome.processing_failure = "LONG_TEXT_PROCESSING_FAILED";
  const HistoryRecord record = HistoryRecord::capture(
      "", "final", settings, {murmelin_core::StyleCategory::Work, murmelin_core::StyleVariant::Concise}, outcome,
      clock);
  EXPECT_TRUE(uuid::parse(record.id));
  EXPECT_EQ(record.id.size(), 36u);
  EXPECT_EQ(record.created_at, 1234);
  EXPECT_EQ(record.recognition_text, "");
  EXPECT_EQ(record.asr_model, "");
  EXPECT_EQ(record.recognition_language, murmelin_core::DictationLanguage::EnUs);
  // The outcome has no text result, so the path falls back to the raw text and there is no guard
  // verdict or fallback reason.
  EXPECT_EQ(record.processing_path, murmelin_core::ProcessingPath::RawFallback);
  EXPECT_EQ(record.processing_failure, "LONG_TEXT_PROCESSING_FAILED");
  EXPECT_FALSE(record.guard_verdict || record.fallback_reason || record.asr_fallback_reason);

  // Clears the processing failure of the first part before the outcome is filled for the second.
  outcome = {};
  outcome.asr_fallback_code = "ASR_STREAM_FAILED";
  // With a text result, the model, policy, verdict and fallback reason are taken from the
  // response.
  outcome.text_result = murmelin_core::MobileDictationResponse{"x",
                                                               "text-1",
                                                               "P1",
                                                               murmelin_core::GuardVerdict::Rejected,
                                                               murmelin_core::ProcessingPath::RawFallback,
                                                               murmelin_core::FallbackReason::EmptyModelOutput};
  const HistoryRecord modelled = HistoryRecord::capture("r", "f", settings, {}, outcome, clock);
  EXPECT_EQ(modelled.asr_fallback_reason, "ASR_STREAM_FAILED");
  EXPECT_EQ(modelled.processing_model, "text-1");
  EXPECT_EQ(modelled.policy_version, "P1");
  EXPECT_EQ(modelled.guard_verdict, murmelin_core::GuardVerdict::Rejected);
  EXPECT_EQ(modelled.fallback_reason, murmelin_core::FallbackReason::EmptyModelOutput);
  // The clock has not moved, yet the ids differ, so the id does not depend on the time alone.
  EXPECT_NE(modelled.id, record.id);
}

TEST(HistoryRecordConstructors, AssistPreviewsTheResultOrTheSource) {
  // An empty result is still a result. The last argument decides the status, so this record is
  // completed, and the preview falls back to the source because there is no text to show.
  const HistoryRecord empty = HistoryRecord::assist("source", std::string(), std::nullopt, std::nullopt, false);
  EXPECT_EQ(empty.final_text, "");
  EXPECT_EQ(empty.preview, "source");
  EXPECT_EQ(empty.status, "completed");
  EXPECT_FALSE(empty.error_summary);
  EXPECT_EQ(empty.event_type, "assist");

  const HistoryRecord answered = HistoryRecord::assist("source", "answer", "ANSWER", "why?", false);
  EXPECT_EQ(answered.preview, "answer");
  EXPECT_EQ(answered.operation, "ANSWER");
  EXPECT_EQ(answered.instruction, "why?");
  // Assist leaves the fields that belong to a dictation unset.
  EXPECT_FALSE(answered.style || answered.asr_model || answered.recognition_language);

  // The failure flag brings its own error code, and the missing result is stored as an empty final
  // text.
  const HistoryRecord failed = HistoryRecord::assist("source", std::nullopt, std::nullopt, std::nullopt, true);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error_summary, "AI_REQUEST_FAILED");
  EXPECT_EQ(failed.final_text, "");
}

}  // namespace
}  // namespace quorvel::history
