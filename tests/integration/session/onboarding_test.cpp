// Onboarding through its commands and the input path with the real session on the test clock: the
// state row as the page reads it, the guide's epoch as the native layer sees it, practice runs in
// both modes that end in the guide and leave no history record, completion and dismissal, the
// cancel events (Escape, sleep or lock), stale events, and the start failures the page hears only
// while their epoch is current.
#include <gtest/gtest.h>

#include "native/qv.h"
#include "src/app/dictation.hpp"
#include "src/app/invoke.hpp"
#include "src/app/permissions.hpp"
#include "src/history/storage.hpp"
#include "src/shortcuts/input_router.hpp"
#include "src/shortcuts/published_input.hpp"
#include "tests/support/session_fixture.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using shortcuts::guide_kind::kEscape;
using shortcuts::guide_kind::kFnModifier;
using shortcuts::guide_kind::kFnPressed;
using shortcuts::guide_kind::kFnReleased;
using shortcuts::guide_kind::kSleepOrLock;
using shortcuts::guide_kind::kToggle;

// Commands go through the registry as JSON text and key events through the router, and both act on
// the one app of the base fixture. The helpers read the published epoch, task and flags at the
// moment of the call, so the order of calls in a test is the order of events.
class Onboarding : public SessionTest {
 public:
  // The permission fields as the start-up's check leaves them on a desktop that allows everything.
  Onboarding() : router(session_input_routes(*app)) {
    // The fake goes in before the check, so that the fields the check stores come from it.
    AppTest::install(app->permissions, std::make_unique<FakePermissions>());
    (void)system_permissions::check(*app);
  }
  // An Escape given to the router is finished later, in its settle. This body runs before the
  // members and the base fixture are destroyed, so such work ends while the app is still there.
  ~Onboarding() override { router.settle(); }

  commands::Answer call(std::string_view name, const json::Ordered& args = json::Ordered::object()) {
    return commands::Invoker(registry, app.get()).invoke(name, json::write(args));
  }
  // The answer's value as compact JSON (an error answer is its code as a JSON string).
  std::string answer(std::string_view name, const json::Ordered& args = json::Ordered::object()) {
    // The ok flag is dropped here: "null" is a success without a value, and a quoted code is an
    // error. Tests that need the flag itself use call().
    return json::write(call(name, args).value);
  }

  // The session's own number. It is read apart from published_input_epoch(), so a test can compare
  // the two.
  std::uint64_t epoch() {
    return read([](session::Controller& c, const session::Snapshot&) { return c.input_epoch; });
  }
  // Enters the guide and chooses `mode`; answers the guide's id.
  std::uint64_t guide(const char* mode) {
    // The checks are EXPECT because gtest's ASSERT needs a function that returns void. In a fresh
    // test the entry makes epoch 1 and the choice of a mode epoch 2.
    const auto entered = call("enter_onboarding_input");
    EXPECT_TRUE(entered.ok) << json::write(entered.value);
    const std::uint64_t id = entered.value["guideId"].get<std::uint64_t>();
    EXPECT_EQ(answer("set_onboarding_input_mode", {{"guideId", id}, {"mode", mode}}), "null");
    return id;
  }
  // A key event as the native layer stamps it now.
  void key(std::uint32_t kind) {
    // Only a press and the shortcut carry the stage that was published when they happened; the
    // other kinds carry kNoOnboardingStage. As everything is read now, this helper cannot make a
    // stale event, and tests of those call guide_fn_event themselves.
    const std::uint32_t flags = shortcuts::published_input_kind();
    const bool stamped = kind == kFnPressed || kind == kToggle;
    router.fn_event(kind, std::nullopt, shortcuts::published_input_epoch(), shortcuts::published_task(),
                    stamped ? shortcuts::onboarding_stage_code(flags) : shortcuts::kNoOnboardingStage);
  }
  // Waits until the service heard a few frames of the running practice run.
  bool heard() {
    // The empty check must come before back(). The stage is checked too, since frames stay counted
    // on a stream after its run has ended.
    return wait_until([&](session::Controller&, const session::Snapshot& s) {
      const auto streams = service.streams();
      return s.stage == session::kRecording && !streams.empty() && streams.back().frames.size() >= 4;
    });
  }
  // The list grows over the whole test, so a count that stays the same means that no new error was
  // sent.
  std::vector<std::string> guide_errors() { return events->payloads(session::kGuideErrorEvent); }
  // The value is spliced in as an SQL literal. An UPDATE changes nothing when the row is absent,
  // so this works only on a row that exists.
  void set_state_row(const std::string& value) {
    app->store.lock().db().execute("UPDATE local_settings SET value=" + value + " WHERE key='onboarding_v1'");
  }

