// The per-kind field checks of snippet and vocabulary entries, shared by the entry store (every
// write) and the vocabulary and snippet import (every imported row). Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace quorvel::entry_validation {

struct FieldLimits {
  std::size_t trigger_bytes = 512;
  std::size_t trigger_chars = 120;
  std::size_t content_bytes = 65536;
  std::size_t content_chars = 16000;
  std::size_t vocabulary_chars = 128;
  std::size_t vocabulary_bytes = 256;
};
inline constexpr FieldLimits kFieldLimits{};

// The first rule the values break, in order: for "snippet" (title = trigger, body = content)
// "IMPORT_INVALID_TRIGGER", "IMPORT_INVALID_CONTENT"; for "vocabulary" (title = original, body =
// correction) "IMPORT_INVALID_ORIGINAL", "IMPORT_INVALID_CORRECTION", "IMPORT_VOCABULARY_BYTE_LIMIT".
// Other kinds never get a code. Values are checked as given, not trimmed.
std::optional<std::string_view> validate_fields(std::string_view kind, std::string_view title, std::string_view body);

}  // namespace quorvel::entry_validation
