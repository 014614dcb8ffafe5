/*
 * Reduces an exception and its nested causes to one known code by comparing each message with
 * fixed lists. Both functions walk the chain and stop at the first match, so the order of the
 * chain, not of the lists, decides.
 */
#include "src/session/stop_codes.hpp"

#include <algorithm>
#include <array>

#include "base/failure.hpp"

namespace quorvel::session {
namespace {

constexpr std::array<std::string_view, 6> kStopCodes = {
    "EMPTY_AUDIO",
    "AUDIO_CAPTURE_FAILED",
    "MICROPHONE_UNAVAILABLE",
    "TEMP_AUDIO_LIMIT_EXCEEDED",
    "TEMP_AUDIO_WRITER_PANICKED",
    "TEMP_AUDIO_ENCRYPTION_FAILED",
};

constexpr std::array<std::string_view, 13> kRecognitionCodes = {
    "AUTH_EXPIRED",
    "AUTH_REFRESH_FAILED",
    "NETWORK_TIMEOUT",
    "NETWORK_REQUEST_FAILED",
    "UPSTREAM_FAILED",
    "STREAM_CONNECT_FAILED",
    "STREAM_CONNECT_TIMEOUT",
    "ASR_STREAM_CLOSED",
    "ASR_STREAM_TIMEOUT",
    "ASR_STREAM_CANCELLED",
    "ASR_STREAM_UNAVAILABLE",
    "ASR_STREAM_BACKPRESSURE",
    "ASR_STREAM_RESPONSE_INVALID",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& codes, std::string_view text) {
  return std::find(codes.begin(), codes.end(), text) != codes.end();
}

}  // namespace

std::string stop_diagnostic(const std::exception& error) {
  for (const std::exception* link : failure_chain(error))
    if (listed(kStopCodes, link->what())) return link->what();
  // An unlisted message is never passed on, so free text from a library cannot end up in the
  // result.
  return "OTHER_STOP_FAILURE";
}

std::string fallback_diagnostic(const std::exception& error, std::string_view fallback) {
  for (const std::exception* link : failure_chain(error)) {
    const std::string_view text = link->what();
    // Two codes for empty speech become one. The test runs per link, so an outer "NETWORK_TIMEOUT"
    // still wins over an inner "ASR_EMPTY".
    if (text == "ASR_EMPTY" || text == "EMPTY_TRANSCRIPT") return "ASR_EMPTY";
    if (listed(kRecognitionCodes, text)) return std::string(text);
  }
  return std::string(fallback);
}

}  // namespace quorvel::session