  commands::CommandRegistry registry = commands::application_commands();
  shortcuts::InputRouter router;
};

TEST_F(Onboarding, TheStateRowReadsAsThePageKnowsIt) {
  // The stored values are SQL literals, so 'done' is written as text and 1.5 as a real. 3 can be
  // read but is no known state; -1, the text and the real already fail the read. A missing row
  // reads like 0.
  const struct {
    const char* stored;  // nullptr: no row
    const char* answer;
  } cases[] = {
      {"0", R"({"state":"required"})"},
      {"1", R"({"state":"completed"})"},
      {"2", R"({"state":"legacy"})"},
      {"3", R"("ONBOARDING_STATE_INVALID")"},
      {"-1", R"("ONBOARDING_STATE_READ_FAILED")"},
      {"'done'", R"("ONBOARDING_STATE_READ_FAILED")"},
      {"1.5", R"("ONBOARDING_STATE_READ_FAILED")"},
      {nullptr, R"({"state":"required"})"},
  };
  // Each round replaces or deletes the row of the round before, so no case depends on its place in
  // the table.
  for (const auto& c : cases) {
    if (c.stored) {
      app->store.lock().db().execute("INSERT OR REPLACE INTO local_settings(key,value) VALUES('onboarding_v1'," +
                                     std::string(c.stored) + ")");
    } else {
      app->store.lock().db().execute("DELETE FROM local_settings WHERE key='onboarding_v1'");
    }
    EXPECT_EQ(answer("get_onboarding_state"), c.answer) << (c.stored ? c.stored : "no row");
  }
}

TEST_F(Onboarding, EveryChangeOfTheGuideIsPublishedToTheNativeLayer) {
  const auto entered = call("enter_onboarding_input");
  ASSERT_TRUE(entered.ok);
  EXPECT_EQ(json::write(entered.value), R"({"guideId":1,"mode":null})");
  EXPECT_EQ(shortcuts::published_input_epoch(), 1u);
  // Masked, because the published word carries more than this flag: the stage of a key event is
  // taken from it as well.
  EXPECT_EQ(shortcuts::published_input_kind() & shortcuts::kOnboardingInputFlag, shortcuts::kOnboardingInputFlag);
  EXPECT_EQ(answer("enter_onboarding_input"), R"("SESSION_BUSY")") << "one guide at a time";

  // The steps run on one guide and build on each other; `epoch` is the number after the step. From
  // 1 it goes 2, 2, 2, 3, 4: a repeated mode and a refused guide do not count, while going back to
  // no mode does. The first 2 also shows that the refused second entry left the epoch alone.
  const struct {
    const char* name;
    json::Ordered args;
    const char* answer;
    std::uint64_t epoch;
  } steps[] = {
      {"fn", {{"guideId", 1}, {"mode", "fn"}}, "null", 2},
      {"the same mode", {{"guideId", 1}, {"mode", "fn"}}, "null", 2},
      {"another guide", {{"guideId", 2}, {"mode", "dictation"}}, R"("ONBOARDING_INPUT_STALE")", 2},
      {"dictation", {{"guideId", 1}, {"mode", "dictation"}}, "null", 3},
      {"none, the key omitted", {{"guideId", 1}}, "null", 4},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(answer("set_onboarding_input_mode", step.args), step.answer) << step.name;
    // Both numbers are checked after each step, because key events are stamped with the published
    // one and would count as stale if it fell behind the session's.
    EXPECT_EQ(epoch(), step.epoch) << step.name;
    EXPECT_EQ(shortcuts::published_input_epoch(), step.epoch) << step.name;
  }
  EXPECT_FALSE(call("set_onboarding_input_mode", {{"guideId", 1}, {"mode", "hold"}}).ok) << "no such mode";
  EXPECT_EQ(epoch(), 4u);

  // Unlike a mode change, a leave with a foreign id answers success, so a page that leaves late
  // gets no error and does not close the guide of another.
  EXPECT_EQ(answer("leave_onboarding_input", {{"guideId", 9}}), "null");
  EXPECT_EQ(epoch(), 4u) << "another guide's leave changes nothing";
  EXPECT_TRUE(snapshot().onboarding_input);
  EXPECT_EQ(answer("leave_onboarding_input", {{"guideId", 1}}), "null");
  EXPECT_EQ(epoch(), 5u);
  EXPECT_EQ(shortcuts::published_input_epoch(), 5u);
  EXPECT_EQ(shortcuts::published_input_kind() & shortcuts::kOnboardingInputFlag, 0u);
  // Page events wait on the main queue until it is run; before that the newest payload would not
  // show the leave.
  main->run_pending();
  const auto last = events->payloads(session::kStateEvent);
  ASSERT_FALSE(last.empty());
  // Matched as text and with its neighbours, so the two fields must be present as null, not left
  // out, and must stand in this order.
  EXPECT_NE(last.back().find(R"("onboardingTestSession":null,"onboardingInput":null,"accessibility")"),
            std::string::npos)
      << last.back();
}

