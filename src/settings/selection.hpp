// Which custom providers a settings document selects ("custom:" + id in `asrModel` / `textModel`),
// the replacement of a provider the user saves again, and whether the selected text provider may
// receive images. Pure functions over the document; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "src/settings/document.hpp"

namespace quorvel::settings {

inline constexpr std::string_view kCustomModelPrefix = "custom:";

// "custom:" + id, the model value that selects a provider.
std::string custom_model(std::string_view provider_id);

// The first provider of the kind's list whose id equals, byte for byte, what follows "custom:" in
// the kind's model value; null when the model names none.
const Provider* speech_provider(const DictationSettings& settings);
const Provider* text_provider(const DictationSettings& settings);

// Removes every provider with the record's id from the kind's list, appends the record (noted as
// having an API key) at the end and selects it as the kind's model. Validation is the caller's.
void put_provider(DictationSettings& settings, ProviderKind kind, Provider record);

// True only when the text model selects a provider that allows image input and whose model is not
// known to lack image support.
bool image_input_allowed(const DictationSettings& settings);

}  // namespace quorvel::settings
