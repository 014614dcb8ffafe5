// The durable recognition of one file segment with its stream route: a segment on one of the
// service's streaming models is replayed through a live recognition session in budget mode (the
// service acknowledges a budget covering the segment before audio flows, confirms the settlement
// of the final and releases the connection). Every other route is GatewayClient::file_segment_durable's.
// Runs on the runtime; each call owns its session, which never outlives the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/gateway/gateway_client.hpp"
#include "src/runtime/watch.hpp"
#include "src/settings/document.hpp"
#include "src/streaming/stream_session.hpp"

namespace quorvel::streaming {

// One segment of raw PCM by the settings' route, cancelled when `cancel` becomes true or its sender
// goes; failures carry their retry decision. `on_settled` (may be null) hears a replay's settled
// text as soon as the service confirms it.
boost::asio::awaitable<SegmentResult> recognize_file_segment(StreamEnvironment env, std::vector<std::uint8_t> pcm,
                                                             std::vector<std::string> canonical_terms,
                                                             settings::DictationSettings settings,
                                                             runtime::WatchReceiver<bool> cancel,
                                                             std::shared_ptr<SettledCallback> on_settled);

// The stream route alone: the segment in 3,200-byte commands (each send waits for room), then the
// finish within env.timings.file_segment_finish. A settled text outlives a later failure of the
// stream. A cancel asks the stream to stop and waits for it (env.timings.file_segment_cancel in
// all), then stops it: "FILE_CANCELLED", uncertain; a stream that ends before all audio was sent:
// "ASR_STREAM_CLOSED", uncertain; other failures are FileFailure::stream of their code.
boost::asio::awaitable<SegmentResult> replay_segment(StreamEnvironment env, std::vector<std::uint8_t> pcm,
                                                     settings::DictationSettings settings,
                                                     runtime::WatchReceiver<bool> cancel,
                                                     std::shared_ptr<SettledCallback> on_settled);

}  // namespace quorvel::streaming
