// Every duration of a recognition stream, with the product's values.
#pragma once

#include <array>
#include <chrono>

namespace quorvel::streaming {

struct StreamTimings {
  std::chrono::milliseconds connect_limit{45'000};    // token work, back-off and every handshake attempt
  std::chrono::milliseconds send_limit{45'000};       // one message sent and flushed
  std::chrono::milliseconds admission_limit{15'000};  // replay: budget and language acceptance after the start
  std::chrono::milliseconds release_limit{10'000};    // the closing handshake after a settled final
  std::chrono::milliseconds busy_window{10'000};      // from the first busy reply
  std::array<std::chrono::milliseconds, 4> busy_backoff{std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                                        std::chrono::milliseconds(1000),
                                                        std::chrono::milliseconds(2000)};
  // Long dictation: one audio frame of a service segment sent, a service segment's settled final
  // after its finish, and a whole-segment recognition (on-device or a custom provider).
  std::chrono::milliseconds segment_frame_send{5'000};
  std::chrono::milliseconds segment_final{60'000};
  std::chrono::milliseconds file_segment_delay{60'000};
  // The callers' limits for the final result.
  std::chrono::milliseconds voice_assistant_finish{12'000};
  std::chrono::milliseconds local_finish{45'000};
  std::chrono::milliseconds dictation_finish{120'000};
  std::chrono::milliseconds file_segment_finish{600'000};
  // A cancelled file-segment replay: asking the stream to stop and waiting for its task.
  std::chrono::milliseconds file_segment_cancel{1'000};
};

}  // namespace quorvel::streaming
