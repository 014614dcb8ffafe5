/*
 * Finds the built-in style whose id the settings select and reports its variant twice, as
 * configured and as applied.
 */
#include "src/settings/style_resolution.hpp"

namespace quorvel::settings {

styles::StyleResolution style_resolution(const DictationSettings& settings, styles::StyleCategory category,
                                         styles::StyleLanguage language) {
  const std::string& slot = styles::selected_style_id(settings.style_selections, language, category);
  styles::StyleVariant configured = styles::StyleVariant::Natural;
  for (const styles::WritingStyle& style : styles::builtin_writing_styles()) {
    if (style.id == slot) {
      configured = style.variant;
      break;
    }
  }
  // The configured variant is returned beside this one, so a disabled text model changes what is
  // applied without hiding the choice.
  const styles::StyleVariant effective = settings.text_model == "disabled" ? styles::StyleVariant::Natural : configured;
  return {language, {category, configured}, {category, effective}};
}

}  // namespace quorvel::settings
