/*
 * Converts the settings document to and from JSON through the field tables in its header; only the
 * tree is sorted after encoding.
 */
#include "src/settings/document.hpp"

namespace quorvel::settings {

std::string to_text(const DictationSettings& settings) { return json::to_text(settings); }

json::Value to_tree(const DictationSettings& settings) { return json::sorted(json::encode(settings)); }

DictationSettings from_tree(const json::Value& tree) { return json::decode<DictationSettings>(tree); }

DictationSettings from_text(std::string_view text) { return json::from_text<DictationSettings>(text); }

}  // namespace quorvel::settings
