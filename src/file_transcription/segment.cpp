#include "src/file_transcription/segment.hpp"

#include "src/settings/selection.hpp"
#include "src/settings/validation.hpp"

namespace quorvel::file_transcription {
namespace {

constexpr std::string_view kNotRetryableStreamCodes[] = {
    "AUTH_EXPIRED",           "ASR_STREAM_AUTH_REJECTED",
    "ASR_STREAM_URL_INVALID", "FILE_MODEL_UNSUPPORTED",
    "FILE_SEGMENT_TOO_LARGE", "FILE_CANCELLED",
    "ASR_QUOTA_EXHAUSTED",    "KEYCHAIN_AUTH_CANCELLED",
    "KEYCHAIN_AUTH_FAILED",   "KEYCHAIN_INTERACTION_NOT_ALLOWED",
    "KEYCHAIN_UNAVAILABLE",   "CLOUD_DICTATION_UNAVAILABLE",
};

bool well_formed(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (const char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool quota_code(std::string_view code) { return code.find("QUOTA") != std::string_view::npos; }

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

}  // namespace

std::vector<std::uint8_t> encode_wav(std::span<const std::uint8_t> pcm) {
  const auto length = static_cast<std::uint32_t>(pcm.size() & ~std::size_t{1});
  std::vector<std::uint8_t> out;
  out.reserve(kWavHeaderBytes + length);
  put_tag(out, "RIFF");
  put_u32(out, length + 36);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);       // PCM
  put_u16(out, 1);       // mono
  put_u32(out, 16'000);  // samples per second
  put_u32(out, 32'000);  // bytes per second
  put_u16(out, 2);       // block align
  put_u16(out, 16);      // bits per sample
  put_tag(out, "data");
  put_u32(out, length);
  out.insert(out.end(), pcm.begin(), pcm.begin() + length);
  return out;
}

FileFailure FileFailure::local(std::string_view code) {
  FileFailure failure;
  failure.code = well_formed(code) ? std::string(code) : std::string("FILE_OPERATION_FAILED");
  failure.quota = quota_code(failure.code);
  return failure;
}

FileFailure FileFailure::http(unsigned status, const std::optional<json::Value>& body) {
  std::optional<std::string> service_code;
  if (body && body->is_object()) {
    if (const auto it = body->find("code"); it != body->end() && it->is_string()) service_code = it->get<std::string>();
    else if (const json::Value::json_pointer at("/error/code"); body->contains(at) && body->at(at).is_string())
      service_code = body->at(at).get<std::string>();
  }
  FileFailure failure = local(service_code ? *service_code : "FILE_HTTP_STATUS_" + std::to_string(status));
  failure.retryable = status >= 500 || status == 408 || (status >= 200 && status <= 299);
  return failure;
}

FileFailure FileFailure::stream(std::string_view error_text) {
  const std::string_view code = error_text.substr(0, error_text.find(':'));
  FileFailure failure = local(code);
  failure.retryable = true;
  for (const auto fixed : kNotRetryableStreamCodes)
    if (failure.code == fixed) failure.retryable = false;
  return failure;
}

std::optional<std::string> validate_file_route(const settings::DictationSettings& settings) {
  if (const auto broken = settings::validate(settings)) return std::string(*broken);
  if (settings.asr_model.starts_with(settings::kCustomModelPrefix)) {
    const settings::Provider* provider = settings::speech_provider(settings);
    if (!provider) return std::nullopt;  // no such provider: the service routes decide
    if (provider->protocol != settings::protocol::kOpenAiTranscriptions &&
        provider->protocol != settings::protocol::kOpenAiMultimodalChat &&
        provider->protocol != settings::protocol::kDashscopeRealtime)
      return std::string(settings::kProviderProtocolInvalid);
    if (const auto broken = provider->validate()) return std::string(*broken);
  }
  return std::nullopt;
}

}  // namespace quorvel::file_transcription
