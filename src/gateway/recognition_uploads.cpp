// Recognition of finished audio: the key snapshots of the custom providers, the exchanges with a
// user's speech provider, the whole-recording upload and the durable recognition of one segment.
#include <array>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "src/file_transcription/route.hpp"
#include "src/gateway/gateway_client.hpp"
#include "src/gateway/request_errors.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/providers/dashscope.hpp"
#include "src/providers/providers.hpp"
#include "src/runtime/channel.hpp"
#include "src/runtime/task.hpp"
#include "src/runtime/unless_set.hpp"
#include "src/settings/selection.hpp"
#include "src/settings/validation.hpp"

namespace quorvel {
namespace {

namespace asio = boost::asio;
using file_transcription::FileFailure;

// Both managed upload routes post here: recognize_recording() for a whole dictation and
// upload_segment() for one file segment.
constexpr std::string_view kTranscribePath = "/v1/asr/transcribe";
// kLocalModel is the value compared with the asr_model setting; kLocalModelName is the name
// reported in a SegmentText once the local model has produced the text.
constexpr std::string_view kLocalModel = "localZipformer";
constexpr std::string_view kLocalModelName = "Zipformer Transducer INT8";
// The settings ask for the first name and the service answers under the second. upload_segment()
// accepts a reply only when requested_model and effective_model hold exactly this pair, so a
// change to one name must be matched in the other.
constexpr std::string_view kUploadModel = "qwen-audio-3.0-asr-flash-streaming";
constexpr std::string_view kUploadEffectiveModel = "qwen-audio-3.0-asr-flash";
// Models that file_segment_durable() hands to the caller's replay function instead of uploading
// the segment.
constexpr std::string_view kStreamModels[] = {"qwen3-asr-flash-realtime", "managed-default", "fun-asr-realtime"};

// Sizes are in bytes of PCM unless noted. The 180 s figure gives the rate: 5,760,000 / 180 =
// 32,000 bytes a second, so a 960-byte replay frame lasts 30 ms and a channel of 100 frames holds
// 3 s of audio.
struct ProviderLimitsOfAudio {
  std::size_t replay_frame_bytes = 960;
  std::size_t replay_channel = 100;
  std::size_t chat_piece_bytes = 5'760'000;  // 180 s
  std::size_t chat_max_items = 250;
  std::size_t chat_max_data_url = 10'000'000;
  std::size_t upload_max_pcm = 7'499'938;
};
constexpr ProviderLimitsOfAudio kAudio{};

// The sentence on multiple audio items matters for long recordings: custom_transcribe_inner() cuts
// them into pieces and sends them as separate items of one message.
constexpr std::string_view kChatSystemPrompt =
    "Transcribe the supplied audio verbatim. Output only the transcription in the original spoken language. Do not "
    "translate, summarize, explain, rewrite, identify speakers, add speaker labels, add timestamps, add a title, use "
    "Markdown, wrap the result in quotation marks, or add any prefix or suffix. If there is no intelligible speech, "
    "output an empty string. Multiple audio items are consecutive parts of one recording; transcribe them in the "
    "exact input order.";

std::string chat_instruction(const std::optional<std::string>& hint) {
  if (!hint) return "Follow the system instruction exactly and return only verbatim transcription.";
  return "The expected language hint is " + *hint +
         ". Follow the system instruction exactly; preserve the spoken language and return only verbatim "
         "transcription.";
}

// Copies the bytes unchanged, zero bytes included, because a multipart part carries its content as
// a string.
std::string as_text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// An empty term list becomes an empty JSON array, so the canonical_terms field is sent in either
// case.
std::string terms_json(const std::vector<std::string>& terms) {
  json::Value array = json::Value::array();
  for (const auto& term : terms) array.push_back(term);
  return json::write(array);
}

// Nothing means that the form leaves out the language field altogether, rather than sending it
// empty.
std::optional<std::string> form_language(const settings::DictationSettings& settings) {
  return providers::language_hint(settings.recognition_language);
}

// Asks contains() first, so a path that is missing at any step gives null instead of an exception.
// The result points into `body` and is valid only as long as `body` is.
const json::Value* at(const json::Value& body, const char* pointer) {
  const json::Value::json_pointer path(pointer);
  return body.contains(path) ? &body.at(path) : nullptr;
}

// A missing member and a member of another type both count as unequal, so callers need no separate
// type check.
bool string_equals(const json::Value& body, const char* key, std::string_view expected) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Turns a caught exception into the code stored in a FileFailure: the code of a Failure, otherwise
// the what() text.
std::string error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& failure) { return failure.code(); } catch (const std::exception& other) {
    return other.what();
  }
}

