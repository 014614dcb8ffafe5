// The running reference capture of one session: started at a dictation or AI text start (the
// target is frozen on the caller's thread, the slow work runs on the blocking pool through the
// native layer) and collected once, waiting a bounded time, when the prompt is rendered. A capture
// never fails: every failure gives less context. Members are called from the owning session only;
// its canceller may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/reference_context/reference_context.hpp"
#include "src/runtime/task.hpp"

namespace quorvel::reference_context {

struct CaptureWait {
  std::chrono::milliseconds total{2'000};
};

struct CaptureTextLimits {
  std::size_t native_text_bytes = 2'250'000;  // a longer native answer is not read
};

// What a capture needs of the session's frozen insertion target.
struct CaptureTarget {
  std::int32_t pid = 0;
  std::uint64_t focused_element = 0;  // the native element handle; 0 for none
};

// The sources a capture runs with: each allowed by the settings and by its permission.
std::optional<ContextSources> effective_sources(const settings::DictationSettings& settings,
                                                const Permissions& permissions);

// The record of the native capture's JSON text with the sources that were off cleared again; an
// empty record for a text that is too long or does not parse.
Captured read_native_capture(std::string_view text, const ContextSources& sources);

namespace detail {
struct CaptureStop;
}  // namespace detail

// Raises a capture's cancel flag, which the native capture checks between its steps, and ends the
// wait of its finish(). Copies share the capture; an empty one does nothing. Thread-safe.
class CaptureCanceller {
 public:
  CaptureCanceller() = default;
  explicit CaptureCanceller(std::shared_ptr<detail::CaptureStop> stop) : stop_(std::move(stop)) {}
  void cancel() const;
  explicit operator bool() const { return stop_ != nullptr; }

 private:
  std::shared_ptr<detail::CaptureStop> stop_;
};

class CaptureTask {
 public:
  // A running capture on the blocking pool of `executor`, or nothing when no source is on, there is
  // no target or focused element, or the target cannot be frozen. `permissions` are the current
  // preflight answers.
  static std::optional<CaptureTask> start(const boost::asio::any_io_executor& executor,
                                          const settings::DictationSettings& settings,
                                          const std::optional<CaptureTarget>& target, const Permissions& permissions);

  CaptureTask(CaptureTask&&) noexcept = default;
  CaptureTask& operator=(CaptureTask&&) noexcept = default;
  ~CaptureTask();

  // The captured record with the cancel flag attached; an empty record without sources when it did
  // not arrive within `wait.total` or the capture was cancelled first (the flag is then raised).
  boost::asio::awaitable<Captured> finish(CaptureWait wait = {});

  const std::shared_ptr<std::atomic<bool>>& cancelled() const;
  CaptureCanceller canceller() const { return CaptureCanceller(stop_); }
  bool finished() const { return finished_; }

 private:
  CaptureTask(runtime::Task<std::optional<Captured>> capture, std::shared_ptr<detail::CaptureStop> stop);

  runtime::Task<std::optional<Captured>> capture_;
  std::shared_ptr<detail::CaptureStop> stop_;
  bool finished_ = false;
};

}  // namespace quorvel::reference_context
