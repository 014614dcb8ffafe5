/*
 * Resolves the model strings of the settings to provider records and keeps the two in step when a
 * provider is saved. Lookups return pointers into the document's own lists, so they hold only
 * until that list changes or the document goes away.
 */
#include "src/settings/selection.hpp"

#include <algorithm>

namespace quorvel::settings {
namespace {

const Provider* selected(const std::string& model, const std::vector<Provider>& providers) {
  if (!model.starts_with(kCustomModelPrefix)) return nullptr;
  const std::string_view id = std::string_view(model).substr(kCustomModelPrefix.size());
  const auto found = std::find_if(providers.begin(), providers.end(), [id](const Provider& p) { return p.id == id; });
  return found == providers.end() ? nullptr : &*found;
}

}  // namespace

std::string custom_model(std::string_view provider_id) {
  return std::string(kCustomModelPrefix) + std::string(provider_id);
}

const Provider* speech_provider(const DictationSettings& settings) {
  return selected(settings.asr_model, settings.speech_providers);
}

const Provider* text_provider(const DictationSettings& settings) {
  return selected(settings.text_model, settings.text_providers);
}

void put_provider(DictationSettings& settings, ProviderKind kind, Provider record) {
  auto& list = kind == ProviderKind::Speech ? settings.speech_providers : settings.text_providers;
  auto& model = kind == ProviderKind::Speech ? settings.asr_model : settings.text_model;
  std::erase_if(list, [&](const Provider& p) { return p.id == record.id; });
  record.has_api_key = true;
  // Must come before the move below, which may leave the record's id empty.
  model = custom_model(record.id);
  list.push_back(std::move(record));
}

bool image_input_allowed(const DictationSettings& settings) {
  const Provider* provider = text_provider(settings);
  // A capability of "unknown" passes: with image input allowed, only "unsupported" blocks images.
  return provider && provider->allow_image_input && provider->vision_capability != "unsupported";
}

}  // namespace quorvel::settings
