// The update commands against the loopback update endpoint: the guard's refusals leave no trace,
// an installation reports its phases in order and ends in the restart into the new version, and
// every failure after the guard sends "failed" and lets local data be used again.
#include "src/app/commands/update_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/app/app_context.hpp"
#include "src/app/dispatcher.hpp"
#include "src/runtime/runtime.hpp"
#include "src/settings/store.hpp"
#include "tests/fakes/fake_update_server.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/support/answer_text.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_file_tasks.hpp"
#include "tests/support/recording_events.hpp"
#include "tests/support/update_packages.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeUpdateServer;

// Whether a session can start is just the reverse of `running`. The flag is atomic because the
// test flips it from its own thread while commands run on the runtime's executor.
class SwitchedController final : public SessionController {
 public:
  bool can_start() const override { return !running; }
  std::atomic<bool> running = false;
};

// Builds a whole application around fake parts and the loopback server, then drives it through the
// dispatcher as a caller of commands would. The fakes belong to the application once their parts
// are moved in. The raw pointers kept here own nothing and are good only while `app` holds its
// value.
class UpdateCommands : public AppStoreTest {
 protected:
  UpdateCommands() {
    AppParts parts = app_parts();
    // The pointer is taken before the move, since a moved-from `unique_ptr` is null. The
    // controller and the file tasks below follow the same order.
    auto events_sink = std::make_unique<RecordingEvents>();
    events = events_sink.get();
    parts.events = std::move(events_sink);
    auto controller_part = std::make_unique<SwitchedController>();
    controller = controller_part.get();
    parts.controller = std::move(controller_part);
    auto tasks = std::make_unique<FakeFileTasks>();
    file_tasks = tasks.get();
    parts.file_tasks = std::move(tasks);
    // Plain concatenation, not a format string, so the doubled braces reach the updater as they
    // are written.
    parts.updates.endpoint = server.origin() + "/updates/{{target}}/{{arch}}/{{current_version}}";
    parts.updates.public_key = update_public_key();
    parts.updates.platform = update::this_machine("1.0.4");
    parts.updates.install_root = home.path() / "quorvel";
    parts.updates.download_folder = home.path() / "cache/updates";
    // Short enough that the stalled download fails well within the 120 seconds the tests wait for
    // an answer.
    parts.updates.timeouts.inactivity = 3s;
    // Stands in for replacing the process: it records the path it was given, runs that program and
    // keeps what it printed. A test can so tell which version the path really leads to.
    parts.restart = [this](const fs::path& program) {
      restarted_into = program;
      restarted_version = run_tool({program.string(), {}, {}, {}, ""}, home.path()).lines;
    };
    // The dispatcher is built from `*app`, so the application has to exist first.
    app.emplace(std::move(parts));
    dispatcher.emplace(registry, *app, runtime.executor());
    // The installed state an update starts from: a version folder whose program prints its own
    // number, and a `current` link to it. The link's target is relative, so it resolves from the
    // `quorvel` folder that holds the link.
    fs::create_directories(home.path() / "quorvel/versions/1.0.4/bin");
    std::ofstream(home.path() / "quorvel/versions/1.0.4/bin/quorvel") << "#!/bin/sh\necho 1.0.4\n";
    fs::permissions(home.path() / "quorvel/versions/1.0.4/bin/quorvel", fs::perms::owner_all);
    fs::create_directory_symlink("versions/1.0.4", home.path() / "quorvel/current");
  }
  // Members are destroyed in reverse order, which would take `app` down before `runtime`. Dropping
  // the dispatcher and shutting the runtime down here puts both ahead of the application's end.
  ~UpdateCommands() override {
    dispatcher.reset();
    runtime.shutdown();
  }

  std::string platform_key() const { return app->updates.platform.target + "-" + app->updates.platform.arch; }

  // The manifest names 1.0.5, one step above the 1.0.4 the fixture runs as. The signature is
  // passed through unchecked, so a test can offer one that does not fit the bytes.
  void offer(const std::string& bytes, const std::string& signature,
             FakeUpdateServer::Delivery delivery = FakeUpdateServer::Delivery::WithLength) {
    server.set_package(bytes, delivery);
    server.set_manifest(UpdatePackages::manifest("1.0.5", platform_key(), server.package_url(), signature));
  }

  // Returns without waiting, so a test can send another command while this one runs. The promise
  // is shared with the callback because the answer may come after this function has returned.
  std::future<commands::Answer> start(std::string_view name) {
    auto answered = std::make_shared<std::promise<commands::Answer>>();
    dispatcher->dispatch(name, "{}", [answered](commands::Answer answer) { answered->set_value(std::move(answer)); });
    return answered->get_future();
  }

  std::string call(std::string_view name) {
    auto future = start(name);
    if (future.wait_for(120s) != std::future_status::ready) {
      // A command that never answers ends the whole process: `_Exit` runs no destructors, so the
      // teardown is not entered with the command still pending.
      ADD_FAILURE() << name << " did not answer";
      std::_Exit(1);
    }
    return answer_text(future.get());
  }