TEST_F(Onboarding, TheGuideRefusesWhatItsChecksRefuse) {
  file_tasks->running = true;
  EXPECT_EQ(answer("enter_onboarding_input"), R"("SESSION_BUSY")") << "a file task, not FILE_TASK_BUSY";
  file_tasks->running = false;
  EXPECT_EQ(epoch(), 0u);

  const std::uint64_t id = call("enter_onboarding_input").value["guideId"].get<std::uint64_t>();
  // Only the Snapshot's field changes, while the desktop still allows the microphone. A mode
  // change that asked the desktop again would therefore succeed.
  read([](session::Controller&, session::Snapshot& s) {
    s.microphone = session::MicrophonePermission::Denied;
    return 0;
  });
  EXPECT_EQ(answer("set_onboarding_input_mode", {{"guideId", id}, {"mode", "fn"}}),
            R"("ONBOARDING_PERMISSIONS_REQUIRED")")
      << "the stored fields, not refreshed";
  EXPECT_EQ(answer("set_onboarding_input_mode", {{"guideId", id}, {"mode", nullptr}}), "null")
      << "no mode needs no permission";
  EXPECT_EQ(answer("start_onboarding_test"), R"("ONBOARDING_INPUT_STALE")") << "no practice mode yet";

  // Without an account a mode cannot be chosen, but it can still be cleared and the guide can be
  // left, so signing out midway does not trap the page. The guide is left before the last entry,
  // so that an open guide cannot be the reason for its refusal.
  client->clear_account();
  EXPECT_EQ(answer("set_onboarding_input_mode", {{"guideId", id}, {"mode", "fn"}}), R"("ACCOUNT_REQUIRED")");
  EXPECT_EQ(answer("set_onboarding_input_mode", {{"guideId", id}, {"mode", nullptr}}), "null");
  EXPECT_EQ(answer("leave_onboarding_input", {{"guideId", id}}), "null");
  EXPECT_EQ(answer("enter_onboarding_input"), R"("ACCOUNT_REQUIRED")");
}

