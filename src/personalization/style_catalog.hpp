// What the prompt needs of the writing styles: the style language of a text and the instruction
// text of a built-in style. An interface, so the prompt does not own the style table.
// Implementations are pure and callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/request.hpp"

namespace quorvel::personalization {

enum class StyleLanguage { ZhCn, EnUs };

class StyleCatalog {
 public:
  virtual ~StyleCatalog() = default;
  // The style language for an output-language setting, the text and the interface language.
  virtual StyleLanguage resolve_language(murmelin_core::OutputLanguage preference, std::string_view text,
                                         std::string_view ui_language) const = 0;
  // The instructions of the built-in style of that language, category and variant, if there is one.
  virtual std::optional<std::string> instructions(StyleLanguage language,
                                                  murmelin_core::StyleSelection selection) const = 0;
};

}  // namespace quorvel::personalization

namespace quorvel::json {

template <>
struct EnumNames<personalization::StyleLanguage> {
  static constexpr std::array<std::string_view, 2> names{"zh-CN", "en-US"};
};

}  // namespace quorvel::json
