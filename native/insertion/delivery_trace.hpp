// The diagnostic trace of the delivery path: while the log's diagnostics are on (asked at every
// call), every element one input path captures gets a trace record and each stage prints one line
// "[quorvel-p0] delivery=" + a JSON object with sorted keys on standard error. No line ever holds
// the delivered text or clipboard contents. With diagnostics off every function does nothing. The
// records (at most 128) are guarded by one mutex; accessibility is read outside it.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/mutex.hpp"
#include "native/desktop/desktop.hpp"

namespace quorvel::native {

class NativeInput;

bool diagnostics_on();
// Prints one trace line (only with diagnostics on).
void diagnostic_line(const nlohmann::json& fields);
// The line of a step of the overlay or the capsule for `task` (task 0 prints nothing).
void delivery_trace_ui(std::uint64_t task, std::string_view name);

// The trace records of one input path's captured elements.
class DeliveryTrace {
 public:
  // A capture of `element` (or of a window, for a window-only capture) by `input`.
  void capture(NativeInput& input, std::int32_t pid, AxElement* element, bool range_available);
  // `fields` with "id", "phase" and "control" of the element's record.
  void write(AxElement* element, const char* phase, nlohmann::json fields);
  // The reference count of the element's record follows qv_retain_target and qv_release_target.
  void retained(AxElement* element);
  void released(AxElement* element);

  // The reads of the last focused-element lookup made with diagnostics on.
  void record_focus_read(nlohmann::json metadata);
  nlohmann::json focus_read() const;

  void bind(NativeInput& input, std::uint64_t task, std::int32_t pid, AxElement* element);
  void stage(NativeInput& input, std::uint64_t task, std::string_view stage);

  // The records held now and the control number of the element's record (0 without one).
  std::size_t records() const;
  std::uint64_t control(AxElement* element) const;

 private:
  struct Record {
    std::uint64_t task = 0;
    std::int32_t pid = 0;
    std::uint64_t control = 0;
    std::uint32_t captures = 0;
    AxRef element;
    AxRef window;
    nlohmann::json captured = nlohmann::json::object();
  };

  // The record of `element`, else the first one bound to `task` (task 0 matches none).
  Record* find_locked(std::uint64_t task, AxElement* element) QV_REQUIRES(mutex_);
  const Record* find_locked(std::uint64_t task, AxElement* element) const QV_REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::map<AxElement*, Record> records_ QV_GUARDED_BY(mutex_);
  std::uint64_t next_control_ QV_GUARDED_BY(mutex_) = 1;
  nlohmann::json focus_read_ QV_GUARDED_BY(mutex_) = nlohmann::json::object();
};

}  // namespace quorvel::native
