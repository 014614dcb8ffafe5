// Audio files decoded with FFmpeg to raw 16 kHz mono signed 16-bit little-endian PCM, written straight
// to a new private file (0600, created exclusively; nothing is left behind unless the decode succeeds),
// and the duration probe. Only WAV, MP3, MP4/M4A and ADTS AAC files of 1,000-384,000 Hz and at most 64
// channels are taken, and only the named file is read (no playlist or reference is followed).
// Thread-safe: every call uses its own FFmpeg contexts; blocks the caller.
#pragma once

#include <cstdint>

namespace quorvel::native {

enum DecodeResult : std::uint8_t {
  kDecoded = 0,
  kDecodeFailed = 1,
  kDecodeCancelled = 2,
  kDecodeTooLong = 3,
};

struct DecodeLimits {
  // 24 hours at 32,000 bytes per second.
  std::uint64_t max_output_bytes = 2'764'800'000ULL;
  // How long opening and examining a file may take, in milliseconds.
  std::int64_t examine_timeout_ms = 30'000;
};

using DecodeCancelled = bool (*)(void* context);

DecodeResult decode_audio_file(const char* input, const char* output, DecodeCancelled cancelled, void* context,
                               const DecodeLimits& limits = {});
// Milliseconds rounded up, or -1 for a file that is not audio only or has no known duration.
std::int64_t audio_duration_ms(const char* path, const DecodeLimits& limits = {});

}  // namespace quorvel::native
