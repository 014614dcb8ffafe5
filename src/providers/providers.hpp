// What every request to a user-configured provider shares: the request URL formed from the
// provider's base URL, the checks of the text a provider answers, and the reading of the WAV
// recordings sent to providers. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/request.hpp"

namespace quorvel::providers {

inline constexpr std::size_t kMaxReplyTextBytes = 131'072;

// The reply text trimmed of surrounding white space; "PROVIDER_RESPONSE_INVALID" when it holds a
// NUL, is longer than kMaxReplyTextBytes or is blank.
std::string bounded_text(std::string_view text);
// As bounded_text, but a blank text is the empty transcript when `allow_empty` is set.
std::string transcription_text(std::string_view text, bool allow_empty);

// The request URL for `suffix` ("chat/completions") under the base URL: trailing "/" of the path
// are dropped, a path already ending in the suffix is kept, an empty path becomes "/v1/" + suffix,
// any other path gets "/" + suffix; the query stays. "PROVIDER_URL_INVALID" for a base URL that is
// not an absolute http or https URL.
std::string endpoint(std::string_view base_url, std::string_view suffix);

// The PCM payload of a 16 kHz mono 16-bit PCM WAV (the first "data" chunk, after an acceptable
// "fmt " chunk); "ASR_AUDIO_INVALID" for anything else.
std::vector<std::uint8_t> wav_pcm(std::span<const std::uint8_t> wav);

// The hint providers get for a recognition language: "zh" for "zh-CN", "en" for "en-US", else none.
std::optional<std::string> language_hint(murmelin_core::DictationLanguage language);

// The audio of a provider's connection test: a 44-byte header and one second of 16 kHz mono
// 16-bit PCM silence, 32,044 bytes in all.
std::vector<std::uint8_t> silent_wav();

}  // namespace quorvel::providers
