// Polling for a state that another thread or process reaches. The limit only ends a test that would
// otherwise hang: a sanitizer build on two busy cores may take seconds for what takes milliseconds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quorvel::testing {

// Polls `condition` until it holds (true) or `limit` passes (false).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quorvel::testing
