// The style one text is processed in, as the settings decide it for a target category and language.
// Pure; any thread.
#pragma once

#include "src/settings/document.hpp"
#include "src/styles/styles.hpp"

namespace quorvel::settings {

// The variant of the built-in style whose id the settings hold for `category` in `language`
// ("natural" for an id that names none), applied as "natural" when the text model is "disabled".
styles::StyleResolution style_resolution(const DictationSettings& settings, styles::StyleCategory category,
                                         styles::StyleLanguage language);

}  // namespace quorvel::settings
