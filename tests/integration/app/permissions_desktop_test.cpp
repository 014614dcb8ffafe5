// The permission probes on the real Linux desktop (Xvfb, a private session bus with its accessibility
// bus, a private PulseAudio server), as the program reads them: accessibility follows the desktop's
// org.a11y.Status switch and only a request turns it on; the microphone is granted only by a reachable
// server with a real input source; key events and window images are readable on X11, and key events
// are not on a Wayland session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "native/context/capture_desktop.hpp"
#include "native/platform.hpp"
#include "native/qv.h"
#include "src/app/permissions.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/x11_session.hpp"

namespace quorvel::testing {
namespace {

class PermissionsOnTheDesktop : public ::testing::Test {
 protected:
  PermissionsOnTheDesktop() { open(native::PlatformOptions::from_environment()); }
  ~PermissionsOnTheDesktop() override { native::install_platform(nullptr); }

  // The platform the start-up opens with these options, installed in place of the previous one.
  void open(native::PlatformOptions options) {
    const auto platform = native::Platform::open(std::move(options));
    if (!platform->desktop()) throw std::runtime_error("no X11 desktop");
    native::install_platform(platform);
  }

  void switch_accessibility(bool on) {
    ASSERT_EQ(session.run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                           "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                           on ? "<true>" : "<false>"}),
              0);
  }

  X11Session session;
  std::unique_ptr<PermissionProbe> probe = system_permissions::native_permissions();
};

TEST_F(PermissionsOnTheDesktop, AccessibilityFollowsTheDesktopsSwitch) {
  switch_accessibility(false);
  EXPECT_FALSE(probe->accessibility());
  EXPECT_FALSE(probe->accessibility()) << "a probe never turns it on";
  EXPECT_TRUE(probe->request_accessibility());
  EXPECT_TRUE(probe->accessibility());
  switch_accessibility(false);
  EXPECT_FALSE(probe->accessibility());
  const std::uint32_t status = probe->input_monitoring_status(false);
  EXPECT_EQ(status & QV_INPUT_MONITORING_TRUSTED, 0u) << status;
}

TEST_F(PermissionsOnTheDesktop, TheMicrophoneIsGrantedByAServerWithAnInput) {
  ::setenv("PULSE_SERVER", ("unix:" + session.runtime_dir() + "/no-such-server").c_str(), 1);
  EXPECT_EQ(probe->microphone_status(), 2) << "no server: denied";

  PulseServer pulse(std::filesystem::path(session.runtime_dir()) / "pulse");
  ::setenv("PULSE_SERVER", pulse.address().c_str(), 1);
  EXPECT_EQ(probe->microphone_status(), 2) << "only the outputs' monitors: denied";
  pulse.add_microphone("desk", "s16le", 48000, 1, "Desk microphone");
  EXPECT_TRUE(eventually([&] { return probe->microphone_status() == 1; })) << "a real input: granted";
}

TEST_F(PermissionsOnTheDesktop, KeyEventsAndWindowImagesAreReadableOnX11) {
  EXPECT_TRUE(probe->input_monitoring());
  EXPECT_TRUE(probe->request_input_monitoring());
  EXPECT_TRUE(probe->screen_recording());
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  open(native::PlatformOptions::from_environment());  // the start-up of a program in a Wayland session
  EXPECT_FALSE(probe->input_monitoring()) << "raw key events show only X11 clients on Wayland";
  ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
}  // namespace quorvel::testing
