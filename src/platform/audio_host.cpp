/*
 * Maps each sample format to its width in bytes and to a short lowercase name through two
 * independent, stateless switches; a new format needs a case in both.
 */
#include "src/platform/audio_host.hpp"

namespace quorvel::platform {

std::size_t sample_bytes(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I24:
    // Packed width, not a padded four: a stereo frame takes 2 * 3 = 6 bytes.
    case SampleFormat::U24: return 3;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  // Reached only by a value outside the enumeration; the result is never zero, so dividing by it
  // stays defined.
  return 1;
}

// The views refer to string literals, so they stay valid for the whole run.
std::string_view sample_format_name(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U24: return "u24";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  return "unknown";
}

}  // namespace quorvel::platform