// A custom provider's failure that another attempt cannot mend.
bool provider_failure_is_final(std::string_view code) {
  // These two codes are final without a status. Anything else must have the form
  // custom_transcribe_inner() builds, the prefix followed by a number: PROVIDER_HTTP_STATUS_404 is
  // final, while 503 and PROVIDER_CONNECTION_FAILED are not.
  if (code == "PROVIDER_KEY_REQUIRED" || code == "PROVIDER_REQUEST_FAILED") return true;
  constexpr std::string_view kStatus = "PROVIDER_HTTP_STATUS_";
  if (!code.starts_with(kStatus)) return false;
  std::string_view digits = code.substr(kStatus.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // At most six digits keeps the sum below at 999,999 or less, so it cannot overflow. An empty or
  // longer number is treated as not final.
  if (digits.empty() || digits.size() > 6) return false;
  unsigned status = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  // 408 is the one 4xx status left open to another attempt; 429 counts as final like the rest of
  // the range.
  return status >= 400 && status <= 499 && status != 408;
}

// The TranscriptionResponse of the upload endpoint: {"text": ...}, or that object alone in an array.
std::string transcription_response_text(const std::string& body) {
  json::Value reply = json::parse(body);
  // Only an array of exactly one element is unwrapped. An empty or longer array stays an array and
  // fails the object test below.
  if (reply.is_array() && reply.size() == 1) reply = reply[0];
  if (!reply.is_object()) throw Failure("TRANSCRIPTION_RESPONSE_INVALID");
  const auto it = reply.find("text");
  if (it == reply.end() || !it->is_string()) throw Failure("TRANSCRIPTION_RESPONSE_INVALID");
  return it->get<std::string>();
}

// The custom speech and text providers the settings select, each with its role.
std::array<std::pair<settings::ProviderKind, const settings::Provider*>, 2> selected_providers(
    const settings::DictationSettings& settings) {
  // The pointer is null for a role with no custom provider selected, so callers test it before
  // use.
  return {std::pair{settings::ProviderKind::Speech, settings::speech_provider(settings)},
          std::pair{settings::ProviderKind::Text, settings::text_provider(settings)}};
}

}  // namespace

// ---- key snapshots -----------------------------------------------------------------------------

GatewayClient GatewayClient::recording_snapshot(const settings::DictationSettings& settings) const {
  // Reads the keychain directly with interaction forbidden. A provider with no stored key is
  // skipped, but a key that is not valid UTF-8 fails the whole snapshot, unlike
  // settings_snapshot(), which drops a key it cannot read.
  auto keys = std::make_shared<ProviderKeys>();
  for (const auto& [role, provider] : selected_providers(settings)) {
    if (!provider) continue;
    const std::string item = settings::provider_key_item(role, provider->id);
    const auto stored = keychain_read(item, platform::Interaction::NotAllowed);
    if (!stored) continue;
    std::string key(stored->begin(), stored->end());
    if (!text::valid_utf8(key)) throw Failure("PROVIDER_KEY_INVALID");
    (*keys)[item] = std::move(key);
  }
  // Passes true where settings_snapshot() hands on the client's own noninteractive_keychain_
  // setting.
  return with_provider_keys(std::move(keys), true);
}

GatewayClient GatewayClient::settings_snapshot(const settings::DictationSettings& settings) const {
  auto keys = std::make_shared<ProviderKeys>();
  for (const auto& [role, provider] : selected_providers(settings)) {
    if (!provider) continue;
    // The try block sits inside the loop so that a failure for the speech key does not prevent the
    // text key from being collected.
    try {
      if (auto key = provider_key(role, provider->id))
        keys->emplace(settings::provider_key_item(role, provider->id), std::move(*key));
    } catch (const Failure&) {
      // An unreadable key is left out; the feature that needs it fails with its own code.
    }
  }
  return with_provider_keys(std::move(keys), noninteractive_keychain_);
}

// ---- custom speech provider ----------------------------------------------------------------------

