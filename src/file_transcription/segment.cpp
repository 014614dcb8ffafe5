/*
 * Turns failures from local work, HTTP answers and the streaming service into one FileFailure
 * holding a code and the quota and uncertain flags. http and stream both build on local, which
 * cleans the code and sets quota, and then decide whether the request may have been billed.
 */
#include "src/file_transcription/segment.hpp"

#include <algorithm>

namespace quorvel::file_transcription {
namespace {

constexpr std::size_t kMaxCodeLength = 64;
constexpr std::string_view kQuotaCodes[] = {"QUOTA_UNAVAILABLE", "MANAGED_AUDIO_QUOTA_EXHAUSTED",
                                            "AUDIO_IMPORT_QUOTA_INSUFFICIENT"};
constexpr std::string_view kManagedQuotaExhausted = "MANAGED_AUDIO_QUOTA_EXHAUSTED";
// Codes the streaming service answers before it accepts any audio: nothing can have been billed.
constexpr std::string_view kStreamRefusals[] = {
    "AUTH_EXPIRED",
    "ASR_DEVICE_BUSY",
    "FILE_RATE_LIMITED",
    "FILE_REQUEST_REJECTED",
    "FILE_SEGMENT_TOO_LARGE",
    "DEVICE_ADMISSION_DENIED",
    "CLOUD_DICTATION_DISABLED",
    "DESKTOP_VERSION_UNSUPPORTED",
    "MANAGED_REQUEST_ALREADY_USED",
};

template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), value) != std::end(names);
}

// Keeps arbitrary service text out of the code field: "FILE_RATE_LIMITED" passes, while "rate
// limited" fails on its lower-case letters and space.
bool well_formed(std::string_view code) {
  if (code.empty() || code.size() > kMaxCodeLength) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::optional<std::string> service_code(const std::optional<json::Value>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  if (const auto code = body->find("code"); code != body->end()) {
    if (code->is_string()) return code->get<std::string>();
    return std::nullopt;  // a "code" that is no text is no code, whatever "error" holds
  }
  const json::Value::json_pointer at("/error/code");
  // contains is asked first because at throws when the path is missing.
  if (body->contains(at) && body->at(at).is_string()) return body->at(at).get<std::string>();
  return std::nullopt;
}

std::string_view status_code(unsigned status) {
  switch (status) {
    case 401:
    case 403: return "AUTH_EXPIRED";
    case 409: return "MANAGED_REQUEST_ALREADY_USED";
    case 413: return "FILE_SEGMENT_TOO_LARGE";
    case 429: return "FILE_RATE_LIMITED";
    default: return "FILE_REQUEST_REJECTED";
  }
}

}  // namespace

FileFailure FileFailure::local(std::string_view code) {
  FileFailure failure;
  failure.code = well_formed(code) ? std::string(code) : std::string(kOperationFailed);
  // Tests the stored code, so a malformed one, already replaced by kOperationFailed, is what gets
  // looked up.
  failure.quota = one_of(failure.code, kQuotaCodes);
  return failure;
}

FileFailure FileFailure::http(unsigned status, const std::optional<json::Value>& body) {
  const std::optional<std::string> from_service = service_code(body);
  if (status == 429 && from_service == kManagedQuotaExhausted) return local(*from_service);
  FileFailure failure = local(from_service ? std::string_view(*from_service) : status_code(status));
  // A 200, 408 or 503 may follow work already done, so it is uncertain; a 400 or 429 is not.
  failure.uncertain = (status >= 200 && status <= 299) || status == 408 || status >= 500;
  // Clears what local set: a 403 carrying "QUOTA_UNAVAILABLE" keeps that code but is no quota
  // failure.
  failure.quota = false;
  return failure;
}

// "ASR_DEVICE_BUSY" comes back as local made it, while a code in neither list, or a malformed one,
// is marked uncertain.
FileFailure FileFailure::stream(std::string_view code) {
  FileFailure failure = local(code);
  if (failure.quota || one_of(code, kStreamRefusals)) return failure;
  failure.uncertain = true;
  return failure;
}

}  // namespace quorvel::file_transcription
