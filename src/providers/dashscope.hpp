// The DashScope realtime recognition exchange of a custom speech provider: one WebSocket per task,
// JSON control messages in text frames, PCM in binary frames. The exchange reads audio from a
// StreamCommand channel (only once the task has started, so a producer is paced by the channel),
// reports growing partial texts and returns the final transcript. One coroutine drives it; its
// readers run as tasks of their own and end with it. Failures throw quorvel::Failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "src/audio/stream_command.hpp"
#include "src/net/websocket.hpp"
#include "src/providers/transport.hpp"
#include "src/runtime/channel.hpp"
#include "src/settings/provider.hpp"

namespace quorvel::providers {

// Opens the provider's WebSocket (`baseUrl` unchanged) with the key as a bearer authorization,
// within `timeoutSeconds`: "PROVIDER_URL_INVALID", "PROVIDER_KEY_INVALID",
// "PROVIDER_CONNECTION_TIMEOUT" or "PROVIDER_CONNECTION_FAILED".
boost::asio::awaitable<net::WebSocket> connect_provider(const settings::Provider& provider, std::string_view key,
                                                        const ProviderTransport& transport);

json::Value start_frame(std::string_view task_id, std::string_view model, const std::optional<std::string>& hint);
json::Value finish_frame(std::string_view task_id);

// The sentence text and end flag of a "result-generated" message; no text when it carries none.
struct SentenceUpdate {
  std::optional<std::string> text;
  bool end = false;
};
SentenceUpdate sentence_of(const json::Value& message);

// The whole exchange: connect, "run-task", audio after "task-started", "finish-task" on Finish, the
// final text on "task-finished" (checked by bounded_text). Codes: those of connect_provider,
// "PROVIDER_CONNECTION_TIMEOUT" (not started within `timeoutSeconds`), "PROVIDER_REQUEST_FAILED"
// ("task-failed"), "ASR_RESPONSE_INVALID", "ASR_STREAM_CLOSED", "ASR_STREAM_CANCELLED",
// "PROVIDER_RESPONSE_INVALID" (also as soon as the finished sentences pass kMaxReplyTextBytes); a
// failed send throws the transport's own failure.
boost::asio::awaitable<std::string> dashscope(std::string key, settings::Provider provider,
                                              runtime::Receiver<StreamCommand> commands,
                                              runtime::Sender<PartialText> partials, std::optional<std::string> hint,
                                              ProviderTransport transport);

}  // namespace quorvel::providers