asio::awaitable<std::string> GatewayClient::custom_transcribe_inner(std::vector<std::uint8_t> wav,
                                                                    const settings::Provider& provider,
                                                                    const settings::DictationSettings& settings,
                                                                    bool allow_empty) const {
  // The key is looked up before any audio is cut or encoded, so a missing one fails without
  // contacting the provider.
  const auto key = provider_key(settings::ProviderKind::Speech, provider.id);
  if (!key) throw Failure("PROVIDER_KEY_REQUIRED");
  const auto hint = providers::language_hint(settings.recognition_language);

  // A realtime provider takes a stream, so the finished recording is replayed as one: the WAV is
  // reduced to PCM, a task feeds it frame by frame into a channel, and dashscope() reads from the
  // other end. The text is returned as dashscope() gives it.
  if (provider.protocol == settings::protocol::kDashscopeRealtime) {
    std::vector<std::uint8_t> pcm = providers::wav_pcm(wav);
    auto [commands, receiver] = runtime::channel<StreamCommand>(kAudio.replay_channel);
    runtime::Sender<PartialText> partials = runtime::unbounded_channel<PartialText>().first;  // nobody listens
    // Feeding runs as its own task because dashscope() must be reading while frames are sent. The
    // task owns the sender and the PCM, so it uses nothing from this coroutine's locals.
    auto feeder = runtime::spawn(
        co_await asio::this_coro::executor,
        [commands = std::move(commands), pcm = std::move(pcm)]() -> asio::awaitable<void> {
          try {
            // The last frame may be shorter: 2,000 bytes go out as 960, 960 and 80.
            for (std::size_t at = 0; at < pcm.size(); at += kAudio.replay_frame_bytes) {
              const std::size_t end = std::min(pcm.size(), at + kAudio.replay_frame_bytes);
              co_await commands.send(StreamCommand{StreamCommand::Audio{
                  {pcm.begin() + static_cast<std::ptrdiff_t>(at), pcm.begin() + static_cast<std::ptrdiff_t>(end)}}});
            }
            // Finish follows the last frame, and is the only command when the PCM is empty. A
            // Failure while sending just ends the feeder; the outcome of the recognition is taken
            // from dashscope().
            co_await commands.send(StreamCommand{StreamCommand::Finish{}});
          } catch (const Failure&) {}
        });
    // The exception is held back so that success and failure both reach feeder.abort() before the
    // coroutine ends.
    std::exception_ptr failed;
    std::string text;
    try {
      text = co_await providers::dashscope(*key, provider, std::move(receiver), std::move(partials), hint,
                                           providers::ProviderTransport{config().extra_ca_pem});
    } catch (...) { failed = std::current_exception(); }
    feeder.abort();
    if (failed) std::rethrow_exception(failed);
    co_return text;
  }

  // The two HTTP protocols differ only in how the body is built and where the text lies in the
  // answer; authorization, timeout and status handling below are shared.
  net::Request request;
  request.method = "POST";
  const bool chat = provider.protocol == settings::protocol::kOpenAiMultimodalChat;
  if (chat) {
    const std::vector<std::uint8_t> pcm = providers::wav_pcm(wav);
    json::Ordered content = json::Ordered::array();
    content.push_back(json::Ordered{{"type", "text"}, {"text", chat_instruction(hint)}});
    // Each piece is wrapped as a WAV of its own, in recording order. At 32,000 bytes a second, 400
    // s of audio is 12,800,000 bytes and becomes pieces of 5,760,000, 5,760,000 and 1,280,000
    // bytes.
    for (std::size_t at = 0; at < pcm.size(); at += kAudio.chat_piece_bytes) {
      const std::size_t end = std::min(pcm.size(), at + kAudio.chat_piece_bytes);
      // The instruction text already occupies one place in `content`, so the test lets 250 audio
      // pieces through and fails when a 251st is needed.
      if (content.size() > kAudio.chat_max_items) throw Failure("FILE_SEGMENT_TOO_LARGE");
      const auto piece = file_transcription::encode_wav(std::span(pcm).subspan(at, end - at));
      std::string data_url = "data:audio/wav;base64," + providers::base64(piece);
      // Base64 turns three bytes into four characters, so a full piece grows to about 7,680,000
      // characters, within the limit of 10,000,000.
      if (data_url.size() > kAudio.chat_max_data_url) throw Failure("FILE_SEGMENT_TOO_LARGE");
      content.push_back(
          json::Ordered{{"type", "input_audio"}, {"input_audio", {{"data", std::move(data_url)}, {"format", "wav"}}}});
    }
    json::Ordered body;
    body["model"] = provider.model;
    body["messages"] = json::Ordered::array({json::Ordered{{"role", "system"}, {"content", kChatSystemPrompt}},
                                             json::Ordered{{"role", "user"}, {"content", std::move(content)}}});
    body["modalities"] = json::Ordered::array({"text"});
    body["reasoning_effort"] = "none";
    // The answer is parsed below as a single JSON document, which a streamed reply would not be.
    body["stream"] = false;
    request.url = providers::endpoint(provider.base_url, "chat/completions");
    request.json(json::write(body));
  } else {
    // Here the WAV goes up whole and as received, without the splitting used for chat.
    std::vector<net::Part> parts{{"model", std::nullopt, "", provider.model},
                                 {"file", "dictation.wav", "audio/wav", as_text(wav)}};
    if (hint) parts.push_back({"language", std::nullopt, "", *hint});
    request.url = providers::endpoint(provider.base_url, "audio/transcriptions");
    request.multipart(parts);
  }
  request.set_header("Authorization", "Bearer " + *key, true);

  // The timeout comes from the provider's own settings, so the client is made for this one
  // exchange.
  const net::HttpClient http = provider_http(std::chrono::seconds(provider.timeout_seconds));
  net::Response reply;
  // The transport error stays nested inside the new code. PROVIDER_CONNECTION_FAILED is not a
  // final code, so file_segment_durable() marks such a failure uncertain.
  try {
    reply = co_await http.send(std::move(request));
  } catch (const std::exception&) { std::throw_with_nested(Failure("PROVIDER_CONNECTION_FAILED")); }
  // provider_failure_is_final() parses this code back into a number; the prefix must stay the same
  // in both places.
  if (!reply.ok()) throw Failure("PROVIDER_HTTP_STATUS_" + std::to_string(reply.status));
  json::Value answer;
  try {
    answer = json::parse(reply.body);
  } catch (const Failure&) { rethrow_as("ASR_RESPONSE_INVALID"); }
  if (chat) {
    const auto* text = at(answer, "/choices/0/message/content");
    if (!text || !text->is_string()) throw Failure("ASR_RESPONSE_INVALID");
    co_return providers::transcription_text(text->get_ref<const std::string&>(), allow_empty);
  }
  // A body that is not an object is given end() as its result, so it fails through the same test
  // as a missing "text".
  const auto text = answer.is_object() ? answer.find("text") : answer.end();
  if (text == answer.end() || !text->is_string()) throw Failure("PROVIDER_RESPONSE_INVALID");
  co_return allow_empty ? providers::transcription_text(text->get_ref<const std::string&>(), true)
                        : providers::bounded_text(text->get_ref<const std::string&>());
}

