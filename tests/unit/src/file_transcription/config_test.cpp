/*
 * Pins how the configuration of a file transcription is identified, chosen and compared.
 * canonical_identity writes out what matters for recognition, and fingerprint gives a short text
 * that changes along with it. config_for_segment picks the configuration a segment was produced
 * under, and sources turns those choices into history entries. retry_preview builds on the same
 * pieces to decide whether a task can be retried, how much finished work it keeps and who pays.
 */
#include "src/file_transcription/config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "src/settings/selection.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/file_task_fixture.hpp"

namespace quorvel::file_transcription {
namespace {

using testing::segment;
using testing::submitted_task;

constexpr std::string_view kProviderId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// The id is a parameter so that a second provider can differ from the selected one in nothing
// else.
settings::Provider speech_provider(std::string id = std::string(kProviderId)) {
  settings::Provider provider;
  provider.id = std::move(id);
  provider.name = "My ASR";
  provider.base_url = "https://asr.example.com/v1";
  provider.model = "whisper-1";
  provider.timeout_seconds = 30;
  provider.protocol = std::string(settings::protocol::kOpenAiTranscriptions);
  provider.has_api_key = true;
  return provider;
}

// A configuration on a custom provider with one vocabulary pair and one snippet whose body needs
// every kind of escape.
FileConfig provider_config() {
  FileConfig config;
  config.settings.speech_providers = {speech_provider()};
  config.settings.asr_model = settings::custom_model(kProviderId);
  config.settings.recognition_language = murmelin_core::DictationLanguage::ZhCn;
  config.vocabulary = {{"kwor vel", "Quorvel"}};
  // The line feed, quotes, backslash, tab and 0x01 come out escaped in the canonical text, while
  // the Chinese characters and 0x7f stay as raw bytes. The negative number ends up as
  // createdAtUnix.
  config.replacements = {{"e1", "snippet", "addr", "Line 1\n\"q\" \\ 你好\t\x01\x7f", true, -5}};
  return config;
}

TEST(ConfigIdentity, CanonicalTextAndFingerprintAreExact) {
  EXPECT_EQ(canonical_identity(provider_config()),
            R"({"billingOwner":"provider","language":"zh-CN","model":"whisper-1","provider":{"baseUrl":)"
            R"("https://asr.example.com/v1","id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","model":"whisper-1",)"
            R"("protocol":"openAiTranscriptions","timeoutSeconds":30},"replacements":[{"body":"Line 1\n\"q\" \\ )"
            "你好\\t\\u0001\x7f"
            R"(","createdAtUnix":-5,"id":"e1","keyboardEnabled":true,"kind":"snippet","title":"addr"}],)"
            R"("route":"cloud","vocabulary":[{"preferred":"Quorvel","source":"kwor vel"}]})");
  // If this value changes, fingerprints taken earlier no longer match the same configuration, so a
  // change of key order or escaping cannot pass unnoticed.
  EXPECT_EQ(fingerprint(provider_config()), "4358e88451cc9ad5918904694b9c485e78e7275a680b8dfdabf5762a1e46b775");
  // The default configuration is pinned too, so a new default for a field of the identity also
  // shows up.
  EXPECT_EQ(fingerprint(FileConfig{}), "f1d1bfca531ef2ad798f11b6b8be5b7349508777dcd389bf971dbb2bdb66490f");
}

