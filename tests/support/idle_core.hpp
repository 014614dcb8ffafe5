// A core end of the input path that takes no part: every key event passes, no session is running,
// and the handles a target event carries are released. Tests and benchmarks that drive the native
// input path without a session use it (or override one call to watch it).
#pragma once

#include <cstdint>

#include "native/input/native_input.hpp"

namespace quorvel::testing {

class IdleCore : public native::CoreCallbacks {
 public:
  bool shortcut_event(std::uint16_t, bool, std::uint16_t, bool) override { return false; }
  bool recording_escape() override { return false; }
  std::uint64_t input_epoch() override { return 0; }
  std::uint32_t input_kind() override { return 0; }
  std::uint64_t input_task() override { return 0; }
  void fn_event(std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t) override {}
  void fn_event_target(std::uint32_t, std::int32_t, native::AxElement* element, native::AxElement* window,
                       std::uint64_t, std::uint8_t, std::int64_t, std::int64_t, std::uint64_t, std::uint64_t,
                       std::uint32_t) override {
    if (element) element->release();
    if (window) window->release();
  }
  std::uint32_t check_input_monitoring(bool) override { return 0; }
};

}  // namespace quorvel::testing
