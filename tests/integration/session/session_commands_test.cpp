// The session's commands through the invoker (quorvel-invoke's engine) with the real session: the
// recovery list without the running dictation's journal and with the delivered text of claimed
// records, the deletion refused during a recording, start, stop and cancel from the page, the
// overlay reset refused during a recording, the overlay's dragged positions stored per display, and
// the native callbacks' work ended before the application they reach is withdrawn.
#include <gtest/gtest.h>

#include <future>

#include "native/qv.h"
#include "src/app/dictation.hpp"
#include "src/app/invoke.hpp"
#include "src/long_tasks/rows.hpp"
#include "src/settings/store.hpp"
#include "tests/support/session_fixture.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Test class that sends commands the way a page does: a name and JSON text go in, and an Answer
// with ok and value comes out.
class SessionCommands : public SessionTest {
 public:
  // Writes the arguments to JSON text first, so a test also covers their parsing. A command that
  // succeeds without a result has a null value, and a refused one has its code as the value, so
  // comparing the value with nullptr also proves success.
  commands::Answer call(std::string_view name, const json::Ordered& args = json::Ordered::object()) {
    return commands::Invoker(registry, app.get()).invoke(name, json::write(args));
  }
  commands::CommandRegistry registry = commands::application_commands();
};

// Builds a journal record whose listed times can be worked out: the list divides the three amounts
// by 32, so 64,000 captured becomes 2000 ms, 32,000 submitted 1000 ms and 3,200 confirmed 100 ms.
long_tasks::Record recovery(std::string id, std::int64_t created, bool claimed) {
  long_tasks::Record record;
  record.id = std::move(id);
  record.created_at = created;
  record.phase = claimed ? "deliveryClaimed" : "failed";
  record.captured = 64'000;
  record.submitted = 32'000;
  record.confirmed = 3'200;
  record.raw = "raw text";
  // Two parts, so that the list has to join them; a blank line goes between them.
  record.text_outputs = {"first", "second"};
  record.delivery_claimed = claimed;
  return record;
}

TEST_F(SessionCommands, RecoveriesAreListedNewestFirstWithoutTheRunningDictation) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The older record is written first, so an answer in the order of writing would fail the
  // newest-first check below.
  long_tasks::write_long_task(app->store, recovery("00000000-0000-4000-8000-000000000001", now - 200, false), true);
  long_tasks::write_long_task(app->store, recovery("00000000-0000-4000-8000-000000000002", now - 100, true), true);
  ASSERT_TRUE(call("start_recording_from_home").ok);
  ASSERT_EQ(stage(), session::kRecording);
  // The two records above and the running dictation's own row; the list below must leave out the
  // third.
  ASSERT_EQ(journal_rows(), 3u);

  const auto listed = call("list_long_recoveries");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 2u);
  // Compared as text, which pins the order of the members as well as their values.
  EXPECT_EQ(
      json::write(listed.value[0]),
      R"({"id":"00000000-0000-4000-8000-000000000002","historyId":null,"recordingCheckpoint":true,"createdAt":)" +
          std::to_string(now - 100) +
          R"(,)"
          R"("phase":"deliveryClaimed","capturedMs":2000,"submittedMs":1000,"confirmedMs":100,"billingUncertain":false,)"
          R"("raw":"raw text","finalText":"first\n\nsecond"})");
  // The unclaimed record holds the same two outputs, yet its final text stays null: the claim
  // decides, not the presence of text.
  EXPECT_EQ(listed.value[1]["finalText"], nullptr);

  // The record asked for is not the running dictation's, so the refusal depends on the recording
  // and not on the id.
  const auto busy = call("delete_long_recovery", {{"id", "00000000-0000-4000-8000-000000000001"}});
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.value, "SESSION_BUSY");
  EXPECT_EQ(call("reset_overlay_placement").value, "SESSION_BUSY");

  EXPECT_TRUE(call("cancel_recording").ok);
  // The cancelled dictation removes its own row while it ends; counting rows before that would be
  // a race.
  ASSERT_TRUE(settle());
  EXPECT_EQ(call("delete_long_recovery", {{"id", "00000000-0000-4000-8000-000000000001"}}).value, nullptr);
  // Three rows less the cancelled dictation's and the deleted one leave the claimed record.
  EXPECT_EQ(journal_rows(), 1u);
}