// The dictation mode: the shortcut starts the practice run and finishes it; its text stays in the
// guide, nothing is inserted or kept in history, and completing marks onboarding done once.
TEST_F(Onboarding, APracticeRunWithTheShortcutCompletesOnboarding) {
  // Starting from "legacy" shows that completion overwrites an existing state, and that
  // "completed" at the end was not there before.
  set_state_row("2");
  guide("dictation");
  key(kFnPressed);
  EXPECT_EQ(stage(), session::kIdle) << "the hold key does nothing in this mode";
  key(kToggle);
  ASSERT_TRUE(heard());
  // The task version of the run is also its practice session id; the commands below name the run
  // by it.
  const std::uint64_t id = snapshot().task_version;
  EXPECT_EQ(snapshot().onboarding_test_session, id);
  EXPECT_EQ(answer("complete_onboarding_test", {{"session", id}}), R"("ONBOARDING_RESULT_UNAVAILABLE")")
      << "a run still recording";
  EXPECT_EQ(answer("dismiss_onboarding_test", {{"session", id}}), R"("SESSION_BUSY")");
  key(kToggle);
  ASSERT_TRUE(wait_stage(session::kCompleted));
  // The stage can reach completed while tasks of the run are still ending. The empty history
  // proves something only once they are done.
  ASSERT_TRUE(settle());
  const session::Snapshot done = snapshot();
  ASSERT_TRUE(done.final_text);
  EXPECT_TRUE(done.final_text->starts_with("w0")) << *done.final_text;
  EXPECT_EQ(done.result_version, id);
  EXPECT_EQ(done.delivery_evidence, session::DeliveryEvidence::NotAttempted);
  EXPECT_TRUE(history::list_history(app->store).empty()) << "a practice run leaves no record";
  EXPECT_EQ(answer("complete_onboarding_test", {{"session", id + 1}}), R"("ONBOARDING_RESULT_UNAVAILABLE")");

  // Completing clears the result, the practice session and the stage, but keeps task_version. With
  // the session gone, the second completion further down finds no result and is refused.
  EXPECT_EQ(answer("complete_onboarding_test", {{"session", id}}), "null");
  EXPECT_EQ(answer("get_onboarding_state"), R"({"state":"completed"})");
  const session::Snapshot cleared = snapshot();
  EXPECT_EQ(cleared.onboarding_test_session, std::nullopt);
  EXPECT_EQ(cleared.final_text, std::nullopt);
  EXPECT_EQ(cleared.stage, session::kIdle);
  EXPECT_EQ(cleared.task_version, id);
  EXPECT_TRUE(cleared.onboarding_input) << "completing does not leave the guide";
  EXPECT_EQ(answer("complete_onboarding_test", {{"session", id}}), R"("ONBOARDING_RESULT_UNAVAILABLE")");
  EXPECT_TRUE(history::list_history(app->store).empty());
}

// The fn mode: a press shorter than the hold starts nothing; a longer one records until release.
TEST_F(Onboarding, TheHoldKeyStartsAPracticeRunOnlyAfterTheHold) {
  guide("fn");
  key(kToggle);
  EXPECT_EQ(stage(), session::kIdle) << "the shortcut does nothing in this mode";
  key(kFnPressed);
  EXPECT_EQ(stage(), session::kArming);
  // 100 ms is shorter than the hold, while the 200 ms used further down reach it.
  clock->advance(100ms);
  key(kFnReleased);
  EXPECT_EQ(stage(), session::kIdle);
  clock->advance(shortcuts::kHold);  // the hold's start comes, and finds the press ended
  // The hold threads must have ended before the count is read; otherwise a start that came late
  // would go unnoticed.
  dictation().settle_hold_threads();
  EXPECT_EQ(snapshot().task_version, 0u) << "the short press started nothing";

  key(kFnPressed);
  // Using the key with another one drops the arm at once, so neither the release nor the end of
  // the hold finds anything to start.
  key(kFnModifier);
  EXPECT_EQ(stage(), session::kIdle) << "the key used as a modifier";
  key(kFnReleased);
  clock->advance(shortcuts::kHold);
  dictation().settle_hold_threads();
  EXPECT_EQ(snapshot().task_version, 0u);

  // The third press is the first to be held long enough. The single commit counted below also
  // shows that the two dropped presses committed nothing.
  key(kFnPressed);
  clock->advance(200ms);
  ASSERT_TRUE(heard());
  const std::uint64_t id = snapshot().task_version;
  EXPECT_EQ(snapshot().onboarding_test_session, id);
  EXPECT_EQ(native->commits, 1) << "the hold's release is the guide's";
  key(kFnReleased);
  ASSERT_TRUE(wait_stage(session::kCompleted));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(snapshot().final_text);
  // A press that was too short or became a modifier is no failed start, so the page hears nothing
  // of it.
  EXPECT_TRUE(guide_errors().empty());
  EXPECT_TRUE(history::list_history(app->store).empty());
}

