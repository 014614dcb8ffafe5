// Test support: an EventSink that records every event it is given and can be told to fail.
// Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "src/app/event_sink.hpp"

namespace quorvel::testing {

class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view event, const json::Ordered& payload) override {
    {
      std::lock_guard lock(mutex_);
      emitted_.emplace_back(std::string(event), payload);
    }
    if (fails) throw Failure("SHELL_EMIT_FAILED");
  }

  // Every event with its payload, in order.
  std::vector<std::pair<std::string, json::Ordered>> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

  // The payloads (compact JSON text) of every event named `name`, in order.
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [event, payload] : emitted_)
      if (event == name) out.push_back(json::write(payload));
    return out;
  }

  std::atomic<bool> fails = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Ordered>> emitted_;
};

}  // namespace quorvel::testing