// ---- whole-recording upload ----------------------------------------------------------------------

asio::awaitable<std::string> GatewayClient::transcribe(std::vector<std::uint8_t> wav,
                                                       const std::vector<std::string>& canonical_terms,
                                                       const settings::DictationSettings& settings) const {
  // Passes false for allow_empty, where file_segment_durable() passes true because a segment may
  // be silent. The terms and settings are held by reference across suspensions, so the caller must
  // keep them alive until the coroutine has finished.
  co_return co_await recognize_recording(std::move(wav), canonical_terms, settings, false);
}

// Chooses among three routes in a fixed order: the local model, then a custom provider, then the
// managed service. allow_empty reaches only the custom provider; the managed route fails on blank
// text whatever its value.
asio::awaitable<std::string> GatewayClient::recognize_recording(std::vector<std::uint8_t> wav,
                                                                const std::vector<std::string>& canonical_terms,
                                                                const settings::DictationSettings& settings,
                                                                bool allow_empty) const {
  if (settings.asr_model == kLocalModel) {
    std::vector<std::uint8_t> pcm = providers::wav_pcm(wav);
    if (!config().local_asr) throw Failure("LOCAL_MODEL_NOT_READY");
    co_return co_await config().local_asr->recognize_wav(canonical_terms, std::move(pcm));
  }
  if (const settings::Provider* provider = settings::speech_provider(settings))
    co_return co_await custom_transcribe_inner(std::move(wav), *provider, settings, allow_empty);

  // A model that cannot take a whole recording stops here, before the cloud check and before
  // anything is sent.
  if (!settings::supports_wav_fallback(settings)) throw Failure("ASR_STREAM_FAILED");
  co_await require_cloud_dictation();
  // The id, terms and file bytes are prepared outside the lambda, so each request it builds
  // carries the same id and the same content. For that reason the lambda copies them into the
  // parts and must not move them.
  const std::string request_id = uuid::hyphenated(uuid::random_v4());
  const std::string terms = terms_json(canonical_terms);
  const std::string file = as_text(wav);
  const auto language = form_language(settings);
  const net::Response reply = co_await send_authenticated(RequestAuth::DeviceWithAccount, true, [&] {
    std::vector<net::Part> parts{{"model", std::nullopt, "", settings.asr_model},
                                 {"canonical_terms", std::nullopt, "", terms},
                                 {"file", "dictation.wav", "audio/wav", file}};
    if (language) parts.push_back({"language", std::nullopt, "", *language});
    net::Request request;
    request.method = "POST";
    request.url = endpoint(kTranscribePath);
    request.multipart(parts);
    request.set_header("x-murmelin-request-id", request_id);
    return request;
  });
  std::string text;
  // A malformed reply is reported through http_error(), which keeps the parse failure nested
  // inside a network code.
  try {
    text = transcription_response_text(reply.body);
  } catch (const std::exception&) { gateway::http_error(); }
  // `trimmed` is a view into `text`, so the result is copied out on return. A reply of spaces and
  // line breaks only counts as empty.
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) throw Failure("EMPTY_TRANSCRIPT");
  co_return std::string(trimmed);
}

