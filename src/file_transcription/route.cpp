/*
 * Sorts dictation settings into the on-device, provider or managed route and decides whether file
 * transcription accepts them. validate_file_route works from the settings and the host table
 * alone: models accepted by name pass first, then a found provider goes through its own
 * validation, protocol, scheme and model pairing. validate_file_settings runs that check before it
 * awaits the model package, key or catalogue, so settings refused on their own cost no waiting.
 * Host names go through comparable_host before they are compared with a table.
 */
#include "src/file_transcription/route.hpp"

#include <algorithm>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "src/net/url.hpp"
#include "src/settings/selection.hpp"
#include "src/settings/validation.hpp"

namespace quorvel::file_transcription {
namespace {

// The build's table, each a comma-separated list.
constexpr std::string_view kBuiltInHosts = QUORVEL_DASHSCOPE_HOSTS;
constexpr std::string_view kBuiltInSuffixes = QUORVEL_DASHSCOPE_SUFFIXES;

constexpr std::string_view kModelsByName[] = {settings::kOnDeviceModel, "managed-default", "fun-asr-realtime",
                                              "qwen3-asr-flash-realtime", "qwen-audio-3.0-asr-flash-streaming"};
constexpr std::string_view kFileProtocols[] = {settings::protocol::kOpenAiTranscriptions,
                                               settings::protocol::kOpenAiMultimodalChat,
                                               settings::protocol::kDashscopeRealtime};
// The IPv6 address is listed with and without brackets, so either spelling of the host matches.
constexpr std::string_view kLoopbackHosts[] = {"localhost", "127.0.0.1", "::1", "[::1]"};

// The protocol a model must use on DashScope's hosts; a model refused with every protocol has none.
struct ModelPairing {
  std::string_view model;
  std::optional<std::string_view> protocol;
};
// Whole names are compared, so the streaming model does not fall under the shorter name below it.
// Names here must be lower-case, because check_pairing lower-cases the provider's model first.
constexpr ModelPairing kDashscopePairings[] = {
    {"qwen3.8-omni-flash", settings::protocol::kOpenAiMultimodalChat},
    {"qwen-audio-3.0-asr-flash-streaming", settings::protocol::kDashscopeRealtime},
    {"qwen-audio-3.0-asr-flash", std::nullopt},
};

template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), value) != std::end(names);
}

// Drops blank items and lower-cases the rest: " A.test, ,b.test" gives "a.test" and "b.test".
std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> items;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = text::trim(list.substr(0, comma));
    if (!item.empty()) items.push_back(text::ascii_lowercase(item));
    // Without this exit the last item would loop forever, since npos + 1 wraps to 0 and removes
    // nothing.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return items;
}

// "Host.Test." becomes "host.test", so case and trailing dots do not affect a comparison.
std::string comparable_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return text::ascii_lowercase(host);
}

// Nothing when the pairing allows `protocol` for `model` on DashScope's hosts.
std::optional<std::string> check_pairing(const settings::Provider& provider) {
  const std::string model = text::ascii_lowercase(text::trim(provider.model));
  for (const auto& pairing : kDashscopePairings) {
    if (pairing.model != model) continue;
    if (pairing.protocol && *pairing.protocol == provider.protocol) return std::nullopt;
    return std::string(kProtocolModelMismatch);
  }
  return std::nullopt;
}

std::optional<std::string> check_provider(const settings::Provider& provider, const ProviderHosts& hosts) {
  if (const auto broken = provider.validate()) return std::string(*broken);
  if (!one_of(provider.protocol, kFileProtocols)) return std::string(kModelUnsupported);
  const std::optional<Url> url = parse_url(provider.base_url);
  if (!url) return std::string(settings::kProviderUrlInvalid);  // validate() accepted it: cannot happen
  const std::string host = comparable_host(url->host.value_or(""));
  // https passes for each file protocol and wss for DashScope realtime alone. Plain http and ws
  // pass just for loopback hosts, where the protocol does not matter.
  const bool scheme_allowed = url->scheme == "https" ||
                              (url->scheme == "wss" && provider.protocol == settings::protocol::kDashscopeRealtime) ||
                              ((url->scheme == "http" || url->scheme == "ws") && one_of(host, kLoopbackHosts));
  if (!scheme_allowed) return std::string(kProviderConfigInvalid);
  // The pairing table binds on matching hosts alone; elsewhere a provider may offer the same model
  // name over another accepted protocol.
  if (hosts.matches(host)) return check_pairing(provider);
  return std::nullopt;
}

}  // namespace

