/*
 * Captures the settings, vocabulary and snippets a file task runs under, and reduces them to a
 * JSON identity that can be compared and hashed. The same identity serves two ends: retry_preview
 * compares identities to detect a changed configuration, and fingerprint hashes the written form.
 * Tasks can hold several configurations, so sources and retry_preview go through
 * config_for_segment to judge each recognised segment by the one it belongs to. Apart from
 * capture_config, which reads the store, the functions work on their arguments alone.
 */
#include "src/file_transcription/config.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "base/failure.hpp"
#include "src/personalization/load.hpp"

namespace quorvel::file_transcription {
namespace {

constexpr std::string_view kManagedUploadModel = "qwen-audio-3.0-asr-flash-streaming";

std::string hex(const unsigned char* bytes, std::size_t size) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  // The high half of each byte comes first, so 0xA7 becomes "a7".
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  // The buffer has room for the largest digest OpenSSL makes; length then says how much was
  // filled, 32 bytes for SHA-256, which gives 64 digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw Failure("FILE_FINGERPRINT_FAILED");
  return hex(digest, length);
}

json::Value provider_identity(const settings::Provider* provider) {
  // A missing provider becomes JSON null, so the identity keeps its "provider" key and differs
  // from that of any configured provider.
  if (!provider) return nullptr;
  json::Value out = json::Value::object();
  out["baseUrl"] = provider->base_url;
  out["id"] = provider->id;
  out["model"] = provider->model;
  out["protocol"] = provider->protocol;
  out["timeoutSeconds"] = provider->timeout_seconds;
  return out;
}

// The order decides: on-device recognition wins over a configured provider, and the model name
// matters only when neither applies.
std::string_view source_protocol(const settings::DictationSettings& settings) {
  if (on_device(settings)) return settings::kOnDeviceModel;
  if (const settings::Provider* provider = found_provider(settings)) return provider->protocol;
  return settings.asr_model == kManagedUploadModel ? "managedHistoryHttp" : "managedGatewayRealtime";
}

// An empty string counts as text: a segment recognised as silence is done, not open.
bool has_text(const Segment& segment) { return segment.text.has_value(); }

// Segments start at 0, each non-empty, and each after the first starts inside its predecessor and
// ends past it.
bool boundaries_valid(const std::vector<Segment>& segments) {
  if (segments.empty()) return true;
  if (segments.front().start != 0) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    if (segment.start >= segment.end) return false;
    // After a segment 0 to 100, one from 90 to 200 is valid. One from 100 to 200 is refused
    // because it does not overlap, and one from 90 to 100 because it adds nothing past the
    // previous end.
    if (i > 0 && (segment.start >= segments[i - 1].end || segment.end <= segments[i - 1].end)) return false;
  }
  return true;
}

// Finds the first segment without text and requires that none after it has any. Done, done, open
// passes; done, open, done does not. An empty list and a fully done one pass too.
bool completed_form_prefix(const std::vector<Segment>& segments) {
  const auto first_open = std::find_if_not(segments.begin(), segments.end(), has_text);
  return std::none_of(first_open, segments.end(), has_text);
}

}  // namespace

std::string_view short_language(murmelin_core::DictationLanguage language) {
  switch (language) {
    case murmelin_core::DictationLanguage::ZhCn: return "zh";
    case murmelin_core::DictationLanguage::EnUs: return "en";
    default: return "auto";
  }
}

FileConfig capture_config(const storage::LocalStore& store, const settings::DictationSettings& settings,
                          const ProviderHosts& hosts) {
  // The route is checked before the store is read, so refused settings fail with the route's code
  // even if the store would fail as well.
  if (const auto broken = validate_file_route(settings, hosts)) throw Failure(*broken);
  const personalization::Personalization personal = personalization::load_personalization(store);
  return {settings, personal.vocabulary, personal.snippets};
}

FileConfig config_of(const FileTask& task) { return {task.settings, task.vocabulary, task.replacements}; }

void apply_config(const FileConfig& config, FileTask& task) {
  task.settings = config.settings;
  task.vocabulary = config.vocabulary;
  task.replacements = config.replacements;
}

FileConfig config_for_segment(const FileTask& task, std::optional<std::uint64_t> epoch) {
  // An epoch outside the list is not an error: with two stored epochs, 0 and 1 select one, while 2
  // falls through to the fallbacks like a segment without an epoch.
  if (epoch && *epoch < task.config_epochs.size()) return task.config_epochs[*epoch];
  if (task.initial_config) return *task.initial_config;
  return config_of(task);
}

