// What the recognition of one file segment shares with the file-task worker: the failure of a step
// (its code, whether the request may have been billed, whether it was refused for quota) with its
// three constructors. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace quorvel::file_transcription {

inline constexpr std::string_view kOperationFailed = "FILE_OPERATION_FAILED";

struct FileFailure {
  std::string code;        // 1 to 64 of A-Z, 0-9 and "_"
  bool uncertain = false;  // the failed request may have been accepted, and billed
  bool quota = false;      // "QUOTA_UNAVAILABLE", "MANAGED_AUDIO_QUOTA_EXHAUSTED" or "AUDIO_IMPORT_QUOTA_INSUFFICIENT"

  // The text when it is a well-formed code, else "FILE_OPERATION_FAILED"; not uncertain; a quota
  // failure for the three quota codes.
  static FileFailure local(std::string_view code);
  // A refused HTTP request: the service's code (the body's "code" when the key exists, else
  // "/error/code"), else one by status (401/403 "AUTH_EXPIRED", 409 "MANAGED_REQUEST_ALREADY_USED",
  // 413 "FILE_SEGMENT_TOO_LARGE", 429 "FILE_RATE_LIMITED", others "FILE_REQUEST_REJECTED");
  // uncertain for 2xx, 408 and 5xx; a quota failure only for 429 "MANAGED_AUDIO_QUOTA_EXHAUSTED".
  static FileFailure http(unsigned status, const std::optional<json::Value>& body);
  // A failed recognition stream: as local, uncertain unless a quota failure or one of the codes the
  // service answers before it accepts any audio.
  static FileFailure stream(std::string_view code);

  FileFailure& mark_uncertain(bool value) {
    uncertain = value;
    return *this;
  }
  bool operator==(const FileFailure&) const = default;
};

}  // namespace quorvel::file_transcription
