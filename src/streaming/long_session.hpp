// The segmenting task of a dictation: the recording's audio, taken from its long-dictation input,
// is cut into segments, each recognised by itself (a service segment over its own stream, or a
// whole segment by the on-device model or a custom provider), the texts merged and the journal
// updated after every step. Runs on the runtime; one task per dictation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/audio/stream_command.hpp"
#include "src/gateway/gateway_client.hpp"
#include "src/runtime/channel.hpp"
#include "src/settings/document.hpp"
#include "src/streaming/long_dictation.hpp"
#include "src/streaming/stream_timings.hpp"

namespace quorvel::streaming {

struct LongCapture {
  GatewayClient client;
  StreamTimings timings;
  std::shared_ptr<long_dictation::Input> input;
  settings::DictationSettings settings;
  std::vector<std::string> terms;
  runtime::Sender<PartialText> partials;
  std::uint64_t task_id = 0;  // the dictation's, for the phase traces
};

// What a service segment leaves for the next one.
struct SegmentOutcome {
  std::string text;
  std::string model;
  std::vector<std::uint8_t> tail;  // the last (at most) 16,000 bytes sent
  std::uint64_t end = 0;
  std::optional<long_dictation::Piece> leftover;
};

// The bytes of one whole segment on the on-device or custom-provider route: 120 s on the device,
// 240 s for "fun-asr" on DashScope and for transcription providers, 175 s for the other DashScope
// models and for chat providers; nothing for the service's models (their budget decides).
std::optional<std::uint64_t> file_segment_bytes(const settings::DictationSettings& settings);

// The merged transcript (untrimmed), or the failure's code; the journal follows every step.
boost::asio::awaitable<std::string> run_long_capture(LongCapture capture);

// One service segment starting with `first` (the leftover of the previous segment, or the next
// frame), after sending `overlap` again. Advances `sequence` for every live partial it forwards.
boost::asio::awaitable<SegmentOutcome> long_managed_segment(long_dictation::Piece first, LongCapture& capture,
                                                            const std::vector<std::uint8_t>& overlap,
                                                            std::uint64_t& sequence);

}  // namespace quorvel::streaming
