// Whether the native input can capture the recording target now: the frontmost application's focused
// element answers. A new application's first accessibility round trips are slow, so tests and
// benchmarks wait for this before they rely on the target.
#pragma once

#include "native/input/native_input.hpp"

namespace quorvel::testing {

inline bool recording_target_readable(native::NativeInput& input) {
  native::FrozenTarget target;
  native::AxRef element(input.capture_recording_target(target));
  native::AxRef window(target.window);
  return static_cast<bool>(element);
}

}  // namespace quorvel::testing