  // The phases of the update-state events so far, with their counts where they are not 0 and null.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& text : events->payloads(update_commands::kUpdateStateEvent)) {
      const auto payload = json::parse(text);
      // One entry per event, so a download that reports progress several times gives "downloading"
      // several times. Tests therefore look at the entries from the end.
      out.push_back(payload["phase"].get<std::string>());
    }
    return out;
  }

  // The server and the runtime are declared ahead of the application and the dispatcher, so they
  // are ready when the constructor's body uses them and are destroyed after them.
  FakeUpdateServer server;
  runtime::Runtime runtime;
  RecordingEvents* events = nullptr;
  SwitchedController* controller = nullptr;
  FakeFileTasks* file_tasks = nullptr;
  std::optional<AppContext> app;
  const commands::CommandRegistry registry = commands::application_commands();
  std::optional<CommandDispatcher> dispatcher;
  UpdatePackages packages{home.path() / "packages"};
  std::optional<fs::path> restarted_into;
  std::vector<std::string> restarted_version;
};

TEST_F(UpdateCommands, AnInstallationReportsItsPhasesAndRestartsIntoTheNewVersion) {
  const std::string bytes = packages.package("1.0.5");
  offer(bytes, packages.signature(bytes));
  EXPECT_EQ(call("install_update"), "ok null");
  ASSERT_TRUE(restarted_into);
  // The restart goes through the `current` link, not the version folder. That the same path now
  // prints 1.0.5 shows the link was switched before the restart.
  EXPECT_EQ(*restarted_into, home.path() / "quorvel/current/bin/quorvel");
  EXPECT_EQ(restarted_version, std::vector<std::string>{"1.0.5"});

  const auto states = events->payloads(update_commands::kUpdateStateEvent);
  // The number of progress events varies, so only the last three are compared exactly. For a
  // package of 1000 bytes the first of these reads downloaded 1000 of total 1000; the count is
  // back to 0 and the total to null in the two after it.
  ASSERT_GE(states.size(), 4u);
  const std::string size = std::to_string(bytes.size());
  EXPECT_EQ(states[states.size() - 3], R"({"downloaded":)" + size + R"(,"phase":"downloading","total":)" + size + "}");
  EXPECT_EQ(states[states.size() - 2], R"({"downloaded":0,"phase":"installing","total":null})");
  EXPECT_EQ(states.back(), R"({"downloaded":0,"phase":"restartRequired","total":null})");
  EXPECT_TRUE(app->update_installing.load()) << "a successful installation ends the run, never clears the flag";
  EXPECT_TRUE(events->payloads(update_commands::kUpdateAvailableEvent).empty());
}

TEST_F(UpdateCommands, EachBusyConditionRefusesWithoutATrace) {
  // Each case sets one condition and clears it again, so the next refusal can come only from its
  // own. A running installation has its own code; the other conditions share SESSION_BUSY.
  struct Case {
    const char* name;
    std::function<void()> set;
    std::function<void()> clear;
    const char* answer;
  } cases[] = {
      {"a session", [&] { controller->running = true; }, [&] { controller->running = false; }, "SESSION_BUSY"},
      {"a file task", [&] { file_tasks->running = true; }, [&] { file_tasks->running = false; }, "SESSION_BUSY"},
      {"a shortcut capture",
       [&] {
         // The lock ends with the lambda, so it is not held while the command under test runs.
         MutexLock lock(app->shortcut_mutex);
         static_cast<void>(app->shortcuts.start_capture("capture-1", shortcuts::ShortcutTarget::Dictation));
       },
       [&] {
         MutexLock lock(app->shortcut_mutex);
         app->shortcuts.cancel_capture("capture-1");
       },
       "SESSION_BUSY"},
      {"an installation", [&] { app->update_installing = true; }, [&] { app->update_installing = false; },
       "UPDATE_BUSY"},
  };
  for (const auto& c : cases) {
    c.set();
    EXPECT_EQ(call("install_update"), std::string("error \"") + c.answer + "\"") << c.name;
    c.clear();
  }
  {
    // Held to the end of the block, so the installation is asked for while the read is still open.
    const auto reading = local_data_read(*app);  // any command holding local data
    EXPECT_EQ(call("install_update"), R"(error "SESSION_BUSY")");
  }
  // Not even "failed" is sent: that phase belongs to runs that got past the guard.
  EXPECT_TRUE(events->emitted().empty());
  EXPECT_FALSE(app->update_installing.load());
  EXPECT_TRUE(server.manifest_targets().empty()) << "nothing was asked";
}

