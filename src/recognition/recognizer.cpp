/*
 * Turns recorded audio into text on the route the settings select: the on-device model, the user's
 * own provider, or the service behind the gateway. recognize_recording takes a whole WAV and
 * throws its failures. file_segment_durable takes one PCM segment of a file and returns failures
 * as values, marked uncertain where the segment may have been processed all the same. Off the
 * service it wraps the segment as a WAV and reuses recognize_recording with a snapshot of the
 * keys; on the service it goes to upload_segment or to the caller's replay.
 */
#include "src/recognition/recognizer.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "base/wav.hpp"
#include "src/file_transcription/route.hpp"
#include "src/gateway/request_errors.hpp"
#include "src/local_asr/local_asr.hpp"
#include "src/providers/providers.hpp"
#include "src/recognition/route.hpp"
#include "src/runtime/unless_set.hpp"
#include "src/settings/selection.hpp"

namespace quorvel::recognition {
namespace {

namespace asio = boost::asio;
using file_transcription::FileFailure;

constexpr std::string_view kTranscribePath = "/v1/asr/transcribe";

// Reported as the model of a segment recognized on the device.
constexpr std::string_view kLocalModelName = "Zipformer Transducer INT8";
// The upload reply must name exactly this model as the effective one, or upload_segment refuses
// it; it is also the model reported with the segment.
constexpr std::string_view kUploadEffectiveModel = "qwen-audio-3.0-asr-flash";
// The models whose segments go to the caller's replay instead of the upload endpoint.
constexpr std::string_view kStreamModels[] = {"qwen3-asr-flash-realtime", "managed-default", "fun-asr-realtime"};

// The largest segment the upload endpoint takes, in PCM bytes.
constexpr std::size_t kUploadMaxPcm = 7'499'938;

std::string as_text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Written as JSON so that a term holding commas or quotes stays one term; no terms give "[]".
std::string terms_json(const std::vector<std::string>& terms) {
  json::Value array = json::Value::array();
  for (const auto& term : terms) array.push_back(term);
  return json::write(array);
}

std::optional<std::string> form_language(const settings::DictationSettings& settings) {
  return providers::language_hint(settings.recognition_language);
}

// A missing key or a value that is not a string counts as different. The body must be an object.
bool string_equals(const json::Value& body, const char* key, std::string_view expected) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// A custom provider's failure that another attempt cannot mend.
bool provider_failure_is_final(std::string_view code) {
  // These two codes are final whatever the circumstances; other codes are final only through the
  // status they carry.
  if (code == "PROVIDER_KEY_REQUIRED" || code == "PROVIDER_REQUEST_FAILED") return true;
  constexpr std::string_view kStatus = "PROVIDER_HTTP_STATUS_";
  if (!code.starts_with(kStatus)) return false;
  std::string_view digits = code.substr(kStatus.size());
  // A leading plus is accepted, so "+404" reads as 404.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Six digits at most keep the sum below within an unsigned.
  if (digits.empty() || digits.size() > 6) return false;
  unsigned status = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  // 404 is final; 408, a request timeout, and 503 are not.
  return status >= 400 && status <= 499 && status != 408;
}

// The TranscriptionResponse of the upload endpoint: {"text": ...}, or that object alone in an array.
std::string transcription_response_text(const std::string& body) {
  json::Value reply = json::parse(body);
  // An array of one is unwrapped. An empty or longer array stays an array and fails the object
  // test below.
  if (reply.is_array() && reply.size() == 1) reply = reply[0];
  if (!reply.is_object()) throw Failure("TRANSCRIPTION_RESPONSE_INVALID");
  const auto it = reply.find("text");
  if (it == reply.end() || !it->is_string()) throw Failure("TRANSCRIPTION_RESPONSE_INVALID");
  return it->get<std::string>();
}

}  // namespace

Recognizer::Recognizer(GatewayClient gateway, providers::ProviderClient providers,
                       std::shared_ptr<const local_asr::LocalAsr> local, RecognitionTimings timings)
    : gateway_(std::move(gateway)), providers_(std::move(providers)), local_(std::move(local)), timings_(timings) {}

// Switches both clients together, so the gateway follows the same rule on keychain prompts as the
// provider keys. The interaction is read before `keys` is moved away.
Recognizer Recognizer::with_keys(providers::ProviderKeys keys) const {
  Recognizer copy = *this;
  copy.gateway_ = gateway_.with_interaction(keys.interaction());
  copy.providers_ = providers_.with_keys(std::move(keys));
  return copy;
}

// ---- whole recording ---------------------------------------------------------------------------

asio::awaitable<std::string> Recognizer::transcribe(std::vector<std::uint8_t> wav,
                                                    const std::vector<std::string>& canonical_terms,
                                                    const settings::DictationSettings& settings) const {
  // `false` makes a blank answer from a custom provider a failure; file segments pass `true`.
  co_return co_await recognize_recording(std::move(wav), canonical_terms, settings, false);
}

asio::awaitable<std::string> Recognizer::recognize_recording(std::vector<std::uint8_t> wav,
                                                             const std::vector<std::string>& canonical_terms,
                                                             const settings::DictationSettings& settings,
                                                             bool allow_empty) const {
  const Route route = route_of(settings);
  if (route == Route::OnDevice) {
    // The local model takes bare samples, so the header is checked and removed here. A WAV in
    // another format fails before the model is asked for.
    std::vector<std::uint8_t> pcm = providers::wav_pcm(wav);
    if (!local_) throw Failure("LOCAL_MODEL_NOT_READY");
    co_return co_await local_->recognize_wav(canonical_terms, std::move(pcm));
  }
  // Relies on speech_provider() being non-null whenever this route is chosen.
  if (route == Route::CustomProvider)
    co_return co_await providers_.transcribe(std::move(wav), *settings::speech_provider(settings),
                                             settings.recognition_language, allow_empty);

  if (!supports_wav_fallback(settings)) throw Failure("ASR_STREAM_FAILED");
  co_await gateway_.require_cloud_dictation();
  // The id, the terms and the file text are made outside the lambda, so each request it builds
  // carries the same id and the same content.
  const std::string request_id = uuid::hyphenated(uuid::random_v4());
  const std::string terms = terms_json(canonical_terms);
  const std::string file = as_text(wav);
  const auto language = form_language(settings);
  // The lambda borrows locals of this coroutine, which is sound because the call is awaited here
  // and they outlive it.
  const net::Response reply = co_await gateway_.send_authenticated(RequestAuth::DeviceWithAccount, true, [&] {
    std::vector<net::Part> parts{{"model", std::nullopt, "", settings.asr_model},
                                 {"canonical_terms", std::nullopt, "", terms},
                                 {"file", "dictation.wav", "audio/wav", file}};
    if (language) parts.push_back({"language", std::nullopt, "", *language});
    net::Request request;
    request.method = "POST";
    request.url = gateway_.endpoint(kTranscribePath);
    request.multipart(parts);
    request.set_header("x-murmelin-request-id", request_id);
    return request;
  });
  std::string text;
  // A reply that cannot be read does not surface with its own parse code; gateway::http_error()
  // takes over.
  try {
    text = transcription_response_text(reply.body);
  } catch (const std::exception&) { gateway::http_error(); }
  const std::string_view trimmed = text::trim(text);
  // `allow_empty` has no effect on this route: a blank transcript fails.
  if (trimmed.empty()) throw Failure("EMPTY_TRANSCRIPT");
  co_return std::string(trimmed);
}

// ---- durable segment recognition ---------------------------------------------------------------

asio::awaitable<SegmentResult> Recognizer::file_segment_durable(std::vector<std::uint8_t> pcm,
                                                                const std::vector<std::string>& canonical_terms,
                                                                const settings::DictationSettings& settings,
                                                                runtime::WatchReceiver<bool> cancel,
                                                                std::shared_ptr<SettledCallback> on_settled,
                                                                SegmentReplay replay) const {
  // A broken route is reported before any key is read or audio encoded.
  if (const auto broken =
          file_transcription::validate_file_route(settings, file_transcription::ProviderHosts::built_in()))
    co_return FileFailure::local(*broken);
  const Route route = route_of(settings);
  const bool on_device = route == Route::OnDevice;

  if (!on_service(route)) {
    // May be null on the device route, so it is used below only when `on_device` is false.
    const settings::Provider* provider = settings::speech_provider(settings);
    if (cancel.get()) co_return FileFailure::local("FILE_CANCELLED");
    std::vector<std::uint8_t> wav = wav::encode(pcm);
    // After the try, either `text` is set or `error` names the reason; a cancel is told by the
    // empty optional that unless_set gives.
    std::string error;
    std::optional<std::string> text;
    try {
      // The recognizer copy must live until its coroutine has finished, so it is a named local
      // awaited in the same block. Its keys are read once, and a key that cannot be read shows up
      // as the provider's own failure.
      const Recognizer snapshot = with_keys(providers_.keys().settings_snapshot(settings));
      text = co_await runtime::unless_set(snapshot.recognize_recording(std::move(wav), canonical_terms, settings, true),
                                          std::move(cancel));
      if (!text) error = "FILE_CANCELLED";
    } catch (...) { error = failure_code(std::current_exception()); }
    if (text)
      co_return SegmentText{std::move(*text), std::string(on_device ? kLocalModelName : provider->model), false};
    FileFailure failure = FileFailure::local(error);
    // A provider may have handled the request before the failure, so only a final code leaves the
    // outcome certain. "FILE_CANCELLED" is not final, so a cancel during the request is uncertain
    // as well; a local failure is not marked.
    if (!on_device) failure.uncertain = !provider_failure_is_final(error);
    co_return failure;
  }

  // The identity itself is not used here; the call is awaited so that its failure ends the segment
  // before any audio is sent.
  try {
    co_await gateway_.file_identity();
  } catch (...) { co_return FileFailure::local(failure_code(std::current_exception())); }
  // Looked at again after the wait above, during which the user may have cancelled.
  if (cancel.get()) co_return FileFailure::local("FILE_CANCELLED");
  if (route == Route::ServiceUpload)
    co_return co_await upload_segment(std::move(pcm), canonical_terms, settings, std::move(cancel));
  // A streaming model without a replay from the caller is reported as unsupported, like an unknown
  // model.
  for (const auto model : kStreamModels)
    if (settings.asr_model == model && replay)
      co_return co_await replay(std::move(pcm), settings, std::move(cancel), std::move(on_settled));
  co_return FileFailure::local("FILE_MODEL_UNSUPPORTED");
}

asio::awaitable<SegmentResult> Recognizer::upload_segment(std::vector<std::uint8_t> pcm,
                                                          const std::vector<std::string>& canonical_terms,
                                                          const settings::DictationSettings& settings,
                                                          runtime::WatchReceiver<bool> cancel) const {
  // Up to the send below, failures are returned without the uncertain mark, because nothing of the
  // segment has gone out yet.
  try {
    co_await gateway_.require_cloud_dictation();
  } catch (...) { co_return FileFailure::local(failure_code(std::current_exception())); }
  // The limit counts the samples without the WAV header. An odd count, which would split a 16-bit
  // sample, gets the same code.
  if (pcm.size() % 2 != 0 || pcm.size() > kUploadMaxPcm) co_return FileFailure::local("FILE_SEGMENT_TOO_LARGE");
  const std::vector<std::uint8_t> wav = wav::encode(pcm);
  pcm = {};

  // Kept in locals so that a 401 can reject exactly the tokens this request carried.
  std::string device_token;
  std::optional<std::string> account_token;
  try {
    device_token = co_await gateway_.refresh_device(std::nullopt);
    account_token = co_await gateway_.account_access_token();
  } catch (...) { co_return FileFailure::local(failure_code(std::current_exception())); }

  net::Request request;
  request.method = "POST";
  request.url = gateway_.endpoint(kTranscribePath);
  request.timeout = timings_.segment_upload;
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

  // From the send on, the service may have received the segment, so a network failure or a cancel
  // is marked uncertain. An empty reply means that `cancel` was set first.
  std::optional<net::Response> reply;
  try {
    net::validate(request);
    reply = co_await runtime::unless_set(gateway_.send(std::move(request)), std::move(cancel));
  } catch (...) { co_return FileFailure::local("FILE_NETWORK_FAILED").mark_uncertain(true); }
  if (!reply) co_return FileFailure::local("FILE_CANCELLED").mark_uncertain(true);
  // The segment is not sent again here; the 401 goes back to the caller as an HTTP failure below.
  if (reply->status == 401) gateway_.reject_tokens(device_token, account_token);

  std::optional<json::Value> body;
  try {
    body = json::parse(reply->body);
  } catch (const Failure&) {
    // A success status with an unreadable body may mean the work was done, hence uncertain; an
    // error status is reported without a body.
    if (reply->ok()) co_return FileFailure::local("FILE_RESPONSE_INVALID").mark_uncertain(true);
    co_return FileFailure::http(reply->status, std::nullopt);
  }
  if (!reply->ok()) co_return FileFailure::http(reply->status, body);
  // A body that is not an object gets end(), so the test below refuses it before string_equals
  // looks up a key in it.
  const auto text = body->is_object() ? body->find("text") : body->end();
  // The text alone is not enough: the reply must also confirm the requested model, the effective
  // model and the transport, or a success status is still refused.
  if (text == body->end() || !text->is_string() || !string_equals(*body, "requested_model", kUploadModel) ||
      !string_equals(*body, "effective_model", kUploadEffectiveModel) ||
      !string_equals(*body, "transport", "non_realtime_http"))
    co_return FileFailure::local("FILE_RESPONSE_INVALID").mark_uncertain(true);
  // Trimmed but allowed to be empty, so a silent segment succeeds here, where recognize_recording
  // would fail with "EMPTY_TRANSCRIPT".
  co_return SegmentText{std::string(text::trim(text->get_ref<const std::string&>())),
                        std::string(kUploadEffectiveModel), false};
}

}  // namespace quorvel::recognition