// Escape and a screen lock drop an arm and cancel a practice recording; stale events act not.
TEST_F(Onboarding, CancelEventsEndWhatTheGuideStartedAndStaleEventsNothing) {
  const std::uint64_t id = guide("fn");
  key(kFnPressed);
  // The return value says at once that the guide takes the key, while the arm is dropped later;
  // settle waits for that before the stage is read.
  EXPECT_TRUE(router.recording_escape()) << "the arm's Escape is the guide's";
  router.settle();
  EXPECT_EQ(stage(), session::kIdle);
  key(kFnReleased);

  const struct {
    const char* name;
    std::uint32_t kind;
  } cancels[] = {{"Escape", kEscape}, {"sleep or lock", kSleepOrLock}};
  // Each round needs a full hold and a running recording first. Escape has its own entry in the
  // router, whereas sleep or lock arrives as an event kind like the keys.
  for (const auto& c : cancels) {
    key(kFnPressed);
    clock->advance(200ms);
    ASSERT_TRUE(heard()) << c.name;
    if (c.kind == kEscape) {
      EXPECT_TRUE(router.recording_escape()) << c.name;
      router.settle();
    } else {
      key(c.kind);
    }
    ASSERT_TRUE(settle()) << c.name;
    const session::Snapshot ended = snapshot();
    EXPECT_EQ(ended.stage, session::kIdle) << c.name;
    EXPECT_EQ(ended.error_code, std::string(session::kRecordingCancelled)) << c.name;
    // The finger lifts only after the cancel. The release and the end of the hold threads belong
    // to this round and must be over before the next press.
    key(kFnReleased);
    dictation().settle_hold_threads();
  }

  // A press stamped before the mode changed acts not, though it arrives afterwards.
  const std::uint64_t stale_epoch = shortcuts::published_input_epoch();
  // Switching away and back leaves guide and mode as they were and moves the epoch by two, so the
  // first event below is wrong in its epoch alone. The second has the current epoch but another
  // mode, the third the right epoch and mode but the next task's number. They go straight to the
  // session because key() stamps current values.
  EXPECT_EQ(answer("set_onboarding_input_mode", {{"guideId", id}, {"mode", "dictation"}}), "null");
  EXPECT_EQ(answer("set_onboarding_input_mode", {{"guideId", id}, {"mode", "fn"}}), "null");
  dictation().guide_fn_event(kFnPressed, stale_epoch, shortcuts::OnboardingGuide{id, shortcuts::kGuideModeFn}, 0,
                             shortcuts::kNoOnboardingStage);
  EXPECT_EQ(stage(), session::kIdle);
  dictation().guide_fn_event(kFnPressed, epoch(), shortcuts::OnboardingGuide{id, shortcuts::kGuideModeDictation}, 0,
                             shortcuts::kNoOnboardingStage);
  EXPECT_EQ(stage(), session::kIdle) << "an event read under another mode";
  dictation().guide_fn_event(kFnPressed, epoch(), shortcuts::OnboardingGuide{id, shortcuts::kGuideModeFn},
                             snapshot().task_version + 1, session::kIdle);
  EXPECT_EQ(stage(), session::kIdle) << "an event stamped with another task";
  EXPECT_TRUE(guide_errors().empty());
}

