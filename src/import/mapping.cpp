/*
 * Suggests a column for each field of the chosen target by comparing normalised headers with fixed
 * Chinese and English names. A field whose names match no header stays unset.
 */
#include "src/import/mapping.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace quorvel::import {
namespace {

// Header names of each field, in the form suggest_mapping::find compares.
constexpr std::array<std::string_view, 7> kOriginal = {
    "原来的词（可选）", "原来的词", "原词", "originalphrase(optional)", "originalphrase", "original", "source"};
constexpr std::array<std::string_view, 7> kCorrection = {"纠正为",     "纠正词", "正确词", "correctto",
                                                         "correction", "target", "term"};
constexpr std::array<std::string_view, 4> kTrigger = {"触发短语", "触发词", "trigger", "phrase"};
constexpr std::array<std::string_view, 5> kContent = {"插入内容", "内容", "content", "text", "value"};

// Makes "Correct To", "correct-to" and "CORRECT_TO" all compare as "correctto". Erasing single
// bytes cannot split a Chinese character, since UTF-8 uses no ASCII byte inside one.
std::string header_key(std::string_view header) {
  std::string key = text::unicode_lowercase(text::trim(header));
  std::erase_if(key, [](char c) { return c == ' ' || c == '-' || c == '_'; });
  return key;
}

}  // namespace

std::string_view entry_kind(ImportTarget target) {
  return target == ImportTarget::Vocabulary ? "vocabulary" : "snippet";
}

namespace suggest_mapping {

std::optional<std::uint64_t> find(std::span<const std::string> columns, std::span<const std::string_view> synonyms) {
  // Column order decides, not the order of the names: with the headers "source" and "original",
  // column 0 is taken.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string key = header_key(columns[i]);
    if (std::find(synonyms.begin(), synonyms.end(), key) != synonyms.end()) return i;
  }
  return std::nullopt;
}

}  // namespace suggest_mapping

ImportFieldMapping suggested_mapping(ImportTarget target, std::span<const std::string> columns) {
  ImportFieldMapping mapping;
  // The two fields are searched independently, but their lists share no name, so one column is
  // never suggested for both. A name added to both lists would break that.
  if (target == ImportTarget::Vocabulary) {
    mapping.original = suggest_mapping::find(columns, kOriginal);
    mapping.correction = suggest_mapping::find(columns, kCorrection);
  } else {
    mapping.trigger = suggest_mapping::find(columns, kTrigger);
    mapping.content = suggest_mapping::find(columns, kContent);
  }
  return mapping;
}

}  // namespace quorvel::import
