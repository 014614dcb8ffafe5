// A gate for a fake text model's answers: while it is closed, the model waits in pass() on the
// service's thread until the test opens it again. Held through a shared_ptr by the model, since
// the service's thread may still be leaving pass() when the test ends.
#pragma once

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "tests/fakes/fake_service.hpp"

namespace quorvel::testing {

class ModelGate {
 public:
  // Closes the gate; only the calls from now on count as reaching it.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    reached_ = 0;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }
  // Called by the model: counts the call and waits while the gate is closed.
  void pass() {
    std::unique_lock lock(mutex_);
    ++reached_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !closed_; });
  }
  // Waits (generously) until a call has reached the gate since it was closed.
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reached_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int reached_ = 0;
};

// What the history tests' model answers a long-text unit: its transcript as a sentence, with a
// capital letter and a full stop.
inline std::string transcript_as_sentence(const fakes::TextCall& call) {
  std::string text = fakes::raw_transcript_of(call.text);
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text + ".";
}

}  // namespace quorvel::testing
