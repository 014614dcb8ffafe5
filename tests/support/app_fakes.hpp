// Test support: an AppContext on a temporary store whose neighbours (page events, tray, overlay,
// state broadcast, session, file tasks, permissions) are recording fakes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/qv.h"
#include "src/app/app_context.hpp"
#include "src/app/invoke.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/fake_file_tasks.hpp"
#include "tests/support/fake_permissions.hpp"
#include "tests/support/recording_events.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::testing {

// Gives a test a complete application context and lets it see what the code under test told its
// neighbours. AppTest builds the context from the base fixture's parts, then swaps recording fakes
// into its slots and keeps a plain pointer to each. A test sets up a fake, runs a command through
// call(), then reads what the fakes collected. The context owns the fakes, so those pointers are
// good while it lives and the slot is not refilled.
class RecordingTray final : public TrayMenu {
 public:
  void relabel(bool english) override { labels.push_back(english); }
  std::vector<bool> labels;
};

class RecordingOverlay final : public OverlayConfiguration {
 public:
  // Copies the text into a string of its own, since the view may not outlive the call.
  void configure(std::string_view json_text) override { configurations.emplace_back(json_text); }
  std::vector<std::string> configurations;
};

class RecordingBroadcast final : public StateBroadcast {
 public:
  void emit_locked(const Snapshot& snapshot) override { snapshots.push_back(snapshot); }
  std::vector<Snapshot> snapshots;
};

class FakeController final : public SessionController {
 public:
  // Follows the running flag, which a test sets by hand; history_id is separate and must be set as
  // well.
  bool can_start() const override { return !running; }
  std::optional<std::string> running_history_id() const override { return history_id; }
  bool running = false;
  std::optional<std::string> history_id;
};

class AppTest : public AppStoreTest {
 public:
  AppTest() : app(app_parts()) {
    events = install(app.events, std::make_unique<RecordingEvents>());
    tray = install(app.tray, std::make_unique<RecordingTray>());
    overlay = install(app.overlay, std::make_unique<RecordingOverlay>());
    broadcast = install(app.session_state.broadcast, std::make_unique<RecordingBroadcast>());
    controller = install(app.session_state.controller, std::make_unique<FakeController>());
    file_tasks = install(app.file_tasks, std::make_unique<FakeFileTasks>());
    permissions = install(app.permissions, std::make_unique<FakePermissions>());
  }

  // Arguments are written out as JSON text first, so a command decodes them itself; without
  // arguments it gets an empty object, not null.
  commands::Answer call(std::string_view name, const json::Ordered& args = json::Ordered::object()) {
    return commands::Invoker(registry, &app).invoke(name, json::write(args));
  }

  // The pointer is taken before the move, which leaves the unique_ptr empty; the assignment
  // destroys whatever the slot held.
  template <class Slot, class Fake>
  static Fake* install(std::unique_ptr<Slot>& slot, std::unique_ptr<Fake> fake) {
    Fake* raw = fake.get();
    slot = std::move(fake);
    return raw;
  }

  AppContext app;
  commands::CommandRegistry registry = commands::application_commands();
  RecordingEvents* events;
  RecordingTray* tray;
  RecordingOverlay* overlay;
  RecordingBroadcast* broadcast;
  FakeController* controller;
  FakeFileTasks* file_tasks;
  FakePermissions* permissions;
};

}  // namespace quorvel::testing
