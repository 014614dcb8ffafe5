/*
 * Covers three ways to make a FileFailure: from a local error text, an HTTP answer and a stream's
 * error code. Each yields a code and two flags, the first for an uncertain outcome and the second
 * for used-up quota. The sources differ in their default: local failures are certain, stream
 * failures are uncertain unless listed, and for HTTP the status decides.
 */
#include "src/file_transcription/segment.hpp"

#include <gtest/gtest.h>

namespace quorvel::file_transcription {
namespace {

// A well-formed code has 1 to 64 characters; capitals and underscores pass, while small letters,
// hyphens, colons and spaces do not. Anything else becomes FILE_OPERATION_FAILED, so free text
// such as a system message never ends up as a code. The 64 and 65 character rows pin the limit
// from both sides.
TEST(FileFailureLocal, KeepsAWellFormedCode) {
  struct Case {
    std::string text;
    FileFailure expected;
  };
  const Case cases[] = {
      {"FILE_CANCELLED", {"FILE_CANCELLED", false, false}},
      {"A", {"A", false, false}},
      {std::string(64, 'Z'), {std::string(64, 'Z'), false, false}},
      {"AUDIO_IMPORT_QUOTA_INSUFFICIENT", {"AUDIO_IMPORT_QUOTA_INSUFFICIENT", false, true}},
      {"QUOTA_UNAVAILABLE", {"QUOTA_UNAVAILABLE", false, true}},
      {"MANAGED_AUDIO_QUOTA_EXHAUSTED", {"MANAGED_AUDIO_QUOTA_EXHAUSTED", false, true}},
      {"ASR_QUOTA_EXHAUSTED", {"ASR_QUOTA_EXHAUSTED", false, false}},  // not one of the three
      {"file_cancelled", {"FILE_OPERATION_FAILED", false, false}},
      {"", {"FILE_OPERATION_FAILED", false, false}},
      {std::string(65, 'Z'), {"FILE_OPERATION_FAILED", false, false}},
      {"FILE-CANCELLED", {"FILE_OPERATION_FAILED", false, false}},
      {"FILE_CANCELLED: detail", {"FILE_OPERATION_FAILED", false, false}},
      {"No such file or directory", {"FILE_OPERATION_FAILED", false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(FileFailure::local(c.text), c.expected) << c.text;
}

// The status alone sets the uncertain flag: 2xx, 408 and 5xx leave it open whether the work was
// done, while 300 and the other 4xx rows do not. The code comes from the body if it has one, else
// from the status, with FILE_REQUEST_REJECTED for a status that has no code of its own.
TEST(FileFailureHttp, ServiceCodeElseStatus) {
  struct Case {
    unsigned status;
    // No body and a JSON null are different inputs, but both mean there is no service code, as the
    // two 408 rows show.
    std::optional<json::Value> body;
    FileFailure expected;
  };
  // Shared by three rows so that just the status varies: 429 sets the quota flag, 402 sets neither
  // flag, and 503 sets the uncertain one.
  const json::Value quota = {{"code", "MANAGED_AUDIO_QUOTA_EXHAUSTED"}};
  // A code that is text but malformed, "bad code", is still taken from the body and becomes
  // FILE_OPERATION_FAILED. A code that is a number is ignored, and the status decides.
  const Case cases[] = {
      {429, quota, {"MANAGED_AUDIO_QUOTA_EXHAUSTED", false, true}},
      {402, quota, {"MANAGED_AUDIO_QUOTA_EXHAUSTED", false, false}},
      {503, quota, {"MANAGED_AUDIO_QUOTA_EXHAUSTED", true, false}},
      {503, json::Value::object(), {"FILE_REQUEST_REJECTED", true, false}},
      {500, json::Value::object(), {"FILE_REQUEST_REJECTED", true, false}},
      {408, json::Value(nullptr), {"FILE_REQUEST_REJECTED", true, false}},
      {408, std::nullopt, {"FILE_REQUEST_REJECTED", true, false}},
      {200, json::Value::object(), {"FILE_REQUEST_REJECTED", true, false}},
      {299, json::Value::object(), {"FILE_REQUEST_REJECTED", true, false}},
      {300, json::Value::object(), {"FILE_REQUEST_REJECTED", false, false}},
      {413, std::nullopt, {"FILE_SEGMENT_TOO_LARGE", false, false}},
      {401, std::nullopt, {"AUTH_EXPIRED", false, false}},
      {403, std::nullopt, {"AUTH_EXPIRED", false, false}},
      {409, std::nullopt, {"MANAGED_REQUEST_ALREADY_USED", false, false}},
      {429, std::nullopt, {"FILE_RATE_LIMITED", false, false}},
      {400, json::Value::array(), {"FILE_REQUEST_REJECTED", false, false}},
      {500, json::Value::parse(R"({"error":{"code":"ASR_DEVICE_BUSY"}})"), {"ASR_DEVICE_BUSY", true, false}},
      // A top-level "code" that is no text leaves no service code, whatever "error" says.
      {413,
       json::Value::parse(R"({"code":7,"error":{"code":"ASR_DEVICE_BUSY"}})"),
       {"FILE_SEGMENT_TOO_LARGE", false, false}},
      {400, json::Value::parse(R"({"error":{"code":5}})"), {"FILE_REQUEST_REJECTED", false, false}},
      {400, json::Value::parse(R"({"code":"bad code"})"), {"FILE_OPERATION_FAILED", false, false}},
      {429, json::Value::parse(R"({"error":{"code":"QUOTA_UNAVAILABLE"}})"), {"QUOTA_UNAVAILABLE", false, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FileFailure::http(c.status, c.body), c.expected) << c.status << " " << (c.body ? c.body->dump() : "-");
}

// A malformed code is replaced as in local, but stays uncertain here. Codes that look like
// refusals do not count unless listed: AUTH_EXPIRED is certain, ASR_STREAM_AUTH_REJECTED is not.
// ASR_DEVICE_BUSY is certain on a stream, yet uncertain when it comes with HTTP status 500.
TEST(FileFailureStream, UncertainUnlessRefusedOrQuota) {
  struct Case {
    const char* code;
    FileFailure expected;
  };
  const Case cases[] = {
      {"ASR_DEVICE_BUSY", {"ASR_DEVICE_BUSY", false, false}},
      {"AUTH_EXPIRED", {"AUTH_EXPIRED", false, false}},
      {"FILE_RATE_LIMITED", {"FILE_RATE_LIMITED", false, false}},
      {"FILE_REQUEST_REJECTED", {"FILE_REQUEST_REJECTED", false, false}},
      {"FILE_SEGMENT_TOO_LARGE", {"FILE_SEGMENT_TOO_LARGE", false, false}},
      {"DEVICE_ADMISSION_DENIED", {"DEVICE_ADMISSION_DENIED", false, false}},
      {"CLOUD_DICTATION_DISABLED", {"CLOUD_DICTATION_DISABLED", false, false}},
      {"DESKTOP_VERSION_UNSUPPORTED", {"DESKTOP_VERSION_UNSUPPORTED", false, false}},
      {"MANAGED_REQUEST_ALREADY_USED", {"MANAGED_REQUEST_ALREADY_USED", false, false}},
      {"QUOTA_UNAVAILABLE", {"QUOTA_UNAVAILABLE", false, true}},
      {"MANAGED_AUDIO_QUOTA_EXHAUSTED", {"MANAGED_AUDIO_QUOTA_EXHAUSTED", false, true}},
      {"ASR_STREAM_CLOSED", {"ASR_STREAM_CLOSED", true, false}},
      {"ASR_STREAM_AUTH_REJECTED", {"ASR_STREAM_AUTH_REJECTED", true, false}},
      {"asr_device_busy", {"FILE_OPERATION_FAILED", true, false}},
      {"", {"FILE_OPERATION_FAILED", true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(FileFailure::stream(c.code), c.expected) << c.code;
}

}  // namespace
}  // namespace quorvel::file_transcription