bool on_device(const settings::DictationSettings& settings) { return settings.asr_model == settings::kOnDeviceModel; }

const settings::Provider* found_provider(const settings::DictationSettings& settings) {
  return settings::speech_provider(settings);
}

std::string resolved_model(const settings::DictationSettings& settings) {
  if (const settings::Provider* provider = found_provider(settings)) return provider->model;
  return settings.asr_model;
}

// The on-device test comes first, so "managed" is what remains when neither the device nor a found
// provider serves the model.
std::string_view route_class(const settings::DictationSettings& settings) {
  if (on_device(settings)) return "local";
  if (found_provider(settings)) return "provider";
  return "managed";
}

std::string_view route_name(const settings::DictationSettings& settings) {
  return on_device(settings) ? "local" : "cloud";
}

// Built on the first call and kept for the life of the program, so the reference stays valid.
const ProviderHosts& ProviderHosts::built_in() {
  static const ProviderHosts table{split_list(kBuiltInHosts), split_list(kBuiltInSuffixes)};
  return table;
}

bool ProviderHosts::matches(std::string_view host) const {
  const std::string name = comparable_host(host);
  if (std::find(hosts.begin(), hosts.end(), name) != hosts.end()) return true;
  for (const auto& suffix : suffixes) {
    // With suffix ".s.test", "a.s.test" matches through the label "a", "a.b.s.test" fails because
    // its label holds a dot, and ".s.test" itself fails for want of a label. Table entries are
    // compared as stored, so they must already be lower-case.
    if (name.size() <= suffix.size() || !std::string_view(name).ends_with(suffix)) continue;
    const std::string_view label = std::string_view(name).substr(0, name.size() - suffix.size());
    if (label.find('.') == std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> validate_file_route(const settings::DictationSettings& settings,
                                               const ProviderHosts& hosts) {
  if (const auto broken = settings::validate(settings)) return std::string(*broken);
  // A model accepted by name skips the provider and host checks altogether.
  if (one_of(settings.asr_model, kModelsByName)) return std::nullopt;
  if (const settings::Provider* provider = found_provider(settings)) return check_provider(*provider, hosts);
  return std::string(kModelUnsupported);
}

// The parameters are references held across suspensions, so the caller must keep resources,
// settings and hosts alive and the settings unchanged until the coroutine ends.
boost::asio::awaitable<void> validate_file_settings(const RouteResources& resources,
                                                    const settings::DictationSettings& settings,
                                                    const ProviderHosts& hosts) {
  if (const auto broken = validate_file_route(settings, hosts)) throw Failure(*broken);
  if (on_device(settings)) {
    if (!co_await resources.local_model_ready()) throw Failure(std::string(kLocalModelUnavailable));
    co_return;
  }
  if (const settings::Provider* provider = found_provider(settings)) {
    std::optional<std::string> key;
    try {
      key = co_await resources.speech_provider_key(provider->id);
    } catch (const std::exception&) { rethrow_as(std::string(kCredentialUnavailable)); }
    if (!key || key->empty()) throw Failure(std::string(kCredentialUnavailable));
    co_return;
  }
  const std::vector<CatalogueModel> models = co_await resources.catalogue();
  // Models accepted by name still need this listing unless they run on the device, and an entry
  // with the right id but another kind does not count.
  const bool listed = std::any_of(models.begin(), models.end(), [&](const CatalogueModel& model) {
    return model.id == settings.asr_model && model.kind == "speech";
  });
  if (!listed) throw Failure(std::string(kModelUnsupported));
}

}  // namespace quorvel::file_transcription
