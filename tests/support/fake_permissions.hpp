// Test support: a desktop's permission probes that grant what the test says (by default
// everything, with the key listener running). No test framework, so test tools use it too.
#pragma once

#include <cstdint>
#include <vector>

#include "native/qv.h"
#include "src/app/surfaces.hpp"

namespace quorvel::testing {

// A desktop that grants what the test says; the key listener runs when `listener_effective`.
class FakePermissions final : public PermissionProbe {
 public:
  std::uint32_t input_monitoring_status(bool allow_tap_start) override {
    tap_start_allowed.push_back(allow_tap_start);
    return QV_INPUT_MONITORING_GRANTED | (accessibility_granted ? QV_INPUT_MONITORING_TRUSTED : 0u) |
           (listener_effective ? QV_INPUT_MONITORING_TAP_RUNNING : 0u);
  }
  bool input_monitoring() override { return true; }
  bool accessibility() override { return accessibility_granted; }
  std::int32_t microphone_status() override { return 1; }
  bool screen_recording() override { return true; }
  bool request_input_monitoring() override { return true; }
  bool request_accessibility() override { return accessibility_granted; }
  void request_microphone() override {}
  void request_screen_recording() override {}
  bool open_settings(std::int32_t) override { return true; }
  bool accessibility_granted = true;
  bool listener_effective = true;
  std::vector<bool> tap_start_allowed;  // one entry per full check
};

}  // namespace quorvel::testing
