// The recording start's checks, tripped one at a time on an otherwise ready desktop (signed in, the
// cloud route open, a microphone playing): each answers its code, and leaves the stage and the
// Snapshot as its place before or after the reservation says.
#include <gtest/gtest.h>

#include <functional>
#include <shared_mutex>

#include "native/desktop/sim_desktop.hpp"
#include "src/settings/store.hpp"
#include "tests/support/scoped_desktop.hpp"
#include "tests/support/session_fixture.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// A bootstrap record with cloud dictation off and the other routes on; the case below that closes
// the route also derives the open record from it.
constexpr std::string_view kCloudOff =
    R"({"enabled":true,"serviceStatus":"OPERATIONAL","minimumVersion":"1.0.0","protocolVersion":1,)"
    R"("policyVersion":"MOBILE_DICTATION_V1","updateChannel":"stable","features":{"cloudDictation":false,)"
    R"("directInsertion":true,"account":true,"appleLogin":true,"wechatNativeBilling":false}})";

class StartChecks : public SessionTest {
 public:
  // Reads, changes and saves the whole document, so fields the change doesn't touch keep their
  // stored values.
  void store_settings(const std::function<void(settings::DictationSettings&)>& change) {
    settings::DictationSettings document = storage::dictation_settings(app->store);
    change(document);
    storage::save_dictation_settings(app->store, document);
  }
};

// One check: how to make it fail, how to make the desktop ready again, and what the start then
// leaves. The code and the shown error are kept apart because they can differ: a running file task
// answers OK but shows FILE_TASK_BUSY, and a start during an update answers SESSION_BUSY but shows
// nothing.
struct CheckCase {
  const char* name;
  std::function<void(StartChecks&)> trip;
  // Must fully reverse trip, since the following cases run on the same session and desktop.
  std::function<void(StartChecks&)> undo;
  std::string code;                  // what the start answers ("OK": nothing)
  // Decides the stage expected afterwards: an error with a higher task version if true, idle with
  // the same version if false.
  bool reserved;                     // the check comes after the reservation
  std::optional<std::string> shown;  // the Snapshot's errorCode afterwards
};

TEST_F(StartChecks, EachCheckAnswersItsCodeWithTheStageItsPlaceGives) {
  // Declared outside the cases because the lock has to outlive trip: it is held through the start
  // and given up in undo.
  std::optional<std::unique_lock<storage::LocalDataLock>> exclusive;
  std::optional<std::string> guide_mode;
  const std::vector<CheckCase> cases = {
      {"local data cleared", [&](StartChecks& t) { exclusive.emplace(t.app->local_data_lock); },
       [&](StartChecks&) { exclusive.reset(); }, "LOCAL_DATA_BUSY", false, std::nullopt},
      {"update installing", [](StartChecks& t) { t.app->update_installing = true; },
       [](StartChecks& t) { t.app->update_installing = false; }, "SESSION_BUSY", false, std::nullopt},
      {"guide input without its epoch",
       [](StartChecks& t) {
         // The snapshot is shared with the session's own work, so it is changed under the
         // session's lock.
         session::SessionLock lock(t.app->session_state.mutex);
         t.app->session_state.snapshot.onboarding_input = session::GuideInput{0, "dictation"};
       },
       [](StartChecks& t) {
         session::SessionLock lock(t.app->session_state.mutex);
         t.app->session_state.snapshot.onboarding_input.reset();
       },
       "ONBOARDING_INPUT_STALE", false, std::nullopt},
      {"signed out", [](StartChecks& t) { t.client->clear_account(); }, [](StartChecks& t) { t.sign_in(); },
       "ACCOUNT_REQUIRED", false, "ACCOUNT_REQUIRED"},
      {"cloud route closed",
       [](StartChecks& t) {
         // This changes the service alone; the client goes on using its cached record until the
         // refresh on the next line.
         t.service.set_bootstrap(std::string(kCloudOff));
         fakes::run_sync(t.client->refresh_bootstrap());
       },
       [](StartChecks& t) {
         std::string open(kCloudOff);
         // The replaced piece is 22 characters long: 16 for the quoted name, one for the colon and
         // five for false. A changed spelling in the constant would need a new length here.
         open.replace(open.find("\"cloudDictation\":false"), 22, "\"cloudDictation\":true");
         t.service.set_bootstrap(open);
         fakes::run_sync(t.client->refresh_bootstrap());
       },
       "CLOUD_DICTATION_UNAVAILABLE", false, "CLOUD_DICTATION_UNAVAILABLE"},
      {"file task running", [](StartChecks& t) { t.file_tasks->running = true; },
       [](StartChecks& t) { t.file_tasks->running = false; }, "OK", false, "FILE_TASK_BUSY"},
      {"secure input", [](StartChecks& t) { t.native->secure = true; },
       [](StartChecks& t) { t.native->secure = false; }, "SENSITIVE_FIELD_BLOCKED", true, "SENSITIVE_FIELD_BLOCKED"},
      {"microphone denied", [](StartChecks& t) { t.native->microphone = 2; },
       [](StartChecks& t) { t.native->microphone = 1; }, "MICROPHONE_PERMISSION_DENIED", true,
       "MICROPHONE_PERMISSION_DENIED"},
      {"translation without a text model",
       [](StartChecks& t) {
         // Both settings are needed for this case: the English output asks for a translation, and
         // the disabled model leaves nothing to make it. The undo puts back a default document
         // rather than these two fields.
         t.store_settings([](auto& s) {
           s.text_model = "disabled";
           s.output_language = murmelin_core::OutputLanguage::EnUs;
         });
       },
       [](StartChecks& t) { t.store_settings([](auto& s) { s = settings::DictationSettings{}; }); },
       "TEXT_MODEL_DISABLED", true, "TEXT_MODEL_DISABLED"},
      {"on-device model missing",
       [](StartChecks& t) { t.store_settings([](auto& s) { s.asr_model = "localZipformer"; }); },
       [](StartChecks& t) { t.store_settings([](auto& s) { s = settings::DictationSettings{}; }); },
       "LOCAL_MODEL_NOT_READY", true, "LOCAL_MODEL_NOT_READY"},
      {"no microphone", [](StartChecks& t) { t.audio_host->set_default(std::nullopt); },
       [](StartChecks& t) { t.audio_host->set_default("mic"); }, "MICROPHONE_UNAVAILABLE", true,
       "MICROPHONE_UNAVAILABLE"},
  };
  // The cases share one session, so each turn ends by undoing its trip, letting the work settle
  // and clearing the snapshot. A step left out would make the next case fail for the wrong reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew in each turn, because a case that reserves a session raises the version for those
    // after it.
    const std::uint64_t before = snapshot().task_version;
    c.trip(*this);
    EXPECT_EQ(start(), c.code);
    const session::Snapshot after = snapshot();
    EXPECT_EQ(after.error_code, c.shown);
    if (c.reserved) {
      EXPECT_EQ(after.stage, session::kError);
      EXPECT_GT(after.task_version, before) << "the session was reserved and ended";
    } else {
      EXPECT_EQ(after.stage, session::kIdle);
      EXPECT_EQ(after.task_version, before) << "nothing was reserved";
    }
    // Comes before settling, because the first case holds the local data lock until its undo.
    c.undo(*this);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(temporary_recordings_gone()) << temporary_recordings();
    {
      // An ended session leaves its error on show, and the next case may expect idle and no code.
      // The inner block gives the lock back before the next turn reads the snapshot.
      session::SessionLock lock(app->session_state.mutex);
      app->session_state.snapshot.error_code.reset();
      app->session_state.snapshot.stage = session::kIdle;
    }
  }
  // With every check passing the same start records. (A stream cancelled while it connected may
  // have dropped the cached bootstrap: fetch it again.)
  fakes::run_sync(client->refresh_bootstrap());
  // Five cases reserved a session, but one journal remains: the other four failed without leaving
  // a row.
  const auto recoveries = storage::long_tasks(app->store);
  ASSERT_EQ(recoveries.size(), 1u) << "the start that failed at the microphone keeps its journal";
  EXPECT_EQ(recoveries[0].phase, "failed");
  EXPECT_EQ(start(), "OK");
  EXPECT_EQ(stage(), session::kRecording);
  // The kept journal of the failed start and the new one.
  EXPECT_EQ(journal_rows(), 2u) << "the dictation's journal row is written at the start";
  dictation().cancel_recording_checked(std::nullopt, false);
  ASSERT_TRUE(settle());
  EXPECT_EQ(journal_rows(), 1u) << "a cancelled dictation removes its journal";
}

