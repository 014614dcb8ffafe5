// Installs a fresh SimDesktop as the current desktop for the lifetime of a test.
#pragma once

#include <memory>

#include "native/desktop/sim_desktop.hpp"

namespace quorvel::native {

class ScopedSimDesktop {
 public:
  ScopedSimDesktop() : desktop_(std::make_shared<SimDesktop>()), previous_(install_desktop(desktop_)) {}
  ~ScopedSimDesktop() { install_desktop(previous_); }
  ScopedSimDesktop(const ScopedSimDesktop&) = delete;
  ScopedSimDesktop& operator=(const ScopedSimDesktop&) = delete;

  SimDesktop& operator*() const { return *desktop_; }
  SimDesktop* operator->() const { return desktop_.get(); }

 private:
  std::shared_ptr<SimDesktop> desktop_;
  std::shared_ptr<Desktop> previous_;
};

}  // namespace quorvel::native
