// Installs a platform for the lifetime of a test and puts the one installed before back: one over
// given parts (ScopedPlatform), or one over a fresh SimDesktop (ScopedSimDesktop). The options are
// the environment's when the scope begins, as the start-up reads them, unless given.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "native/desktop/sim_desktop.hpp"
#include "native/platform.hpp"

namespace quorvel::native {

// Budgets for a test on a real desktop whose reads and proofs must succeed: the accessibility bus is
// slow on a busy machine, and a read past its budget refuses the delivery.
inline void give_generous_budgets(PlatformParts& parts) {
  using namespace std::chrono_literals;
  parts.input.app_wide_timeout = 5s;
  parts.input.element_timeout = 5s;
  parts.delivery.read_budget = 0.5;
  parts.delivery.baseline_budget = 1.5;
  parts.delivery.observation_window = 20;
  parts.delivery.clipboard_window = 25;
}

class ScopedPlatform {
 public:
  explicit ScopedPlatform(PlatformParts parts = {}, PlatformOptions options = PlatformOptions::from_environment())
      : platform_(std::make_shared<Platform>(std::move(options), std::move(parts))),
        previous_(install_platform(platform_)) {}
  ~ScopedPlatform() { install_platform(std::move(previous_)); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

  Platform& operator*() const { return *platform_; }
  Platform* operator->() const { return platform_.get(); }

 private:
  std::shared_ptr<Platform> platform_;
  std::shared_ptr<Platform> previous_;
};

// A platform over `desktop` with the product's other parts; the capture desktop, when given, serves
// reference captures.
inline PlatformParts parts_over(std::shared_ptr<Desktop> desktop, std::shared_ptr<CaptureDesktop> capture = nullptr) {
  PlatformParts parts;
  parts.desktop = std::move(desktop);
  parts.capture = std::move(capture);
  return parts;
}

// The installed platform's input path; the platform must have a desktop.
inline NativeInput* installed_input() { return installed_platform()->input(); }

class ScopedSimDesktop {
 public:
  ScopedSimDesktop() : ScopedSimDesktop(nullptr) {}
  explicit ScopedSimDesktop(std::shared_ptr<CaptureDesktop> capture,
                            PlatformOptions options = PlatformOptions::from_environment())
      : desktop_(std::make_shared<SimDesktop>()),
        platform_(parts_over(desktop_, std::move(capture)), std::move(options)) {}
  ScopedSimDesktop(const ScopedSimDesktop&) = delete;
  ScopedSimDesktop& operator=(const ScopedSimDesktop&) = delete;

  SimDesktop& operator*() const { return *desktop_; }
  SimDesktop* operator->() const { return desktop_.get(); }
  Platform& platform() const { return *platform_; }

 private:
  std::shared_ptr<SimDesktop> desktop_;
  ScopedPlatform platform_;
};

}  // namespace quorvel::native