TEST_F(SessionCommands, StartStopAndCancelFromThePage) {
  ASSERT_EQ(call("start_recording_from_home").value, nullptr);
  // The task version is the session id that stop_recording expects.
  const std::uint64_t id = snapshot().task_version;
  // Waits until three audio frames have reached the service, so the stop ends a stream that has
  // carried sound.
  ASSERT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) {
    const auto streams = service.streams();
    return !streams.empty() && streams.back().frames.size() >= 3;
  }));
  EXPECT_EQ(call("start_recording_from_home").value, nullptr) << "a busy controller refuses silently";
  EXPECT_EQ(snapshot().task_version, id);
  // The answer is null for a wrong session too, so the stage is what tells an ignored stop from
  // one that worked.
  EXPECT_EQ(call("stop_recording", {{"expectedSession", id + 1}}).value, nullptr);
  EXPECT_EQ(stage(), session::kRecording) << "another session's stop has no effect";
  EXPECT_EQ(call("stop_recording", {{"expectedSession", id}}).value, nullptr);
  ASSERT_TRUE(wait_stage(session::kCompleted));
  ASSERT_TRUE(settle());
  // A cancel after completion is accepted and takes the stage back to idle.
  EXPECT_EQ(call("cancel_recording").value, nullptr);
  ASSERT_TRUE(settle());
  EXPECT_EQ(stage(), session::kIdle);
  const auto shown = call("get_mac_snapshot");
  EXPECT_EQ(shown.value["errorCode"], nullptr);
  EXPECT_EQ(shown.value["accountSignedIn"], true) << "the processing publishes the account";
}

TEST_F(SessionCommands, DraggedPositionsAreStoredOncePerDisplayAndResetClearsThem) {
  // Reads the store afresh at every call, so the waits below see what was written and not a kept
  // copy.
  const auto placements = [this] { return settings::dictation_settings(app->store).overlay_placements; };
  quorvel_overlay_position(1, 10, 20);  // before the application is its target: ignored
  install_native_callback_target(app.get());
  quorvel_overlay_position(1, 10, 20);
  ASSERT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) { return placements().size() == 1; }));
  // Sent after the first position is stored, which fixes the order of the two entries.
  quorvel_overlay_position(2, -5, 7);
  ASSERT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) { return placements().size() == 2; }));
  // The count stays at two when display 1 moves again, so this wait looks at the last entry; a
  // wait on the size alone would pass at once.
  quorvel_overlay_position(1, 30, 40);
  ASSERT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) {
    const auto now = placements();
    return now.size() == 2 && now.back().display_id == 1;
  }));
  // The new position replaces display 1's old one and goes to the end, behind display 2.
  EXPECT_EQ(placements(), (std::vector<settings::OverlayPlacement>{{2, -5, 7}, {1, 30, 40}}));
  // Withdrawn before the revision is read, so that no callback's write can fall between the two
  // readings.
  install_native_callback_target(nullptr);

  const auto revision = settings::dictation_settings(app->store).revision;
  EXPECT_EQ(call("reset_overlay_placement").value, nullptr);
  EXPECT_TRUE(placements().empty());
  EXPECT_EQ(settings::dictation_settings(app->store).revision, revision + 1);
}

TEST_F(SessionCommands, WithdrawingTheCallbackTargetWaitsForTheCallbackWorkAlreadyRunning) {
  install_native_callback_target(app.get());
  std::promise<void> entered;
  std::promise<void> release;
  // The work reports that it has begun and then blocks until the test releases it. The shared
  // future keeps the lambda copyable.
  run_native_callback([&, released = release.get_future().share()](AppContext& reached) {
    EXPECT_EQ(&reached, app.get());
    entered.set_value();
    released.wait();
  });
  // Without this wait the withdrawal could come before the work has begun and would have nothing
  // to wait for.
  entered.get_future().wait();

  // Runs on its own thread, because the withdrawal blocks until the release that this thread gives
  // below.
  auto withdrawn = std::async(std::launch::async, [] { install_native_callback_target(nullptr); });
  EXPECT_EQ(withdrawn.wait_for(200ms), std::future_status::timeout) << "the running work still reaches the session";
  // Released before get, which would otherwise wait for ever.
  release.set_value();
  withdrawn.get();
  EXPECT_EQ(installed_application(), nullptr);

  bool ran = false;
  run_native_callback([&](AppContext&) { ran = true; });
  install_native_callback_target(nullptr);
  EXPECT_FALSE(ran) << "a callback after the withdrawal reaches nothing";
}

}  // namespace
}  // namespace quorvel::testing