// ---- durable segment recognition ---------------------------------------------------------------

asio::awaitable<SegmentResult> GatewayClient::file_segment_durable(std::vector<std::uint8_t> pcm,
                                                                   const std::vector<std::string>& canonical_terms,
                                                                   const settings::DictationSettings& settings,
                                                                   runtime::WatchReceiver<bool> cancel,
                                                                   std::shared_ptr<SettledCallback> on_settled,
                                                                   SegmentReplay replay) const {
  // An unusable route is reported before a key, an identity or the network is touched.
  if (const auto broken =
          file_transcription::validate_file_route(settings, file_transcription::ProviderHosts::built_in()))
    co_return FileFailure::local(*broken);
  const settings::Provider* provider = settings::speech_provider(settings);
  const bool on_device = settings.asr_model == kLocalModel;

  // The local model and custom providers share recognize_recording(). Exceptions from it are
  // turned into a FileFailure value here, so the caller can tell how the segment ended.
  if (on_device || provider) {
    if (cancel.get()) co_return FileFailure::local("FILE_CANCELLED");
    std::vector<std::uint8_t> wav = file_transcription::encode_wav(pcm);
    std::string error;
    std::optional<std::string> text;
    try {
      // The snapshot is a named local because recognize_recording() keeps using it through `this`;
      // it must live until the await is over.
      const GatewayClient snapshot = settings_snapshot(settings);
      text = co_await runtime::unless_set(snapshot.recognize_recording(std::move(wav), canonical_terms, settings, true),
                                          std::move(cancel));
      // No value means that cancellation came first. An empty string is a real result, a segment
      // without speech, and is returned as text below.
      if (!text) error = "FILE_CANCELLED";
    } catch (...) { error = error_text(std::current_exception()); }
    // provider->model is read only when on_device is false, and the enclosing condition then
    // guarantees a provider.
    if (text)
      co_return SegmentText{std::move(*text), std::string(on_device ? kLocalModelName : provider->model), false};
    FileFailure failure = FileFailure::local(error);
    // A provider failure is uncertain unless its code is final: status 404 is not uncertain, while
    // 503 is, and so is a cancellation during the exchange. A failure of the local model keeps the
    // mark local() gave it.
    if (!on_device) failure.uncertain = !provider_failure_is_final(error);
    co_return failure;
  }

  try {
    co_await file_identity();
  } catch (...) { co_return FileFailure::local(error_text(std::current_exception())); }
  // Looked at again after file_identity(), since the user may have cancelled while that was
  // suspended.
  if (cancel.get()) co_return FileFailure::local("FILE_CANCELLED");
  if (settings.asr_model == kUploadModel)
    co_return co_await upload_segment(std::move(pcm), canonical_terms, settings, std::move(cancel));
  // A streaming model needs the replay function. When the caller supplied none, the segment ends
  // as unsupported, just like an unknown model. on_settled is used on this route only.
  for (const auto model : kStreamModels)
    if (settings.asr_model == model && replay)
      co_return co_await replay(std::move(pcm), settings, std::move(cancel), std::move(on_settled));
  co_return FileFailure::local("FILE_MODEL_UNSUPPORTED");
}