// Leaving mid-hold cancels the practice run; a start that fails reaches the page only while its
// epoch is current.
TEST_F(Onboarding, LeavingCancelsTheRunAndSilencesItsLateFailure) {
  std::uint64_t id = guide("fn");
  key(kFnPressed);
  clock->advance(200ms);
  ASSERT_TRUE(heard());
  const std::uint64_t practice = snapshot().task_version;
  EXPECT_EQ(answer("leave_onboarding_input", {{"guideId", id}}), "null");
  ASSERT_TRUE(settle());
  EXPECT_EQ(stage(), session::kIdle);
  EXPECT_EQ(snapshot().onboarding_test_session, practice) << "a cancelled run has no result to clear";
  EXPECT_FALSE(snapshot().onboarding_input);
  // This release comes when the guide is already closed, and it must not start or keep anything.
  key(kFnReleased);
  EXPECT_TRUE(history::list_history(app->store).empty());

  id = guide("dictation");
  // Set after the guide is open, since entering is itself refused while a file task runs. Here the
  // start fails with FILE_TASK_BUSY, where the entry would say SESSION_BUSY.
  file_tasks->running = true;
  key(kToggle);
  ASSERT_EQ(guide_errors().size(), 1u);
  EXPECT_EQ(guide_errors()[0], R"({"code":"FILE_TASK_BUSY","guideId":)" + std::to_string(id) + "}");

  EXPECT_EQ(answer("set_onboarding_input_mode", {{"guideId", id}, {"mode", "fn"}}), "null");
  // The press arms although a file task runs, because the start comes only after the hold. Leaving
  // changes the epoch in between, so the start that comes due at 200 ms is stale and the toggle's
  // error stays the only one.
  key(kFnPressed);
  EXPECT_EQ(answer("leave_onboarding_input", {{"guideId", id}}), "null");
  EXPECT_EQ(stage(), session::kIdle) << "leaving drops the arm";
  clock->advance(200ms);
  dictation().settle_hold_threads();
  EXPECT_EQ(guide_errors().size(), 1u) << "the stale start is not reported";
  file_tasks->running = false;
}

TEST_F(Onboarding, ThePageStartsAPracticeRunAndCancelsOrDismissesIt) {
  const std::uint64_t id = guide("dictation");
  // This changes what the desktop answers, not the Snapshot. The start asks the desktop again and
  // so sees it at once, unlike a mode change, which trusts the stored fields.
  native->microphone = 2;
  EXPECT_EQ(answer("start_onboarding_test"), R"("ONBOARDING_PERMISSIONS_REQUIRED")") << "refreshed first";
  native->microphone = 1;
  const auto started = call("start_onboarding_test");
  ASSERT_TRUE(started.ok) << json::write(started.value);
  // The answer is the bare session id, which cancel, dismiss and complete take.
  const std::uint64_t practice = started.value.get<std::uint64_t>();
  EXPECT_EQ(snapshot().onboarding_test_session, practice);
  EXPECT_EQ(answer("cancel_onboarding_test", {{"session", practice + 1}}), "null");
  EXPECT_EQ(stage(), session::kRecording) << "another session's cancel changes nothing";
  EXPECT_EQ(answer("cancel_onboarding_test", {{"session", practice}}), "null");
  ASSERT_TRUE(settle());
  EXPECT_EQ(snapshot().error_code, std::string(session::kRecordingCancelled));

  // After a cancel the guide and its mode are still in force, so the shortcut can start the next
  // run without another command.
  key(kToggle);
  ASSERT_TRUE(heard());
  const std::uint64_t second = snapshot().task_version;
  key(kToggle);
  ASSERT_TRUE(wait_stage(session::kCompleted));
  ASSERT_TRUE(settle());
  // The id of the cancelled run is answered with success but leaves the second run's text in
  // place; only the matching id clears it. A dismissed result cannot be completed afterwards, and
  // the state stays "required".
  EXPECT_EQ(answer("dismiss_onboarding_test", {{"session", practice}}), "null") << "not the practice run";
  EXPECT_TRUE(snapshot().final_text);
  EXPECT_EQ(answer("dismiss_onboarding_test", {{"session", second}}), "null");
  EXPECT_FALSE(snapshot().final_text);
  EXPECT_EQ(snapshot().result_version, 0u);
  EXPECT_EQ(answer("complete_onboarding_test", {{"session", second}}), R"("ONBOARDING_RESULT_UNAVAILABLE")");
  EXPECT_EQ(answer("leave_onboarding_input", {{"guideId", id}}), "null");
  EXPECT_EQ(answer("get_onboarding_state"), R"({"state":"required"})");
}

}  // namespace
}  // namespace quorvel::testing
