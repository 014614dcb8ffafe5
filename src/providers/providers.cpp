/*
 * Forms request URLs from a provider's base URL, checks the text a provider answers, and takes
 * apart or builds the 16 kHz mono WAV audio sent to it. The functions keep no state, and the
 * checking ones throw a Failure with a fixed code at the first rule broken.
 */
#include "src/providers/providers.hpp"

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "src/net/url.hpp"

namespace quorvel::providers {
namespace {

constexpr const char* kAudioInvalid = "ASR_AUDIO_INVALID";

// The caller must make sure four bytes exist at `at`. The top byte is widened to unsigned first,
// because shifting it by 24 as an int could reach the sign bit.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

bool tag_at(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view tag) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data() + at), 4) == tag;
}

}  // namespace

std::string bounded_text(std::string_view reply) {
  // The size is taken before trimming, so surrounding white space counts towards the limit.
  if (reply.size() > kMaxReplyTextBytes || text::contains_char(reply, '\0') || text::is_blank(reply))
    throw Failure("PROVIDER_RESPONSE_INVALID");
  return std::string(text::trim(reply));
}

std::string transcription_text(std::string_view reply, bool allow_empty) {
  // A blank reply must still pass the size and NUL checks; one that does not falls through to
  // bounded_text, which throws.
  if (allow_empty && reply.size() <= kMaxReplyTextBytes && !text::contains_char(reply, '\0') && text::is_blank(reply))
    return {};
  return bounded_text(reply);
}

std::string endpoint(std::string_view base_url, std::string_view suffix) {
  auto url = parse_url(base_url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty())
    throw Failure("PROVIDER_URL_INVALID");
  // A fragment never goes on the wire; the request URL carries none.
  url->fragment.reset();
  std::string path = url->path;
  while (path.ends_with('/')) path.pop_back();
  // For "chat/completions", a path of "/" is stripped to empty and becomes "/v1/chat/completions",
  // while "/api/" becomes "/api/chat/completions".
  if (path.empty()) {
    path = "/v1/" + std::string(suffix);
  } else if (!path.ends_with(suffix)) {
    path += '/';
    path += suffix;
  }
  url->path = std::move(path);
  return url->href();
}

std::vector<std::uint8_t> wav_pcm(std::span<const std::uint8_t> wav) {
  if (wav.size() < 44 || !tag_at(wav, 0, "RIFF") || !tag_at(wav, 8, "WAVE")) throw Failure(kAudioInvalid);
  bool format_ok = false;
  std::size_t at = 12;
  // `at` never exceeds the size here, so the subtraction cannot wrap: the 44-byte minimum covers
  // the first pass and the break below the later ones.
  while (wav.size() - at >= 8) {
    const std::uint32_t size = le32(wav, at + 4);
    const std::size_t payload = at + 8;
    // Compared with the bytes left, not by adding to an offset, so a huge declared size cannot
    // overflow.
    if (size > wav.size() - payload) throw Failure(kAudioInvalid);
    if (tag_at(wav, at, "fmt ")) {
      // The size test comes first and keeps the field reads below within the chunk.
      format_ok = size >= 16 && le16(wav, payload) == 1 && le16(wav, payload + 2) == 1 &&
                  le32(wav, payload + 4) == 16'000 && le16(wav, payload + 14) == 16;
    } else if (tag_at(wav, at, "data")) {
      if (!format_ok || size % 2 != 0) throw Failure(kAudioInvalid);
      return {wav.begin() + static_cast<std::ptrdiff_t>(payload),
              wav.begin() + static_cast<std::ptrdiff_t>(payload + size)};
    }
    // Chunks are padded to an even length: one of 5 bytes at offset 12 has its payload at 20, and
    // the next chunk starts at 26.
    at = payload + size + (size % 2);
    if (at > wav.size()) break;
  }
  throw Failure(kAudioInvalid);
}

std::optional<std::string> language_hint(murmelin_core::DictationLanguage language) {
  if (language == murmelin_core::DictationLanguage::ZhCn) return "zh";
  if (language == murmelin_core::DictationLanguage::EnUs) return "en";
  return std::nullopt;
}

std::vector<std::uint8_t> silent_wav() {
  constexpr std::uint32_t kRate = 16'000;
  constexpr std::uint32_t kDataBytes = kRate * 2;  // one second of 16-bit samples
  std::vector<std::uint8_t> wav;
  wav.reserve(44 + kDataBytes);
  const auto tag = [&](const char* text) { wav.insert(wav.end(), text, text + 4); };
  const auto u16 = [&](std::uint16_t v) {
    wav.push_back(static_cast<std::uint8_t>(v));
    wav.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto u32 = [&](std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  };
  tag("RIFF");
  // The RIFF size leaves out its own 8-byte header: 36 + 32,000 = 32,036 for a file of 32,044
  // bytes.
  u32(36 + kDataBytes);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(kRate);
  // Bytes per second: 16,000 samples of 2 bytes each.
  u32(kRate * 2);
  u16(2);
  u16(16);
  tag("data");
  u32(kDataBytes);
  wav.resize(wav.size() + kDataBytes, 0);
  return wav;
}

std::string base64(std::span<const std::uint8_t> bytes) { return quorvel::base64::encode(bytes); }

}  // namespace quorvel::providers