// Here the block comes from the focused element itself, not from the system-wide secure input flag
// that the table sets.
TEST_F(StartChecks, ASecureTargetFieldIsReleasedAndBlocksTheStart) {
  native::ScopedSimDesktop desktop;
  desktop->set_accessibility_trusted(true);
  desktop->set_frontmost(native::SimApplication::named(4242, "org.example.bank"));
  // The window comes first because the field names it as its parent.
  const int window = desktop->add_element(native::SimElement::of(4242, "AXWindow"));
  const int field = desktop->add_element(native::SimElement::of(4242, "AXSecureTextField", std::nullopt, window));
  desktop->set_application_focus(4242, field, window);
  session::StartArgs args;
  // Makes the start look up the focused field now; the other starts in these tests leave the
  // source at its default.
  args.source = session::TargetSource::CaptureNow;
  EXPECT_EQ(start(std::move(args)), "SENSITIVE_FIELD_BLOCKED");
  EXPECT_EQ(stage(), session::kError);
  // The handle count is read after the session's work has ended, when the captured field must have
  // been given back.
  ASSERT_TRUE(settle());
  EXPECT_EQ(desktop->live_handles(), 0);
  EXPECT_EQ(audio_host->streams_built("mic"), 0u) << "the recorder never started";
}

// The table shows ACCOUNT_REQUIRED in the snapshot when idle. During a recording the snapshot
// belongs to the running session, so the code goes to the caller alone.
TEST_F(StartChecks, SignedOutDuringARecordingAnswersTheCodeWithoutTouchingTheSnapshot) {
  ASSERT_EQ(start(), "OK");
  client->clear_account();
  // The account is checked before the running session is considered: a busy controller with an
  // account would have refused without a code.
  EXPECT_EQ(start(), "ACCOUNT_REQUIRED");
  EXPECT_EQ(snapshot().error_code, std::nullopt);
  EXPECT_EQ(stage(), session::kRecording);
}

TEST_F(StartChecks, AStartFromThePageDuringGuideInputIsStale) {
  {
    // The controller is handed the lock it runs under; the block ends it before start is called.
    session::SessionLock lock(app->session_state.mutex);
    (void)dictation().controller(lock).enter_guide(lock);
  }
  // The start carries no guide input of its own while the session is in guide input, so it is
  // refused before anything is reserved.
  EXPECT_EQ(start(), "ONBOARDING_INPUT_STALE");
  EXPECT_EQ(stage(), session::kIdle);
}

}  // namespace
}  // namespace quorvel::testing
