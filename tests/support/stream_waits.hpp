// Test support for recognition streams against the fake service: generous stream timings (a test
// of a time-out shortens its own) and the wait for what the fake has recorded. Call from the test's
// own thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "src/streaming/stream_timings.hpp"
#include "tests/fakes/fake_service.hpp"

namespace quorvel::testing {

// A minute for every exchange of a stream: a sanitizer build on busy cores still finishes them.
inline streaming::StreamTimings generous_stream_timings() {
  constexpr std::chrono::milliseconds kGenerous{60'000};
  streaming::StreamTimings t;
  t.connect_limit = kGenerous;
  t.send_limit = kGenerous;
  t.admission_limit = kGenerous;
  t.release_limit = kGenerous;
  t.segment_frame_send = kGenerous;
  t.segment_final = kGenerous;
  t.busy_window = kGenerous;
  t.file_segment_finish = kGenerous;
  return t;
}

// The streams the fake has recorded once `done` holds for them, or as they are after a minute.
inline std::vector<fakes::RecordedStream> streams_when(
    const fakes::FakeService& service, const std::function<bool(const std::vector<fakes::RecordedStream>&)>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto streams = service.streams();
    if (done(streams) || std::chrono::steady_clock::now() > until) return streams;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quorvel::testing