asio::awaitable<SegmentResult> GatewayClient::upload_segment(std::vector<std::uint8_t> pcm,
                                                             const std::vector<std::string>& canonical_terms,
                                                             const settings::DictationSettings& settings,
                                                             runtime::WatchReceiver<bool> cancel) const {
  try {
    co_await require_cloud_dictation();
  } catch (...) { co_return FileFailure::local(error_text(std::current_exception())); }
  // Samples are two bytes wide, so an odd length cannot be whole samples. The upper limit is about
  // 234 s at 32,000 bytes a second.
  if (pcm.size() % 2 != 0 || pcm.size() > kAudio.upload_max_pcm) co_return FileFailure::local("FILE_SEGMENT_TOO_LARGE");
  const std::vector<std::uint8_t> wav = file_transcription::encode_wav(pcm);
  pcm = {};

  // Both tokens are kept in locals because a 401 must reject exactly the ones this request used.
  // Failures up to here are not marked uncertain, as no audio has been sent.
  std::string device_token;
  std::optional<std::string> account_token;
  try {
    device_token = co_await refresh_device(std::nullopt);
    account_token = co_await account_access_token();
  } catch (...) { co_return FileFailure::local(error_text(std::current_exception())); }

  // Built by hand rather than through send_authenticated(): the request is transmitted once, and a
  // 401 is reported to the caller instead of being sent again here.
  net::Request request;
  request.method = "POST";
  request.url = endpoint(kTranscribePath);
  request.timeout = config().uploads.segment_upload;
  std::vector<net::Part> parts{{"model", std::nullopt, "", settings.asr_model},
                               {"canonical_terms", std::nullopt, "", terms_json(canonical_terms)},
                               {"file", "segment.wav", "audio/wav", as_text(wav)}};
  if (const auto language = form_language(settings)) parts.push_back({"language", std::nullopt, "", *language});
  request.multipart(parts);
  request.set_header("Authorization", "Bearer " + device_token, true);
  request.set_header("X-Murmelin-Request-Id", uuid::hyphenated(uuid::random_v4()));
  request.set_header("X-Quorvel-Platform", "macos");
  request.set_header("X-Quorvel-Channel", "direct");
  if (account_token) request.set_header("X-Murmelin-Account-Token", *account_token);

  // From this point the service may have received the segment, so a transport failure and a
  // cancellation are both marked uncertain. An empty optional after the await means cancelled.
  std::optional<net::Response> reply;
  try {
    net::validate(request);
    reply = co_await runtime::unless_set(transmit(std::move(request)), std::move(cancel));
  } catch (...) { co_return FileFailure::local("FILE_NETWORK_FAILED").mark_uncertain(true); }
  if (!reply) co_return FileFailure::local("FILE_CANCELLED").mark_uncertain(true);
  // Does not return: after the tokens are rejected, the 401 goes on to become an HTTP failure
  // below.
  if (reply->status == 401) reject_tokens(device_token, account_token);

  std::optional<json::Value> body;
  try {
    // An unreadable body is handled by status: with a success status the work may have been done,
    // so the result is uncertain; with an error status the failure is built from the status alone.
    body = json::parse(reply->body);
  } catch (const Failure&) {
    if (reply->ok()) co_return FileFailure::local("FILE_RESPONSE_INVALID").mark_uncertain(true);
    co_return FileFailure::http(reply->status, std::nullopt);
  }
  if (!reply->ok()) co_return FileFailure::http(reply->status, body);
  const auto text = body->is_object() ? body->find("text") : body->end();
  // The text test comes first, so a body that is not an object is refused before its members are
  // compared. A reply naming another model or transport is refused even when it contains text.
  if (text == body->end() || !text->is_string() || !string_equals(*body, "requested_model", kUploadModel) ||
      !string_equals(*body, "effective_model", kUploadEffectiveModel) ||
      !string_equals(*body, "transport", "non_realtime_http"))
    co_return FileFailure::local("FILE_RESPONSE_INVALID").mark_uncertain(true);
  // Blank text is a valid result here, where recognize_recording() would fail with
  // EMPTY_TRANSCRIPT.
  co_return SegmentText{std::string(text::trim(text->get_ref<const std::string&>())),
                        std::string(kUploadEffectiveModel), false};
}

}  // namespace quorvel
