// What the recognition of one file segment shares with the file-task worker: the WAV wrapping of
// PCM, the failure of one step with its retry decision, and the check that the settings allow
// file transcription on their route. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "src/settings/document.hpp"

namespace quorvel::file_transcription {

inline constexpr std::size_t kWavHeaderBytes = 44;

// The 44-byte RIFF/WAVE header for 16 kHz mono 16-bit PCM, then the PCM; an odd last byte is dropped.
std::vector<std::uint8_t> encode_wav(std::span<const std::uint8_t> pcm);

struct FileFailure {
  std::string code;
  bool retryable = false;
  bool quota = false;

  // The code when it is 1 to 64 characters of A-Z, 0-9 and "_", else "FILE_OPERATION_FAILED";
  // not retryable.
  static FileFailure local(std::string_view code);
  // The service's code from the body ("code", else "/error/code"), else "FILE_HTTP_STATUS_" and the
  // status; retryable for 5xx, 408 and 2xx.
  static FileFailure http(unsigned status, const std::optional<json::Value>& body);
  // As local, retryable unless the code is one that another attempt cannot mend.
  static FileFailure stream(std::string_view error_text);

  FileFailure& retry(bool value) {
    retryable = value;
    return *this;
  }
  bool operator==(const FileFailure&) const = default;
};

// Nothing when the settings allow file transcription on their route (a valid document; a custom
// speech provider of a speech protocol whose record is valid), else the code.
std::optional<std::string> validate_file_route(const settings::DictationSettings& settings);

}  // namespace quorvel::file_transcription
