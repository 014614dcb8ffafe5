// The speech and chat exchanges with a user's own provider.
#include "src/providers/client.hpp"

#include <algorithm>
#include <span>

#include <boost/asio/this_coro.hpp>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/wav.hpp"
#include "src/audio/stream_command.hpp"
#include "src/providers/chat.hpp"
#include "src/providers/dashscope.hpp"
#include "src/providers/providers.hpp"
#include "src/runtime/channel.hpp"
#include "src/runtime/task.hpp"

namespace quorvel::providers {
namespace {

namespace asio = boost::asio;

// By the 180 s noted below, audio runs at 5,760,000 / 180 = 32,000 bytes per second, so a replay
// frame of 960 bytes is 30 ms. A full chat piece grows by a third in Base64 to about 7.68 million
// characters, which stays under chat_max_data_url.
struct ProviderLimitsOfAudio {
  std::size_t replay_frame_bytes = 960;
  std::size_t replay_channel = 100;
  std::size_t chat_piece_bytes = 5'760'000;  // 180 s
  std::size_t chat_max_items = 250;
  std::size_t chat_max_data_url = 10'000'000;
};
constexpr ProviderLimitsOfAudio kAudio{};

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

std::string as_text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Statuses of a provider that may refuse the image but take the text alone.
bool refuses_image(unsigned status) { return status == 400 || status == 415 || status == 422; }

json::Value reply_json(const net::Response& reply) {
  // rethrow_as() has to leave by throwing, as no value is returned after it.
  try {
    return json::parse(reply.body);
  } catch (const Failure&) { rethrow_as("AI_RESPONSE_INVALID"); }
}

}  // namespace

ProviderClient::ProviderClient(ProviderKeys keys, ProviderTransport transport, ProviderCheckTimings check_timings)
    : keys_(std::move(keys)), transport_(std::move(transport)), check_timings_(check_timings) {}

// The copy keeps the transport and check timings; this client's own keys stay as they are.
ProviderClient ProviderClient::with_keys(ProviderKeys keys) const {
  ProviderClient copy = *this;
  copy.keys_ = std::move(keys);
  return copy;
}

net::HttpClient ProviderClient::http(std::chrono::milliseconds limit) const {
  // Only the time limit and the extra certificates are set here; the body limit is read from
  // default options so that it follows their default.
  return net::HttpClient(net::HttpOptions{limit, net::HttpOptions{}.body_limit, transport_.extra_ca_pem});
}

net::Request ProviderClient::chat_request(const settings::Provider& provider, const std::string& key,
                                          const json::Ordered& body) {
  net::Request request;
  request.method = "POST";
  request.url = endpoint(provider.base_url, "chat/completions");
  request.json(json::write(body));
  request.set_header("Authorization", "Bearer " + key, true);
  return request;
}

// Sends one finished recording by the provider's protocol. Realtime providers get it replayed
// through dashscope() as if it were live; the other two get a single HTTP request, either a chat
// completion with the audio inlined or a multipart upload. The key is looked up first, so without
// one nothing is sent.
asio::awaitable<std::string> ProviderClient::transcribe(std::vector<std::uint8_t> wav,
                                                        const settings::Provider& provider,
                                                        murmelin_core::DictationLanguage language,
                                                        bool allow_empty) const {
  const auto key = keys_.key(settings::ProviderKind::Speech, provider.id);
  if (!key) throw Failure("PROVIDER_KEY_REQUIRED");
  const auto hint = language_hint(language);

  if (provider.protocol == settings::protocol::kDashscopeRealtime) {
    std::vector<std::uint8_t> pcm = wav_pcm(wav);
    // Bounded at 100 commands, so the feeder waits when the exchange falls behind and at most
    // about 96,000 bytes of audio are queued.
    auto [commands, receiver] = runtime::channel<StreamCommand>(kAudio.replay_channel);
    // The receiving half is dropped at the end of this statement; the sender exists because
    // dashscope() takes one.
    runtime::Sender<PartialText> partials = runtime::unbounded_channel<PartialText>().first;  // nobody listens
    // Has to run alongside dashscope(). A recording of 320,000 bytes makes 334 frames, more than
    // the channel holds, so awaiting the feeder first would block with nobody reading.
    auto feeder = runtime::spawn(
        co_await asio::this_coro::executor,
        [commands = std::move(commands), pcm = std::move(pcm)]() -> asio::awaitable<void> {
          try {
            // The last frame may be short: 2,000 bytes go out as 960, 960 and 80. Empty audio
            // sends just the Finish.
            for (std::size_t at = 0; at < pcm.size(); at += kAudio.replay_frame_bytes) {
              const std::size_t end = std::min(pcm.size(), at + kAudio.replay_frame_bytes);
              co_await commands.send(StreamCommand{StreamCommand::Audio{
                  {pcm.begin() + static_cast<std::ptrdiff_t>(at), pcm.begin() + static_cast<std::ptrdiff_t>(end)}}});
            }
            co_await commands.send(StreamCommand{StreamCommand::Finish{}});
          } catch (const Failure&) {}
        });
    // Held back so that the feeder is stopped on both outcomes; when the exchange ends early it
    // may still be waiting on a full channel.
    std::exception_ptr failed;
    std::string text;
    try {
      text = co_await dashscope(*key, provider, std::move(receiver), std::move(partials), hint, transport_);
    } catch (...) { failed = std::current_exception(); }
    feeder.abort();
    if (failed) std::rethrow_exception(failed);
    co_return text;
  }

  net::Request request;
  request.method = "POST";
  const bool chat = provider.protocol == settings::protocol::kOpenAiMultimodalChat;
  if (chat) {
    const std::vector<std::uint8_t> pcm = wav_pcm(wav);
    json::Ordered content = json::Ordered::array();
    content.push_back(json::Ordered{{"type", "text"}, {"text", chat_instruction(hint)}});
    // Each piece becomes a WAV of its own, in recording order: 12,000,000 bytes give two pieces of
    // 5,760,000 and one of 480,000. The system prompt tells the model that they belong together.
    for (std::size_t at = 0; at < pcm.size(); at += kAudio.chat_piece_bytes) {
      const std::size_t end = std::min(pcm.size(), at + kAudio.chat_piece_bytes);
      // `content` already holds the instruction, so its size is one more than the pieces added:
      // 250 pieces are accepted and a 251st is refused.
      if (content.size() > kAudio.chat_max_items) throw Failure("FILE_SEGMENT_TOO_LARGE");
      const auto piece = wav::encode(std::span(pcm).subspan(at, end - at));
      std::string data_url = "data:audio/wav;base64," + base64::encode(piece);
      // Measured on the encoded text including its prefix, since that is what goes into the body.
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
    body["stream"] = false;
    request.url = endpoint(provider.base_url, "chat/completions");
    request.json(json::write(body));
  } else {
    std::vector<net::Part> parts{{"model", std::nullopt, "", provider.model},
                                 {"file", "dictation.wav", "audio/wav", as_text(wav)}};
    // Without a hint the field is left out entirely, not sent empty.
    if (hint) parts.push_back({"language", std::nullopt, "", *hint});
    request.url = endpoint(provider.base_url, "audio/transcriptions");
    request.multipart(parts);
  }
  request.set_header("Authorization", "Bearer " + *key, true);

  const net::HttpClient client = http(std::chrono::seconds(provider.timeout_seconds));
  net::Response reply;
  try {
    // The transport error stays nested inside the Failure, so the cause remains available to
    // whoever logs or unwraps it.
    reply = co_await client.send(std::move(request));
  } catch (const std::exception&) { std::throw_with_nested(Failure("PROVIDER_CONNECTION_FAILED")); }
  // The status becomes part of the code, as in "PROVIDER_HTTP_STATUS_503"; check() relies on this
  // prefix to recognise it.
  if (!reply.ok()) throw Failure("PROVIDER_HTTP_STATUS_" + std::to_string(reply.status));
  json::Value answer;
  try {
    answer = json::parse(reply.body);
  } catch (const Failure&) { rethrow_as("ASR_RESPONSE_INVALID"); }
  if (chat) {
    const auto* text = json::find_at(answer, "/choices/0/message/content");
    if (!text || !text->is_string()) throw Failure("ASR_RESPONSE_INVALID");
    co_return transcription_text(text->get_ref<const std::string&>(), allow_empty);
  }
  // An answer that is not an object is mapped to end(), so the one comparison below covers both
  // that and a missing "text".
  const auto text = answer.is_object() ? answer.find("text") : answer.end();
  if (text == answer.end() || !text->is_string()) throw Failure("PROVIDER_RESPONSE_INVALID");
  co_return allow_empty ? transcription_text(text->get_ref<const std::string&>(), true)
                        : bounded_text(text->get_ref<const std::string&>());
}

// Sends one request, or two when the image is refused. The cancel flag is looked at only before
// each request; a running one is not interrupted from here.
asio::awaitable<std::string> ProviderClient::chat(const settings::Provider& provider, std::string system,
                                                  std::string text, std::optional<std::string> image, CancelFlag cancel,
                                                  bool image_required) const {
  throw_if_set(cancel);
  const auto key = keys_.key(settings::ProviderKind::Text, provider.id);
  if (!key) throw Failure("PROVIDER_KEY_REQUIRED");
  const net::HttpClient client = http(std::chrono::seconds(provider.timeout_seconds));
  // Captures by reference, which holds because each exchange is awaited before this coroutine goes
  // on, while its parameters and locals are alive.
  const auto exchange = [&](const std::optional<std::string>& attached) -> asio::awaitable<net::Response> {
    net::Request request = chat_request(provider, *key, text_body(provider.model, system, text, attached));
    try {
      co_return co_await client.send(std::move(request));
    } catch (const std::exception&) { rethrow_as("PROVIDER_CONNECTION_FAILED"); }
  };

  net::Response reply = co_await exchange(image);
  // A 400, 415 or 422 may be about the image alone, so the text is tried once more without it and
  // the second reply replaces the first. With image_required, or for another status such as 401,
  // the first reply stands.
  if (image && !image_required && refuses_image(reply.status)) {
    throw_if_set(cancel);
    reply = co_await exchange(std::nullopt);
  }
  // Unlike transcribe(), the status goes into the description and the code stays the same for each
  // status.
  if (!reply.ok()) throw Failure("PROVIDER_REQUEST_FAILED", "provider answered " + std::to_string(reply.status));
  const json::Value answer = reply_json(reply);
  const json::Value::json_pointer content("/choices/0/message/content");
  // The path is tested before at(), which would throw an error of the JSON library instead of this
  // Failure.
  if (!answer.contains(content) || !answer.at(content).is_string())
    throw Failure("AI_RESPONSE_INVALID", "the provider's reply has no content");
  co_return bounded_text(answer.at(content).get_ref<const std::string&>());
}

}  // namespace quorvel::providers
