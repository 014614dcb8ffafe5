// The long-text route: the capabilities of the service and the exchange of one
// unit with a user's chat provider or the service, each reply checked for confirmed completion.
#include <algorithm>
#include <chrono>

#include "base/failure.hpp"
#include "base/uuid.hpp"
#include "src/gateway/request_errors.hpp"
#include "src/providers/providers.hpp"
#include "src/settings/selection.hpp"
#include "src/text_routes/service_text.hpp"
#include "src/text_routes/text_routes.hpp"

namespace quorvel::text_routes {
namespace {

namespace asio = boost::asio;
using long_text::LongTextLimits;
using long_text::LongTextUnit;

constexpr std::string_view kCapabilitiesPath = "/v1/text/capabilities";

// The client's own ceilings. long_text_limits takes the smaller of each and the value the service
// announces, so an announcement can lower a limit but not raise it.
struct CapabilityCaps {
  std::uint64_t payload_bytes = 61'440;
  std::uint64_t output_tokens = 8'192;
  std::uint64_t timeout_seconds = 90;
};
constexpr CapabilityCaps kCaps{};
// How much longer than the model's own time a unit's request may take.
constexpr std::chrono::seconds kUnitRequestGrace{15};

// A missing member, a negative number, a fraction or a number in quotes fails, with the member's
// name as the detail. No default is put in its place.
std::uint64_t capacity_member(const json::Value& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_number_unsigned()) throw Failure("LONG_TEXT_INVALID_CAPACITY", key);
  return it->get<std::uint64_t>();
}

// Accepts a null pointer as "not equal", so the result of find_at can be passed straight in when
// the path is absent.
bool is_string(const json::Value* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The checks both routes share once completion is confirmed.
std::string unit_answer(const json::Value& body, const char* answer_pointer, const LongTextUnit& unit) {
  // Using up the token budget counts as a cut-off answer even when the reply says it finished:
  // with max_tokens at 2,048, a usage of 2,048 fails and 2,047 passes. A reply without a usable
  // count skips this test.
  if (const auto* used = json::find_at(body, "/usage/completion_tokens");
      used && used->is_number_unsigned() && used->get<std::uint64_t>() >= unit.max_tokens)
    throw Failure("LONG_TEXT_OUTPUT_CAPACITY");
  const auto* answer = json::find_at(body, answer_pointer);
  if (!answer || !answer->is_string()) throw Failure("AI_RESPONSE_INVALID");
  return providers::bounded_text(answer->get_ref<const std::string&>());
}

// The request has to outlast the model's own time, or an answer finished just in time would be
// lost on the way: a unit of 90 seconds gets 105.
std::chrono::milliseconds unit_request_timeout(const LongTextUnit& unit) {
  return std::chrono::seconds(unit.timeout_seconds) + kUnitRequestGrace;
}

}  // namespace

asio::awaitable<LongTextLimits> TextRoutes::long_text_limits() const {
  net::Request request;
  request.url = gateway_.endpoint(kCapabilitiesPath);
  const net::Response reply = co_await gateway_.send(std::move(request));
  // An error status, a body that is not JSON and an unknown version all end in the same code, so
  // the caller has one failure for a service that cannot do long texts.
  if (!reply.ok())
    throw Failure("LONG_TEXT_PROTOCOL_UNSUPPORTED", "capabilities answered " + std::to_string(reply.status));
  json::Value body;
  try {
    body = json::parse(reply.body);
  } catch (const Failure&) { rethrow_as("LONG_TEXT_PROTOCOL_UNSUPPORTED"); }
  if (!body.is_object()) throw Failure("LONG_TEXT_PROTOCOL_UNSUPPORTED");
  // Exactly version 1 is accepted. A 2 is refused rather than read as if it were 1, and so is the
  // string "1".
  const auto version = body.find("long_text_version");
  if (version == body.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
    throw Failure("LONG_TEXT_PROTOCOL_UNSUPPORTED");
  // For example, an announced payload of 100,000 bytes becomes 61,440, while an announced output
  // of 4,096 tokens stays 4,096.
  co_return LongTextLimits{std::min(capacity_member(body, "max_payload_bytes"), kCaps.payload_bytes),
                           std::min(capacity_member(body, "max_output_tokens"), kCaps.output_tokens),
                           std::min(capacity_member(body, "max_timeout_seconds"), kCaps.timeout_seconds)};
}

asio::awaitable<std::string> TextRoutes::long_text_unit(const settings::DictationSettings& settings,
                                                        const LongTextUnit& unit) const {
  if (const settings::Provider* provider = settings::text_provider(settings)) {
    // Looked up by the provider's id for each unit; without a key the call fails before a request
    // is made.
    const auto key = providers_.keys().key(settings::ProviderKind::Text, provider->id);
    if (!key) throw Failure("PROVIDER_KEY_REQUIRED");
    const net::HttpClient http = providers_.http(std::chrono::seconds(provider->timeout_seconds));
    json::Ordered body;
    body["max_tokens"] = unit.max_tokens;
    body["messages"] = json::Ordered::array({json::Ordered{{"content", unit.system}, {"role", "system"}},
                                             json::Ordered{{"content", unit.text}, {"role", "user"}}});
    body["model"] = provider->model;
    // The answer must come as one JSON document, because the whole body is parsed at once below.
    body["stream"] = false;
    net::Request request = providers::ProviderClient::chat_request(*provider, *key, body);
    // The time comes from the unit, not from the provider's configured timeout, which goes to the
    // client above.
    request.timeout = unit_request_timeout(unit);
    net::Response reply;
    // Any standard exception from sending goes to http_error, called inside the handler while that
    // exception is still the current one.
    try {
      reply = co_await http.send(std::move(request));
    } catch (const std::exception&) { gateway::http_error(); }
    // Tested before the body is read, so an error page is reported by its status and not as
    // invalid JSON.
    if (!reply.ok()) throw Failure("PROVIDER_REQUEST_FAILED", "provider answered " + std::to_string(reply.status));
    const json::Value answer = service_reply_json(reply);
    // Any other reason, such as "length" for an answer cut at the token limit, or none at all,
    // fails the unit, so partial text is not returned as a finished piece.
    if (!is_string(json::find_at(answer, "/choices/0/finish_reason"), "stop"))
      throw Failure("LONG_TEXT_COMPLETION_UNCONFIRMED");
    co_return unit_answer(answer, "/choices/0/message/content", unit);
  }

  co_await gateway_.require_cloud_dictation();
  // The id and the body are fixed before the builder, so each request it makes for this unit is
  // the same one to the service.
  const std::string request_id = uuid::hyphenated(uuid::random_v4());
  // Sends the model named in the settings, unlike the voice assistant, which passes its fixed one.
  const std::string body = json::write(long_text::service_body(settings.text_model, unit));
  const net::Response reply = co_await gateway_.send_authenticated(RequestAuth::ManagedText, true, [&] {
    net::Request request;
    request.method = "POST";
    request.url = gateway_.endpoint(kTextProcessPath);
    request.json(body);
    request.set_header("x-murmelin-request-id", request_id);
    request.timeout = unit_request_timeout(unit);
    return request;
  });
  const json::Value answer = service_reply_json(reply);
  const auto* version = json::find_at(answer, "/long_text_version");
  // All three signs must agree: finish reason "stop", status "complete" and version 1. A reply
  // with "stop" alone is refused. The null test on `version` has to precede its use.
  if (!is_string(json::find_at(answer, "/finish_reason"), "stop") ||
      !is_string(json::find_at(answer, "/completion_status"), "complete") || !version ||
      !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
    throw Failure("LONG_TEXT_COMPLETION_UNCONFIRMED");
  // Reached only after confirmation. The service puts its text at the top level, where a provider
  // nests it under the first choice; the token test is the same for both.
  co_return unit_answer(answer, "/text", unit);
}

}  // namespace quorvel::text_routes
