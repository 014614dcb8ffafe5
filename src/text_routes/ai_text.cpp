// The AI text route by the settings' text model: a user's chat provider or the service's text
// endpoint, and the voice assistant on top.
#include "base/failure.hpp"
#include "base/uuid.hpp"
#include "src/providers/providers.hpp"
#include "src/settings/selection.hpp"
#include "src/text_routes/service_text.hpp"
#include "src/text_routes/text_routes.hpp"

namespace quorvel::text_routes {
namespace {

namespace asio = boost::asio;

// Compared with the settings before a provider is looked up, so this value stops the request on
// both routes.
constexpr std::string_view kDisabledModel = "disabled";

}  // namespace

// Checks only that the body is JSON. The type, the members and the HTTP status are left to the
// caller.
json::Value service_reply_json(const net::Response& reply) {
  try {
    return json::parse(reply.body);
  } catch (const Failure&) { rethrow_as("AI_RESPONSE_INVALID"); }
}

TextRoutes::TextRoutes(GatewayClient gateway, providers::ProviderClient providers)
    : gateway_(std::move(gateway)), providers_(std::move(providers)) {}

TextRoutes TextRoutes::with_keys(providers::ProviderKeys keys) const {
  TextRoutes copy = *this;
  // Must stay before the next statement, which moves `keys` away. Only the copy changes; the
  // routes this is called on keep their own keys.
  copy.gateway_ = gateway_.with_interaction(keys.interaction());
  copy.providers_ = providers_.with_keys(std::move(keys));
  return copy;
}

asio::awaitable<std::string> TextRoutes::selected_text_with_context(const settings::DictationSettings& settings,
                                                                    std::string model, std::string system,
                                                                    std::string text, std::optional<std::string> image,
                                                                    providers::CancelFlag cancel,
                                                                    bool image_required) const {
  providers::throw_if_set(cancel);
  if (settings.text_model == kDisabledModel) throw Failure("TEXT_MODEL_DISABLED");
  // A selected provider takes the whole request. `model` is not passed on here; it matters only
  // for the service below.
  if (const settings::Provider* provider = settings::text_provider(settings))
    co_return co_await providers_.chat(*provider, std::move(system), std::move(text), std::move(image),
                                       std::move(cancel), image_required);

  // Awaited before anything is built, so a failure here ends the call with no text sent.
  co_await gateway_.require_cloud_dictation();
  // Made once, outside the builder below, as is the payload: however often the builder runs, its
  // requests carry the same id and the same body.
  const std::string request_id = uuid::hyphenated(uuid::random_v4());
  json::Ordered body;
  body["model"] = std::move(model);
  body["system"] = std::move(system);
  body["text"] = std::move(text);
  const std::string payload = json::write(body);
  // The builder captures by reference, which holds because the coroutine's locals live on across
  // the co_await. It tests `cancel` again, so a cancellation that arrives during the waits above
  // stops the request before it is built.
  const net::Response reply = co_await gateway_.send_authenticated(RequestAuth::ManagedText, true, [&] {
    providers::throw_if_set(cancel);
    net::Request request;
    request.method = "POST";
    request.url = gateway_.endpoint(kTextProcessPath);
    request.json(payload);
    request.set_header("x-murmelin-request-id", request_id);
    return request;
  });
  const json::Value answer = service_reply_json(reply);
  // The lookup is made only on an object; for other JSON the end iterator stands in, and the
  // object test that comes first in the next condition rejects the reply.
  const auto member = answer.is_object() ? answer.find("text") : answer.end();
  if (!answer.is_object() || member == answer.end() || !member->is_string())
    throw Failure("PROVIDER_RESPONSE_INVALID", "the service's reply has no text");
  co_return providers::bounded_text(member->get_ref<const std::string&>());
}

asio::awaitable<text_processing::TextResult> TextRoutes::process_text_with_context(
    const settings::DictationSettings& settings, std::string instruction, std::string selected_text,
    reference_context::Captured captured, providers::CancelFlag cancel) const {
  // Built first, so a blank or overlong instruction fails before the captured context is touched
  // or a request is made.
  const std::string envelope = text_processing::envelope(instruction, selected_text);
  captured.prepare(false, settings::image_input_allowed(settings));
  const std::string_view system = text_processing::system_prompt();
  // The image is moved out of `captured` only after this call, so append still works on the
  // complete capture that prepare left.
  std::string user = captured.append(envelope, system.size());
  std::optional<std::string> image = std::move(captured.image_jpeg);

  // `cancel` is copied to both places: await_or_cancel watches it during the wait, and the inner
  // coroutine tests it before sending. The fixed assistant model applies to the service only; a
  // provider uses its own settings.
  const std::string reply = co_await providers::await_or_cancel(
      cancel, selected_text_with_context(settings, std::string(text_processing::kAssistantModel), std::string(system),
                                         std::move(user), std::move(image), cancel, true));
  // Gets the selection as the caller gave it, not the escaped form from the envelope, to decide
  // whether an edit has a target.
  co_return text_processing::parse(reply, selected_text);
}

}  // namespace quorvel::text_routes