TEST(ConfigIdentity, WhatDoesAndDoesNotChangeTheFingerprint) {
  using Edit = std::function<void(FileConfig&)>;
  // The edit is applied to a fresh provider_config, and changes tells whether the identity has to
  // differ afterwards.
  struct Case {
    const char* name;
    Edit edit;
    bool changes;
  };
  // Element 0 is the provider that the speech model selects, so these edits reach the one that the
  // identity describes.
  const auto provider = [](FileConfig& c) -> settings::Provider& { return c.settings.speech_providers[0]; };
  const Case cases[] = {
      {"text model", [](FileConfig& c) { c.settings.text_model = "disabled"; }, false},
      {"a shortcut", [](FileConfig& c) { c.settings.shortcuts[0].key_code = 40; }, false},
      {"a style", [](FileConfig& c) { c.settings.style_selections.zh_cn.work = "style-zh-work-formal"; }, false},
      {"interface language", [](FileConfig& c) { c.settings.ui_language = "en-US"; }, false},
      {"provider name", [&](FileConfig& c) { provider(c).name = "Renamed"; }, false},
      {"provider key flag", [&](FileConfig& c) { provider(c).has_api_key = false; }, false},
      {"provider image input", [&](FileConfig& c) { provider(c).allow_image_input = true; }, false},
      {"provider vision", [&](FileConfig& c) { provider(c).vision_capability = "supported"; }, false},
      {"another provider before it",
       [](FileConfig& c) {
         // The selected provider moves to index 1 and the fingerprint has to stay the same, so the
         // lookup must go by id and not by position.
         c.settings.speech_providers.insert(c.settings.speech_providers.begin(),
                                            speech_provider("6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
       },
       false},
      {"speech model", [](FileConfig& c) { c.settings.asr_model = "managed-default"; }, true},
      {"recognition language",
       [](FileConfig& c) { c.settings.recognition_language = murmelin_core::DictationLanguage::EnUs; }, true},
      {"provider base URL", [&](FileConfig& c) { provider(c).base_url = "https://asr.example.com/v2"; }, true},
      {"provider model", [&](FileConfig& c) { provider(c).model = "whisper-2"; }, true},
      {"provider protocol",
       [&](FileConfig& c) { provider(c).protocol = std::string(settings::protocol::kOpenAiMultimodalChat); }, true},
      {"provider time-out", [&](FileConfig& c) { provider(c).timeout_seconds = 31; }, true},
      {"a vocabulary pair added",
       [](FileConfig& c) {
         c.vocabulary.push_back({"a", "b"});
       },
       true},
      {"the vocabulary pair removed", [](FileConfig& c) { c.vocabulary.clear(); }, true},
      {"the vocabulary pair edited", [](FileConfig& c) { c.vocabulary[0].preferred = "QuorVel"; }, true},
      {"the vocabulary reordered",
       [](FileConfig& c) {
         // The new pair goes in front, so this row changes the length as well as the order. The
         // swap after the loop tests order by itself.
         c.vocabulary.insert(c.vocabulary.begin(), {"x", "y"});
       },
       true},
      {"a snippet added",
       [](FileConfig& c) {
         c.replacements.push_back({"e2", "snippet", "t", "b", false, 1});
       },
       true},
      {"the snippet removed", [](FileConfig& c) { c.replacements.clear(); }, true},
      {"the snippet disabled", [](FileConfig& c) { c.replacements[0].keyboard_enabled = false; }, true},
      {"the snippets reordered",
       [](FileConfig& c) {
         c.replacements.insert(c.replacements.begin(), {"e0", "snippet", "t", "b", false, 1});
       },
       true},
  };
  const std::string before = fingerprint(provider_config());
  for (const auto& c : cases) {
    FileConfig config = provider_config();
    c.edit(config);
    // Both forms are held to the same flag, so a field that reaches the identity but not the
    // fingerprint, or the reverse, fails in one of these two checks.
    EXPECT_EQ(fingerprint(config) != before, c.changes) << c.name;
    EXPECT_EQ(identity(config) != identity(provider_config()), c.changes) << c.name;
  }
  // Reordering two vocabulary pairs changes it as well.
  FileConfig two = provider_config();
  // Both configurations hold the same two pairs, so order is all that separates them.
  two.vocabulary.push_back({"b", "c"});
  FileConfig swapped = two;
  std::swap(swapped.vocabulary[0], swapped.vocabulary[1]);
  EXPECT_NE(fingerprint(two), fingerprint(swapped));
}

TEST(ConfigIdentity, ACustomModelWithoutItsProviderIsAManagedCloudModel) {
  FileConfig config;
  // No provider has the id nobody, so the lookup finds nothing. The identity then falls back to a
  // managed cloud model with a null provider instead of failing, and keeps the selected text as
  // its model.
  config.settings.asr_model = "custom:nobody";
  const json::Value id = identity(config);
  EXPECT_EQ(id["model"], "custom:nobody");
  EXPECT_EQ(id["billingOwner"], "managed");
  EXPECT_EQ(id["route"], "cloud");
  EXPECT_TRUE(id["provider"].is_null());
  config.settings.asr_model = "localZipformer";
  EXPECT_EQ(identity(config)["billingOwner"], "local");
  EXPECT_EQ(identity(config)["route"], "local");
}

TEST(ConfigForSegment, AnEpochInRangeElseTheInitialElseTheTasksOwn) {
  FileTask task = submitted_task(TaskStatus::Failed);
  FileConfig second;
  second.settings.asr_model = "managed-default";
  // The fixture already holds one epoch, equal to the initial configuration, so this one gets
  // index 1.
  task.config_epochs.push_back(second);
  task.settings.asr_model = "fun-asr-realtime";  // the task's own, after a retry
  EXPECT_EQ(config_for_segment(task, 1).settings.asr_model, "managed-default");
  EXPECT_EQ(config_for_segment(task, 0), *task.initial_config);
  // Epoch 7 is past the end of the two epochs, and nullopt means that no epoch was recorded. Both
  // give the initial configuration and not the task's current settings, which a retry may have
  // changed.
  EXPECT_EQ(config_for_segment(task, 7), *task.initial_config);
  EXPECT_EQ(config_for_segment(task, std::nullopt), *task.initial_config);
  // With the initial configuration gone, the last choice left is the configuration held by the
  // task itself.
  task.initial_config.reset();
  EXPECT_EQ(config_for_segment(task, 7).settings.asr_model, "fun-asr-realtime");

  FileConfig other = provider_config();
  // apply_config overwrites what the task holds and config_of reads it back, so the pair has to
  // round-trip without losing a field.
  apply_config(other, task);
  EXPECT_EQ(config_of(task), other);
}

TEST(FileSources, OnePerSegmentWithTextFromTheConfigurationItWasPlannedUnder) {
  FileTask task = submitted_task(TaskStatus::Completed);
  // Assigning the list drops the fixture's own epoch, so indices 0, 1 and 2 are the provider,
  // upload and local configurations.
  task.config_epochs = {provider_config()};
  FileConfig upload;
  upload.settings.asr_model = "qwen-audio-3.0-asr-flash-streaming";
  upload.settings.recognition_language = murmelin_core::DictationLanguage::EnUs;
  task.config_epochs.push_back(upload);
  FileConfig local;
  local.settings.asr_model = "localZipformer";
  task.config_epochs.push_back(local);
  // The initial configuration gets a model of its own, so a segment that falls back to it can be
  // told from those of the three epochs.
  task.initial_config->settings.asr_model = "fun-asr-realtime";

  Segment by_provider = segment(0, 100, "a");
  by_provider.epoch = 0;
  Segment by_upload = segment(90, 200, "b");
  by_upload.epoch = 1;
  // A model recorded on the segment fills the effective field, while the requested model still
  // comes from the epoch.
  by_upload.effective_model = "qwen-audio-3.0";
  Segment by_local = segment(190, 300, "c");
  by_local.epoch = 2;
  Segment unplanned_epoch = segment(290, 400, "d");
  unplanned_epoch.epoch = 9;
  // Five segments give four sources, because [300, 350) has no text and is left out. The last
  // segment names epoch 9, which does not exist, and so is described by the initial configuration.
  task.segments = {by_provider, by_upload, segment(300, 350), by_local, unplanned_epoch};

  using history::FileSource;
  // Where the segment recorded no effective model, both model fields hold the requested one. The
  // language is shortened to zh or en, with auto where the configuration sets none, and a provider
  // id appears just on the source that the provider bills.
  const std::vector<FileSource> expected = {
      {0, 100, "whisper-1", "whisper-1", "openAiTranscriptions", "zh", "cloud", "provider", std::string(kProviderId)},
      {90, 200, "qwen-audio-3.0-asr-flash-streaming", "qwen-audio-3.0", "managedHistoryHttp", "en", "cloud", "managed",
       std::nullopt},
      {190, 300, "localZipformer", "localZipformer", "localZipformer", "auto", "local", "local", std::nullopt},
      {290, 400, "fun-asr-realtime", "fun-asr-realtime", "managedGatewayRealtime", "auto", "cloud", "managed",
       std::nullopt},
  };
  EXPECT_EQ(sources(task), expected);

  // The history record keeps them in this form.
  EXPECT_EQ(json::to_text(expected[0]),
            R"({"startSample":0,"endSample":100,"requestedModel":"whisper-1","effectiveModel":"whisper-1",)"
            R"("protocol":"openAiTranscriptions","language":"zh","route":"cloud","billingOwner":"provider",)"
            R"("providerId":"1b4e28ba-2fa1-11d2-883f-0016d3cca427"})");
  // This source has no provider id, so the round trip covers an empty optional field.
  EXPECT_EQ(json::from_text<FileSource>(json::to_text(expected[1])), expected[1]);
  // Missing fields are an error and are not filled with defaults.
  EXPECT_EQ(quorvel::testing::code_of([] { json::from_text<FileSource>(R"({"startSample":0})"); }), "JSON_INVALID");
}

// A task that failed with segments [0,100) [90,200) [190,300).
FileTask failed_task(std::vector<std::optional<std::string>> texts, TaskStatus status = TaskStatus::Failed) {
  FileTask task = submitted_task(status);
  std::uint64_t start = 0;
  for (auto& text : texts) {
    task.segments.push_back(segment(start, start + 100, std::move(text)));
    // Starts move on by 90 while a segment is 100 long, so neighbours overlap by 10: three texts
    // give [0, 100), [90, 190) and [180, 280). The overlap is needed, because the preview rejects
    // segments that merely touch.
    start += 90;
  }
  return task;
}

TEST(RetryPreview, ItsDecisions) {
  struct Case {
    const char* name;
    std::function<FileTask()> task;
    std::string code;  // "none" when the preview is given
    std::uint64_t completed;
    bool new_job;
  };
  const auto with_error = [&](std::string error, TaskStatus status = TaskStatus::Failed) {
    // The inner lambda copies error and status, since it runs after this call has returned.
    return [=] {
      FileTask task = failed_task({"a", "b", "c"}, status);
      task.error_code = error;
      return task;
    };
  };
  // In these rows a new job is needed when all segments have text and the task still failed for a
  // reason other than an unconfirmed release. While segments remain to be done, or the release is
  // unconfirmed, the preview keeps the same job.
  const Case cases[] = {
      {"failed, all done, empty result", with_error("FILE_EMPTY_RESULT"), "none", 3, true},
      {"failed, all done, release unconfirmed", with_error(std::string(kReleaseUnconfirmed)), "none", 3, false},
      {"blocked for quota, all done", with_error("X", TaskStatus::BlockedQuota), "FILE_TASK_STATE_INVALID", 0, false},
      {"billing-uncertain, all done, released",
       with_error(std::string(kReleaseUnconfirmed), TaskStatus::BillingUncertain), "none", 3, false},
      {"failed before planning", [] { return failed_task({}); }, "none", 0, false},
      {"failed half way",
       [] {
         return failed_task({"a", std::nullopt, std::nullopt});
       },
       "none", 1, false},
      {"completed", [] { return failed_task({"a"}, TaskStatus::Completed); }, "FILE_TASK_STATE_INVALID", 0, false},
      {"queued", [] { return failed_task({}, TaskStatus::Queued); }, "FILE_TASK_STATE_INVALID", 0, false},
      {"replaced already",
       [&] {
         // The failed status would allow a retry; the replacement job id set below is what blocks
         // it.
         FileTask task = failed_task({"a", std::nullopt});
         task.replacement_job_id = "5d0c1e6e-2a4b-4a77-9b2d-8d1f6b1f0a11";
         return task;
       },
       "FILE_TASK_STATE_INVALID", 0, false},
      {"touching, not overlapping",
       [] {
         FileTask task = submitted_task(TaskStatus::Failed);
         // A segment has to begin before its predecessor ends, and 100 is not below 100.
         task.segments = {segment(0, 100), segment(100, 200)};
         return task;
       },
       "FILE_SEGMENT_BOUNDARY_INVALID", 0, false},
      {"not starting at 0",
       [] {
         FileTask task = submitted_task(TaskStatus::Failed);
         task.segments = {segment(1, 100)};
         return task;
       },
       "FILE_SEGMENT_BOUNDARY_INVALID", 0, false},
      {"empty segment",
       [] {
         FileTask task = submitted_task(TaskStatus::Failed);
         task.segments = {segment(0, 0)};
         return task;
       },
       "FILE_SEGMENT_BOUNDARY_INVALID", 0, false},
      {"ending inside its predecessor",
       [] {
         FileTask task = submitted_task(TaskStatus::Failed);
         // Overlap alone is not enough: the end also has to pass the predecessor's end, and 100
         // does not pass 100.
         task.segments = {segment(0, 100), segment(50, 100)};
         return task;
       },
       "FILE_SEGMENT_BOUNDARY_INVALID", 0, false},
      {"text on 1 and 3, not 2",
       [] {
         // Finished work is reported as one count from the front, so a gap at the second segment
         // leaves the third with no place in that count.
         return failed_task({"a", std::nullopt, "c"});
       },
       "FILE_COMPLETED_SEGMENTS_NOT_PREFIX", 0, false},
  };
  for (const auto& c : cases) {
    const FileTask task = c.task();
    // Stays empty when retry_preview throws, which is how the loop knows to skip the checks on its
    // fields.
    std::optional<RetryPreview> preview;
    // The task's own configuration is passed in, so no decision in the table depends on a
    // configuration change.
    const std::string code = quorvel::testing::code_of([&] { preview = retry_preview(task, config_of(task)); });
    EXPECT_EQ(code, c.code) << c.name;
    if (!preview) continue;
    EXPECT_EQ(preview->completed_segments, c.completed) << c.name;
    EXPECT_EQ(preview->requires_new_job, c.new_job) << c.name;
  }
}

TEST(RetryPreview, ConfigurationChangeAgainstTheStartAndEachCompletedSegment) {
  FileTask task = failed_task({"a", "b", std::nullopt});
  const FileConfig start = *task.initial_config;
  // The two finished segments carry no epoch and so count as produced under the initial
  // configuration.
  EXPECT_FALSE(retry_preview(task, start).config_changed);

  FileConfig changed = start;
  changed.vocabulary.push_back({"x", "y"});
  EXPECT_TRUE(retry_preview(task, changed).config_changed);

  // The second segment was produced under an epoch that differs from the start.
  task.config_epochs.push_back(changed);
  // The retry configuration equals the initial one again here, so the difference comes from the
  // second segment alone.
  task.segments[1].epoch = 1;
  EXPECT_TRUE(retry_preview(task, start).config_changed);
  // An epoch out of range is judged under the initial configuration.
  task.segments[1].epoch = 7;
  EXPECT_FALSE(retry_preview(task, start).config_changed);

  // Without segments only the base configuration counts; without an initial one, the task's own.
  FileTask unplanned = failed_task({});
  unplanned.initial_config.reset();
  unplanned.settings.asr_model = "managed-default";
  EXPECT_TRUE(retry_preview(unplanned, start).config_changed);
  EXPECT_FALSE(retry_preview(unplanned, config_of(unplanned)).config_changed);
}

TEST(RetryPreview, WhoPaysAndWhetherItMayChargeAgain) {
  FileTask task = failed_task({"a", std::nullopt});
  // An uncertain segment raises the billing doubt while the task's own route is the cloud. Whether
  // a retry may charge again depends on the configuration passed in, here one that a provider
  // bills.
  task.segments[1].uncertain = true;
  const RetryPreview cloud = retry_preview(task, provider_config());
  EXPECT_TRUE(cloud.billing_uncertain);
  EXPECT_TRUE(cloud.may_charge_again);
  EXPECT_EQ(cloud.current_billing_owner, "provider");
  EXPECT_EQ(cloud.current_model, "whisper-1");
  EXPECT_EQ(cloud.config_fingerprint, fingerprint(provider_config()));

  task.settings.asr_model = "localZipformer";  // the task's own route decides the billing doubt
  EXPECT_FALSE(retry_preview(task, provider_config()).billing_uncertain);
  // The status is enough by itself: the doubt returns although the task's own model is still
  // local.
  task.status = TaskStatus::BillingUncertain;
  EXPECT_TRUE(retry_preview(task, provider_config()).billing_uncertain);
  task.status = TaskStatus::Failed;
  // With the status back to failed and no segment uncertain, a cloud route alone raises no doubt.
  task.segments[1].uncertain = false;
  task.settings.asr_model = "managed-default";
  EXPECT_FALSE(retry_preview(task, provider_config()).billing_uncertain);

  FileConfig local;
  local.settings.asr_model = "localZipformer";
  // The local configuration decides the charge, the payer and the model shown; the task's own
  // managed model plays no part in them.
  const RetryPreview on_device = retry_preview(task, local);
  EXPECT_FALSE(on_device.may_charge_again);
  EXPECT_EQ(on_device.current_billing_owner, "local");
  EXPECT_EQ(on_device.current_model, "localZipformer");

  // Pins the names and order of the serialized fields. configChanged is true because the local
  // model differs from the initial configuration, and completedSegments is 1 for the single text.
  EXPECT_EQ(json::to_text(on_device),
            R"({"currentModel":"localZipformer","currentBillingOwner":"local","configChanged":true,)"
            R"("completedSegments":1,"requiresNewJob":false,"billingUncertain":false,"mayChargeAgain":false,)"
            R"("configFingerprint":")" +
                fingerprint(local) + R"("})");
}

}  // namespace
}  // namespace quorvel::file_transcription