// Whatever is added here changes every fingerprint and can make a retry report a changed
// configuration. Both arrays keep the order of their lists, so the same snippets in another order
// give another identity.
json::Value identity(const FileConfig& config) {
  const settings::DictationSettings& settings = config.settings;
  json::Value replacements = json::Value::array();
  for (const auto& entry : config.replacements) {
    json::Value item = json::Value::object();
    item["body"] = entry.body;
    item["createdAtUnix"] = entry.created_at_unix;
    item["id"] = entry.id;
    item["keyboardEnabled"] = entry.keyboard_enabled;
    item["kind"] = entry.kind;
    item["title"] = entry.title;
    replacements.push_back(std::move(item));
  }
  json::Value vocabulary = json::Value::array();
  for (const auto& pair : config.vocabulary) {
    json::Value item = json::Value::object();
    item["preferred"] = pair.preferred;
    item["source"] = pair.source;
    vocabulary.push_back(std::move(item));
  }
  json::Value out = json::Value::object();
  out["billingOwner"] = std::string(route_class(settings));
  out["language"] = std::string(json::enum_name(settings.recognition_language));
  out["model"] = resolved_model(settings);
  out["provider"] = provider_identity(found_provider(settings));
  out["replacements"] = std::move(replacements);
  out["route"] = std::string(route_name(settings));
  out["vocabulary"] = std::move(vocabulary);
  return out;
}

std::string canonical_identity(const FileConfig& config) { return json::write(identity(config)); }

std::string fingerprint(const FileConfig& config) { return sha256_hex(canonical_identity(config)); }

std::vector<history::FileSource> sources(const FileTask& task) {
  std::vector<history::FileSource> out;
  for (const auto& segment : task.segments) {
    // Open segments have no provenance yet, so the result can be shorter than the segment list.
    if (!segment.text) continue;
    const FileConfig config = config_for_segment(task, segment.epoch);
    const settings::DictationSettings& settings = config.settings;
    const settings::Provider* provider = found_provider(settings);
    history::FileSource source;
    source.start_sample = segment.start;
    source.end_sample = segment.end;
    source.requested_model = resolved_model(settings);
    // The requested model stands in when the segment did not record which model actually answered.
    source.effective_model = segment.effective_model.value_or(source.requested_model);
    source.protocol = source_protocol(settings);
    source.language = short_language(settings.recognition_language);
    source.route = route_name(settings);
    source.billing_owner = route_class(settings);
    if (provider) source.provider_id = provider->id;
    out.push_back(std::move(source));
  }
  return out;
}

// Refuses unsuitable tasks first, then counts the finished segments, compares configurations and
// estimates the billing risk. The task is not changed.
RetryPreview retry_preview(const FileTask& task, const FileConfig& current) {
  const bool retryable_status = task.status == TaskStatus::Failed || task.status == TaskStatus::BlockedQuota ||
                                task.status == TaskStatus::BillingUncertain;
  if (!retryable_status || task.replacement_job_id) throw Failure(std::string(kTaskStateInvalid));
  if (!boundaries_valid(task.segments)) throw Failure(std::string(kSegmentBoundaryInvalid));
  if (!completed_form_prefix(task.segments)) throw Failure(std::string(kCompletedSegmentsNotPrefix));

  RetryPreview preview;
  // The prefix check above makes this count also the index of the first open segment.
  preview.completed_segments =
      static_cast<std::uint64_t>(std::count_if(task.segments.begin(), task.segments.end(), has_text));
  const bool all_done = !task.segments.empty() && preview.completed_segments == task.segments.size();
  const bool released = task.error_code == kReleaseUnconfirmed;
  // With all segments done, a failed task needs a new job, and a task blocked for quota or
  // uncertain in billing is refused. The exception is a task whose error is kReleaseUnconfirmed:
  // it passes both branches and may be retried as it is.
  if (task.status == TaskStatus::Failed && !released && all_done) preview.requires_new_job = true;
  else if (!released && all_done) throw Failure(std::string(kTaskStateInvalid));

  const json::Value now = identity(current);
  // The starting configuration is compared first, then that of each segment with text, until one
  // differs. Segments still open are left out, since they have no result made under an older
  // configuration.
  const FileConfig base = task.initial_config ? *task.initial_config : config_of(task);
  preview.config_changed = identity(base) != now;
  for (const auto& segment : task.segments) {
    if (preview.config_changed) break;
    if (segment.text) preview.config_changed = identity(config_for_segment(task, segment.epoch)) != now;
  }

  preview.current_model = resolved_model(current.settings);
  preview.current_billing_owner = route_class(current.settings);
  // Billing uncertainty concerns the past run, so it looks at the task's own settings; the
  // possible new charge below depends on the current ones. A task that ran on the device ignores
  // its segments' uncertain marks unless its status says otherwise.
  if (task.status == TaskStatus::BillingUncertain) preview.billing_uncertain = true;
  else if (!on_device(task.settings))
    preview.billing_uncertain =
        std::any_of(task.segments.begin(), task.segments.end(), [](const Segment& s) { return s.uncertain; });
  preview.may_charge_again = !on_device(current.settings);
  preview.config_fingerprint = fingerprint(current);
  return preview;
}

}  // namespace quorvel::file_transcription