TEST_F(UpdateCommands, NothingOfferedFailsAndTheNextInstallationIsAcceptedAgain) {
  server.set_manifest(std::nullopt);
  EXPECT_EQ(call("install_update"), R"(error "UPDATE_NOT_AVAILABLE")");
  EXPECT_EQ(events->payloads(update_commands::kUpdateStateEvent),
            std::vector<std::string>{R"({"downloaded":0,"phase":"failed","total":null})"});
  EXPECT_FALSE(app->update_installing.load());
  // UPDATE_BUSY here would mean the first failure had left the flag set. The two manifest requests
  // below confirm that both runs reached the server.
  EXPECT_EQ(call("install_update"), R"(error "UPDATE_NOT_AVAILABLE")") << "accepted, asked again";
  EXPECT_EQ(server.manifest_targets().size(), 2u);
}

TEST_F(UpdateCommands, ABadSignatureIsInstallingThenFailedAndNotInstalled) {
  const std::string bytes = packages.package("1.0.5");
  // The bytes are made as for the successful installation; only the signature differs, so the
  // refusal comes from that alone.
  offer(bytes, packages.signature(bytes, "other"));
  EXPECT_EQ(call("install_update"), R"(error "UPDATE_SIGNATURE_INVALID")");
  const auto seen = phases();
  ASSERT_GE(seen.size(), 3u);
  // The signature is refused after "installing" was announced, so that phase does not mean the
  // package was accepted.
  EXPECT_EQ(seen[seen.size() - 2], "installing");
  EXPECT_EQ(seen.back(), "failed");
  EXPECT_FALSE(restarted_into);
  EXPECT_FALSE(app->update_installing.load());
  // Run through the link, the program still prints the old number, so `current` was left where it
  // was.
  EXPECT_EQ(run_tool({(home.path() / "quorvel/current/bin/quorvel").string(), {}, {}, {}, ""}, home.path()).lines,
            std::vector<std::string>{"1.0.4"});
}

TEST_F(UpdateCommands, AStalledDownloadKeepsLocalDataBusyUntilItFails) {
  const std::string bytes = packages.package("1.0.5");
  offer(bytes, packages.signature(bytes), FakeUpdateServer::Delivery::Stalled);
  auto installing = start("install_update");
  // Without this wait the next command could run before the installation had taken hold of local
  // data, and would then not be refused.
  ASSERT_TRUE(eventually([&] { return server.package_requests() > 0; }, 60s)) << "the download began";
  EXPECT_EQ(call("list_long_recoveries"), R"(error "SESSION_BUSY")") << "local data is kept out";
  // The server never completes the package, so the 3 second inactivity limit is what ends the run.
  ASSERT_EQ(installing.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(answer_text(installing.get()), R"(error "UPDATE_DOWNLOAD_STALLED")");
  EXPECT_EQ(phases().back(), "failed");
  EXPECT_FALSE(app->update_installing.load());
}

TEST_F(UpdateCommands, TheCheckAnswersTheOfferAndSendsNothing) {
  server.set_manifest(std::nullopt);
  EXPECT_EQ(call("check_for_updates"), R"(ok {"available":false,"version":null,"notes":null})");
  // The signature is a dummy text: a check downloads no package, so it has nothing to verify it
  // against.
  server.set_manifest(UpdatePackages::manifest("1.0.5", platform_key(), server.package_url(), "sig"));
  EXPECT_EQ(call("check_for_updates"), R"(ok {"available":true,"version":"1.0.5","notes":"Faster start"})");
  // Set by hand, this flag would make `install_update` answer UPDATE_BUSY; the check gives the
  // same offer as before.
  app->update_installing = true;
  EXPECT_EQ(call("check_for_updates"), R"(ok {"available":true,"version":"1.0.5","notes":"Faster start"})")
      << "no guard";
  EXPECT_TRUE(events->emitted().empty());
}

TEST_F(UpdateCommands, TheStartUpCheckAsksOnlyWhenAutomaticChecksAreOn) {
  server.set_manifest(UpdatePackages::manifest("1.0.5", platform_key(), server.package_url(), "sig"));
  auto settings = settings::dictation_settings(app->store);
  settings.auto_check_updates = false;
  settings::save_dictation_settings(app->store, settings);
  // Run to its end before the next line, so the empty request list means the check decided not to
  // ask, not that it was still on its way.
  fakes::run_sync(update_commands::startup_update_check(*app));
  EXPECT_TRUE(server.manifest_targets().empty());

  settings.auto_check_updates = true;
  settings::save_dictation_settings(app->store, settings);
  fakes::run_sync(update_commands::startup_update_check(*app));
  EXPECT_EQ(events->payloads(update_commands::kUpdateAvailableEvent),
            std::vector<std::string>{R"({"available":true,"version":"1.0.5","notes":"Faster start"})"});

  server.set_manifest("not a manifest");
  fakes::run_sync(update_commands::startup_update_check(*app));  // silent
  // The one event is the offer from the check before; the unreadable manifest added neither an
  // offer nor a failure.
  EXPECT_EQ(events->emitted().size(), 1u);
}

}  // namespace
}  // namespace quorvel::testing
