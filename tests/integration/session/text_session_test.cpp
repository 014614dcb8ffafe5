// AI text on the simulated desktop with the fake service's text model: a session opened on the
// selection of an editor, on a history record or on nothing, its one request, the reply accepted or
// refused, the answer shown as the assistant notice and inserted back (replacing the selection for
// an edit, at the caret otherwise), the capsule's buttons with their revision claims, the pending
// result, insert_result, and the voice assistant's request on its transcript with its fallback.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "native/desktop/sim_desktop.hpp"
#include "native/desktop/utf16.hpp"
#include "native/qv.h"
#include "src/app/commands/text_commands.hpp"
#include "src/app/dictation.hpp"
#include "src/app/invoke.hpp"
#include "src/history/record.hpp"
#include "src/history/storage.hpp"
#include "src/settings/store.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/support/history_fixture.hpp"
#include "tests/support/scoped_desktop.hpp"
#include "tests/support/session_fixture.hpp"

namespace quorvel::testing {
namespace {

using fakes::StreamStep;
using native::SimApplication;
using native::SimElement;
using native::SimPaste;
using native::TextRange;
using session::DeliveryEvidence;
using text_processing::ResultKind;

// The process id of the simulated editor; its elements, its focus and its way of handling pastes
// are all looked up by it.
constexpr std::int32_t kEditor = 42;

// Writes a reply in the accepted shape, an object with just these two members, and lets the JSON
// library escape the text.
std::string text_reply(std::string_view kind, std::string_view text) {
  return nlohmann::json{{"kind", kind}, {"text", text}}.dump();
}

// Turns a refusal into its code, so that success and failure compare as strings. An exception of
// another type passes through and fails the test.
template <class F>
std::string code_of(F work) {
  try {
    work();
    return "OK";
  } catch (const Failure& failure) { return failure.code(); }
}

// Every test starts with an editor in front whose field has "Sam" selected, and with a model that
// edits it to "Alex". A test then opens a session, processes its request and delivers or ends it,
// changing the field or the reply first where it needs others.
class TextSession : public SessionTest {
 public:
  explicit TextSession(session::SessionTimings timings = {}) : SessionTest(timings) {
    desktop->set_accessibility_trusted(true);
    desktop->set_frontmost(SimApplication::named(kEditor, "org.example.editor"));
    // Created before set_field, which uses it as the field's parent and as the focused window.
    window = desktop->add_element(SimElement::of(kEditor, "AXWindow"));
    // Offset 5 and length 3 pick out "Sam": "Dear" and the space take offsets 0 to 4.
    set_field(u"Dear Sam, see you soon", TextRange{5, 3});
    answer(text_reply("EDIT", "Alex"));
  }

  // Adds a new element and moves the focus to it. The earlier field isn't removed, but field_text
  // reads the one set last.
  void set_field(std::u16string value, TextRange selection) {
    SimElement field = SimElement::of(kEditor, "AXTextField", selection, window);
    field.value = std::move(value);
    // The local element hides the member of the same name, so the stored id needs this->.
    this->field = desktop->add_element(field);
    desktop->set_application_focus(kEditor, this->field, window);
  }

  // Every request to the text model answers `text`; the calls are counted.
  void answer(std::string text) {
    // Replaces the earlier handler but not the recorded calls, so call_count runs over the whole
    // test. The handler locks because the service may call it while the test thread reads.
    service.set_text_model([this, text](const fakes::TextCall& call) -> std::optional<std::string> {
      std::lock_guard lock(calls_mutex);
      calls.push_back(call);
      return text;
    });
  }
  std::size_t call_count() {
    std::lock_guard lock(calls_mutex);
    return calls.size();
  }

  // Saves the whole stored document after the change, so the other settings are kept.
  void store_settings(const std::function<void(settings::DictationSettings&)>& change) {
    settings::DictationSettings document = settings::dictation_settings(app->store);
    change(document);
    settings::save_dictation_settings(app->store, document);
  }

  // Reads through the update hook without changing the element; a field without a value reads as
  // empty.
  std::string field_text() {
    std::u16string value;
    desktop->update_element(field, [&](SimElement& f) { value = f.value.value_or(u""); });
    return native::to_utf8(value);
  }

  // Runs the request to its end before returning, so stage, capsule and calls can be checked
  // straight afterwards. A refusal leaves as a Failure.
  text_processing::TextView process(std::uint64_t id, std::string instruction = "fix the name") {
    return fakes::run_sync(dictation().process_text_request(id, std::move(instruction)));
  }
  std::string process_code(std::uint64_t id, std::string instruction = "fix the name") {
    return code_of([&] { process(id, std::move(instruction)); });
  }

  // Returns a copy, so a test can hold an old notice and compare its revision with a later one. It
  // is empty when there is no capsule, which differs from a capsule that is hidden.
  std::optional<session::CapsuleNotice> capsule() {
    return read([](session::Controller& c, const session::Snapshot&) { return c.capsule; });
  }

  native::ScopedSimDesktop desktop;
  int window = 0;
  int field = 0;
  // Guards calls. The tests index the list directly once the request they look at has ended.
  std::mutex calls_mutex;
  std::vector<fakes::TextCall> calls;
};

TEST_F(TextSession, AnEditOfTheSelectionReplacesItInTheEditor) {
  // Opening captures the selection and its field and already puts the session in processing,
  // before an instruction is given.
  const text_processing::TextView opened = dictation().begin_text_capture_view();
  EXPECT_EQ(opened.source, "Sam");
  EXPECT_TRUE(opened.has_target);
  EXPECT_EQ(stage(), session::kProcessing);
  // The expected text goes through an ordered parse, which drops differences in spacing but keeps
  // the order of the members under test.
  EXPECT_EQ(
      text_processing::to_json(opened).dump(),
      nlohmann::ordered_json::parse(R"({"session":)" + std::to_string(opened.session) +
                                    R"(,"source":"Sam","hasTarget":true,"initialInstruction":null,"result":null})")
          .dump());

  const text_processing::TextView answered = process(opened.session);
  ASSERT_TRUE(answered.result);
  EXPECT_EQ(*answered.result, (text_processing::TextResult{ResultKind::Edit, "Alex"}));
  // The answer waits here for a button or a delivery; nothing has been written to the editor yet.
  EXPECT_EQ(stage(), session::kDelivering);
  ASSERT_EQ(call_count(), 1u);
  EXPECT_NE(calls[0].text.find("fix the name"), std::string::npos) << "the instruction goes to the model";

  const auto notice = capsule();
  ASSERT_TRUE(notice);
  // Family 1 is the assistant's notice; further down, 2 is the short pill and 0 a restored result.
  EXPECT_EQ(notice->family, 1);
  EXPECT_TRUE(notice->visible && notice->replace && notice->primary_enabled);
  EXPECT_EQ(notice->body, "Alex");

  dictation().deliver_text_preview(opened.session, false);
  // The simulated editor takes up a paste when it is settled, so the field is read after this.
  desktop->settle_pastes();
  EXPECT_EQ(field_text(), "Dear Alex, see you soon");
  ASSERT_TRUE(settle());
  const session::Snapshot done = snapshot();
  EXPECT_EQ(done.stage, session::kCompleted);
  EXPECT_EQ(done.final_text, "Alex");
  // The result is kept under the id of the session that made it; the pending result commands ask
  // for this number.
  EXPECT_EQ(done.last_result_version, opened.session);
  EXPECT_EQ(dictation().text_context(), std::nullopt) << "the ended session holds no text work";

  const auto records = history::list_history(app->store);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event_type, history::event_type::kAssist);
  EXPECT_EQ(records[0].final_text, "Alex");
}

// An answer doesn't replace: the text goes in at the end of the selection, 5 + 3 = 8, right after
// "Sam". The space that opens the reply is kept, or the words would run together.
TEST_F(TextSession, AnAnswerGoesInAtTheCaretAndKeepsTheSelection) {
  answer(text_reply("ANSWER", " (Sam is Alex)"));
  const auto opened = dictation().begin_text_capture_view();
  process(opened.session, "who is Sam?");
  const auto notice = capsule();
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->replace);
  dictation().deliver_text_preview(opened.session, false);
  desktop->settle_pastes();
  EXPECT_EQ(field_text(), "Dear Sam (Sam is Alex), see you soon");
}

// The reply is checked strictly: an extra member, another letter case, blank text, a transport
// marker and plain text all end with the same code. The cases share one session object, so each
// must end before the next opens.
TEST_F(TextSession, RepliesAreAcceptedOrRefusedBeforeTheSessionChanges) {
  struct Case {
    const char* name;
    std::string reply;
    std::string code;
  };
  const Case cases[] = {
      {"an edit", text_reply("EDIT", "Alex"), "OK"},
      {"a third member", R"({"kind":"EDIT","text":"Alex","why":"x"})", "AI_RESPONSE_INVALID"},
      {"a lower-case kind", text_reply("edit", "Alex"), "AI_RESPONSE_INVALID"},
      {"only spaces", text_reply("ANSWER", "   "), "AI_RESPONSE_INVALID"},
      {"a transport marker", text_reply("ANSWER", "[[MURMELIN_X]]"), "AI_RESPONSE_INVALID"},
      {"not JSON", "Alex", "AI_RESPONSE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    const auto opened = dictation().begin_text_capture_view();
    EXPECT_EQ(process_code(opened.session), c.code);
    const session::Snapshot after = snapshot();
    if (c.code == "OK") {
      EXPECT_EQ(after.stage, session::kDelivering);
      // The accepted reply leaves the session delivering, so it is cancelled to let the next case
      // open. The refused ones have already ended in the error stage.
      dictation().cancel_text_processing(opened.session);
    } else {
      EXPECT_EQ(after.stage, session::kError);
      EXPECT_EQ(after.error_code, c.code);
    }
    ASSERT_TRUE(settle());
    EXPECT_EQ(dictation().text_context(), std::nullopt);
  }
  // Every failed request left a failed record, whatever its code.
  std::size_t failed = 0;
  // The history keeps one general summary, while the snapshot above held the specific code.
  for (const auto& record : history::list_history(app->store))
    if (record.status == "failed") {
      ++failed;
      EXPECT_EQ(record.error_summary, "AI_REQUEST_FAILED");
    }
  // Six cases less the accepted one, which was cancelled and doesn't count as failed.
  EXPECT_EQ(failed, 5u);
}

// A session takes one request. The second is refused because the first has moved it on to
// delivering, and a number that belongs to no open session gets the same code. Neither reaches the
// model, so the call count stays at one.
TEST_F(TextSession, ASecondRequestForTheSameSessionIsStale) {
  const auto opened = dictation().begin_text_capture_view();
  process(opened.session);
  EXPECT_EQ(process_code(opened.session), "AI_REQUEST_STALE");
  EXPECT_EQ(process_code(opened.session + 7), "AI_REQUEST_STALE");
  EXPECT_EQ(call_count(), 1u);
}

// Tests both sides of the limit: 12,000 characters pass and 12,001 are refused. The character used
// takes three bytes in UTF-8, so a limit on bytes would already have refused the first text of
// 36,000.
TEST_F(TextSession, SelectionLengthIsCountedInCharacters) {
  std::u16string chinese;
  for (int i = 0; i < 12'000; ++i) chinese += u'中';
  set_field(chinese, TextRange{0, 12'000});
  const auto opened = dictation().begin_text_capture_view();
  EXPECT_EQ(text::scalar_count(opened.source), 12'000u) << "36,000 bytes pass";
  // Ends the first session, so that the second opening is refused for its length and not because a
  // session is open.
  dictation().cancel_text_processing(opened.session);
  ASSERT_TRUE(settle());

  set_field(chinese + u"中", TextRange{0, 12'001});
  // The controller's counter must not move: the length is checked before a session id is taken.
  const std::uint64_t before = read([](session::Controller& c, const session::Snapshot&) { return c.session; });
  EXPECT_EQ(code_of([&] { dictation().begin_text_capture_view(); }), "AI_TEXT_TOO_LONG");
  EXPECT_EQ(read([](session::Controller& c, const session::Snapshot&) { return c.session; }), before);
  // The field had to be captured to measure its selection, so the refusal has to give its handle
  // back.
  EXPECT_EQ(desktop->live_handles(), 0) << "the refused target was released";
}

TEST_F(TextSession, OpeningsRefuseWithTheirCodes) {
  store_settings([](auto& s) { s.text_model = "disabled"; });
  // Taken before the refused openings, one through a capture and one from a record; both must
  // leave the counter where it was.
  const std::uint64_t before = read([](session::Controller& c, const session::Snapshot&) { return c.session; });
  EXPECT_EQ(code_of([&] { dictation().begin_text_capture_view(); }), "TEXT_MODEL_DISABLED");
  EXPECT_EQ(code_of([&] { dictation().begin_text_from_record("new", ""); }), "TEXT_MODEL_DISABLED");
  EXPECT_EQ(read([](session::Controller& c, const session::Snapshot&) { return c.session; }), before)
      << "no session id is used up";
  // Put back before the next checks, which would otherwise meet the disabled model first.
  store_settings([](auto& s) { s.text_model = settings::DictationSettings{}.text_model; });

  // The source name is matched by letter case, so "History" is not "history". The name is refused
  // as invalid, while a known name with an unknown id finds no record.
  EXPECT_EQ(code_of([&] { dictation().begin_text_from_record("History", "x"); }), "AI_SOURCE_INVALID");
  EXPECT_EQ(code_of([&] { dictation().begin_text_from_record("history", "missing"); }), "HISTORY_RESULT_UNAVAILABLE");
  // A running file task refuses both ways of opening with SESSION_BUSY.
  file_tasks->running = true;
  EXPECT_EQ(code_of([&] { dictation().begin_text_capture_view(); }), "SESSION_BUSY");
  EXPECT_EQ(code_of([&] { dictation().begin_text_from_record("new", ""); }), "SESSION_BUSY");
  file_tasks->running = false;
  // This switch is separate from the simulated desktop's own trust, which stays on; the permission
  // is refused before a field is held.
  native->trusted = false;
  EXPECT_EQ(code_of([&] { dictation().begin_text_capture_view(); }), "ACCESSIBILITY_REQUIRED");
  EXPECT_EQ(desktop->live_handles(), 0);
}

TEST_F(TextSession, ANewTextTakesNoEditButAnAnswer) {
  // With "new" the second argument is not used as the source, which stays empty.
  auto opened = dictation().begin_text_from_record("new", "ignored");
  EXPECT_EQ(opened.source, "");
  EXPECT_FALSE(opened.has_target);
  // The model still gives the default EDIT reply, and an edit has nothing to replace here. The
  // request therefore fails after the reply, not at the opening.
  EXPECT_EQ(process_code(opened.session), "AI_EDIT_TARGET_MISSING");
  EXPECT_EQ(snapshot().error_code, "AI_EDIT_TARGET_MISSING");
  ASSERT_TRUE(settle());

  answer(text_reply("GENERATE", "A short poem"));
  opened = dictation().begin_text_from_record("new", "");
  const auto answered = process(opened.session, "write a poem");
  ASSERT_TRUE(answered.result);
  EXPECT_EQ(answered.result->kind, ResultKind::Generate);
  const auto notice = capsule();
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->primary_enabled) << "without a target there is nothing to insert into";
  // The delivery is refused in the same way as the disabled button suggests, so calling it
  // directly doesn't get past the missing target.
  EXPECT_EQ(code_of([&] { dictation().deliver_text_preview(opened.session, false); }), "RESULT_ACTION_BUSY");
}

// The stored instruction is handed out once, in the view that opens the session. A later
// text_context gives the same session without it, so a page that reloads doesn't receive it again.
TEST_F(TextSession, AnAssistRecordOpensWithItsInstruction) {
  history::HistoryRecord assist = history::HistoryRecord::assist("source words", "result", "ANSWER", "explain", false);
  ASSERT_TRUE(history::save_history_record(app->store, assist));
  const auto opened = dictation().begin_text_from_record("history", assist.id);
  EXPECT_EQ(opened.source, "source words");
  EXPECT_EQ(opened.initial_instruction, "explain");
  const auto again = dictation().text_context();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->initial_instruction, std::nullopt);
  EXPECT_EQ(again->session, opened.session);
}

// Three rows that differ in how they fail or open: one marked as being deleted counts as
// unavailable, one that can't be parsed is a read error, and a legacy row of plain text opens
// normally.
TEST_F(TextSession, ARecordOpensOnlyWhileTheHistoryListShowsIt) {
  history::HistoryRecord discarded = history::HistoryRecord::assist("gone words", "result", "EDIT", "shorter", false);
  const std::string attempt = uuid::hyphenated(uuid::random_v4());
  // The "deleting" state is what hides this record; its text is still stored. The asset name is
  // built from the record's id and the same attempt id.
  discarded.recording = history::RecordingLifecycle{
      "3", attempt,      0,           "deleting", "pending", history::asset_name(discarded.id, attempt),
      0,   std::nullopt, std::nullopt};
  ASSERT_TRUE(history::save_history_record(app->store, discarded));
  const std::string broken = uuid::hyphenated(uuid::random_v4());
  // The row is sealed properly but holds broken JSON, so the failure comes from parsing and not
  // from opening the seal.
  history::testing::put_sealed_row(app->store, broken, history::kRowKind, "{", 5);
  EXPECT_EQ(code_of([&] { dictation().begin_text_from_record("history", discarded.id); }),
            "HISTORY_RESULT_UNAVAILABLE");
  EXPECT_EQ(code_of([&] { dictation().begin_text_from_record("history", broken); }), "HISTORY_READ_FAILED");

  const std::string legacy = uuid::hyphenated(uuid::random_v4());
  // A legacy row holds the text itself rather than a JSON record, so it gives a source but no
  // instruction.
  history::testing::put_sealed_row(app->store, legacy, history::kLegacyRowKind, "an old dictation", 6);
  const auto opened = dictation().begin_text_from_record("history", legacy);
  EXPECT_EQ(opened.source, "an old dictation");
  EXPECT_EQ(opened.initial_instruction, std::nullopt);
}

TEST_F(TextSession, AFailedRequestEndsTheSessionAlsoWhileLocalDataIsBusy) {
  // No reply stands for a request that fails at the service.
  service.set_text_model([](const fakes::TextCall&) -> std::optional<std::string> { return std::nullopt; });
  // Opened before the lock is taken, so that the lock meets the failure's handling and not the
  // opening.
  const auto opened = dictation().begin_text_capture_view();
  std::string code;
  {
    // The clearing of local data holds the lock while the request fails.
    auto clearing = storage::try_local_data_exclusive(app->local_data_lock);
    ASSERT_TRUE(clearing);
    // Runs while the lock is held; the block then releases it before the history is read.
    code = process_code(opened.session);
  }
  EXPECT_NE(code, "LOCAL_DATA_BUSY") << "the request's own code";
  EXPECT_NE(code, "OK");
  const session::Snapshot after = snapshot();
  EXPECT_EQ(after.stage, session::kError) << "never left processing";
  EXPECT_EQ(after.error_code, code);
  EXPECT_TRUE(history::list_history(app->store).empty()) << "only the history write is skipped";
}

// A press names the notice's id and the revision it was drawn with, and is refused if the capsule
// has moved on. Across these tests action 1 copies, 2 cancels, 3 inserts and 4 closes.
TEST_F(TextSession, CapsuleButtonsClaimTheNoticeByRevision) {
  const auto opened = dictation().begin_text_capture_view();
  process(opened.session);
  // A copy from before the press, used below to show that a refused press changes nothing.
  const auto notice = *capsule();
  EXPECT_EQ(code_of([&] { dictation().capsule_action(notice.id, notice.revision - 1, 1); }), "RESULT_STALE")
      << "a press on an older picture";
  EXPECT_EQ(capsule(), notice) << "changes nothing";

  // Copy ends the request quietly and leaves the short pill.
  EXPECT_EQ(code_of([&] { dictation().capsule_action(notice.id, notice.revision, 1); }), "OK");
  const auto pill = capsule();
  ASSERT_TRUE(pill);
  EXPECT_EQ(pill->family, 2);
  // One press moves the revision by two, so the numbers of the old notice can't be used for the
  // next press; the pill's own must be read.
  EXPECT_EQ(pill->revision, notice.revision + 2);
  EXPECT_TRUE(pill->body.empty());
  EXPECT_EQ(stage(), session::kIdle);
  EXPECT_EQ(snapshot().error_code, std::nullopt);
  // The id and the revision are current here; it is the action that the pill doesn't accept.
  EXPECT_EQ(code_of([&] { dictation().capsule_action(pill->id, pill->revision, 3); }), "RESULT_STALE")
      << "the pill only closes";
  EXPECT_EQ(code_of([&] { dictation().capsule_action(pill->id, pill->revision, 4); }), "OK");
  // Closing hides the capsule but keeps it, unlike the cancel in the next test, which removes it.
  EXPECT_FALSE(capsule()->visible);
}

// The checks follow the press directly, without settling: by the time the action returns, the
// stage, the capsule and the text work are already cleared.
TEST_F(TextSession, CancelOnTheNoticeEndsTheDeliveringRequest) {
  const auto opened = dictation().begin_text_capture_view();
  process(opened.session);
  const auto notice = *capsule();
  EXPECT_EQ(code_of([&] { dictation().capsule_action(notice.id, notice.revision, 2); }), "OK");
  EXPECT_EQ(stage(), session::kIdle);
  EXPECT_EQ(capsule(), std::nullopt);
  EXPECT_EQ(dictation().text_context(), std::nullopt);
}

TEST_F(TextSession, InsertFromTheCapsuleAndItsStaleAndBusyCases) {
  auto opened = dictation().begin_text_capture_view();
  process(opened.session);
  auto notice = *capsule();
  // Refused by its session id alone; the notice stays as it was for the presses below.
  EXPECT_EQ(code_of([&] { dictation().deliver_text_preview(opened.session - 1, false); }), "AI_REQUEST_STALE");

  // A refused paste keeps the notice with its error and working buttons.
  desktop->refuse_posting(true);
  // The paste fails but the session doesn't end: the notice returns with an error and is no longer
  // busy, so insertion can be tried again.
  EXPECT_EQ(code_of([&] { dictation().capsule_action(notice.id, notice.revision, 3); }), "INSERTION_TARGET_CHANGED");
  auto failed = *capsule();
  EXPECT_TRUE(failed.error && failed.visible);
  EXPECT_EQ(failed.busy, 0);
  // The failed press also moves the revision by two, so the second try has to use the new notice's
  // numbers.
  EXPECT_EQ(failed.revision, notice.revision + 2);
  desktop->refuse_posting(false);

  EXPECT_EQ(code_of([&] { dictation().capsule_action(failed.id, failed.revision, 3); }), "OK");
  desktop->settle_pastes();
  EXPECT_EQ(field_text(), "Dear Alex, see you soon");
  EXPECT_FALSE(capsule()->visible);
  // The second try completes the same session, with no new request to the model.
  EXPECT_EQ(stage(), session::kCompleted);
}

TEST_F(TextSession, PendingResultCommands) {
  const auto opened = dictation().begin_text_capture_view();
  process(opened.session);
  const auto notice = *capsule();
  // Copying ends the request but leaves its result pending, which gives the commands below
  // something to work on.
  ASSERT_EQ(code_of([&] { dictation().capsule_action(notice.id, notice.revision, 1); }), "OK");
  ASSERT_TRUE(settle());
  // The pending result is named by the session that made it, not by the capsule's id or revision.
  const std::uint64_t version = opened.session;
  ASSERT_EQ(snapshot().last_result_version, version);

  // A copy doesn't use the result up: restoring and discarding it still work afterwards.
  EXPECT_EQ(code_of([&] { dictation().copy_pending_result(version); }), "OK");
  // A wrong version is refused without dropping the result, which the restore on the next line
  // proves.
  EXPECT_EQ(code_of([&] { dictation().discard_pending_result(version + 1); }), "RESULT_STALE");
  EXPECT_EQ(code_of([&] { dictation().restore_pending_result(version); }), "OK");
  const auto restored = capsule();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->family, 0);
  EXPECT_TRUE(restored->visible);
  EXPECT_EQ(restored->body, "Alex");
  EXPECT_GT(restored->id, version) << "a fresh id, no session's";

  // Discarding takes away both the stored version and the restored capsule, so the same copy that
  // worked before is now stale.
  EXPECT_EQ(code_of([&] { dictation().discard_pending_result(version); }), "OK");
  EXPECT_EQ(snapshot().last_result_version, std::nullopt);
  EXPECT_EQ(capsule(), std::nullopt);
  EXPECT_EQ(code_of([&] { dictation().copy_pending_result(version); }), "RESULT_STALE");
}

TEST_F(TextSession, ClearingLocalResultsForgetsTheLivePartialToo) {
  // Taking the snapshot by plain reference lets this read plant a partial text directly, without
  // running a dictation.
  read([](session::Controller&, session::Snapshot& s) {
    s.partial_text = "w0";
    return 0;
  });
  // The return value tells whether there was something to clear, so the second call gives false.
  EXPECT_TRUE(dictation().clear_local_results());
  EXPECT_EQ(snapshot().partial_text, std::nullopt);
  EXPECT_FALSE(dictation().clear_local_results());
}

TEST_F(TextSession, InsertResultPrecedenceAndProof) {
  // Blank text is refused before a target is looked for, and nothing is pasted.
  EXPECT_EQ(code_of([&] { dictation().insert_result("   "); }), "EMPTY_RESULT");

  // No session ever ran: the focused field takes the text at its selection, without replacing it.
  EXPECT_EQ(code_of([&] { dictation().insert_result("X"); }), "OK");
  desktop->settle_pastes();
  // The text lands at the end of the selection, offset 8, and "Sam" stays, as with an answer.
  EXPECT_EQ(field_text(), "Dear SamX, see you soon");

  // The editor accepts the paste but doesn't change its field. Posting it is not taken as proof,
  // so the insertion is reported as unconfirmed.
  desktop->set_paste_behavior(kEditor, SimPaste{SimPaste::Mode::Ignore});
  EXPECT_EQ(code_of([&] { dictation().insert_result("Y"); }), "TEXT_COMMIT_UNCONFIRMED");
  desktop->set_paste_behavior(kEditor, SimPaste{});

  // Starts from the default record and turns one feature off, so the refusal can have no other
  // cause in the bootstrap.
  nlohmann::json record = nlohmann::json::parse(fakes::default_bootstrap_json());
  record["features"]["directInsertion"] = false;
  service.set_bootstrap(record.dump());
  // Without the refresh the client would still use its earlier record, in which insertion is
  // allowed.
  fakes::run_sync(client->refresh_bootstrap());
  EXPECT_EQ(code_of([&] { dictation().insert_result("Z"); }), "DIRECT_INSERTION_DISABLED");
}

TEST_F(TextSession, TheCommandsAndTheCapsuleCallbackReachTheSession) {
  commands::CommandRegistry registry = commands::application_commands();
  commands::Invoker invoker(registry, app.get());
  // The tray's capture item opens the session; the page hears of it.
  const json::Ordered opened = text_commands::begin_text_capture(*app);
  const auto heard = events->payloads("quorvel://text-context");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], opened.dump()) << "the event carries the opened view";
  const std::uint64_t id = opened["session"].get<std::uint64_t>();

  const commands::Answer answered =
      invoker.invoke("process_text", json::write(json::Ordered{{"session", id}, {"instruction", "fix"}}));
  ASSERT_TRUE(answered.ok) << answered.value.dump();
  EXPECT_EQ(answered.value["result"].dump(), R"({"kind":"EDIT","text":"Alex"})");
  const auto notice = *capsule();

  // The capsule's press returns at once and runs on the blocking pool.
  install_native_callback_target(app.get());
  // Sends the insert action through the native entry point, which reaches the session by way of
  // the installed target.
  quorvel_capsule_action(notice.id, notice.revision, 3);
  // The press has already returned, so completion has to be waited for before the target is
  // withdrawn.
  EXPECT_TRUE(wait_stage(session::kCompleted));
  install_native_callback_target(nullptr);
  desktop->settle_pastes();
  EXPECT_EQ(field_text(), "Dear Alex, see you soon");
  // The context is null once the delivery has ended the session.
  EXPECT_EQ(invoker.invoke("get_text_context", "{}").value, nullptr);
}

// ---- the voice assistant -------------------------------------------------------------------------

session::SessionTimings short_assistant_wait() {
  session::SessionTimings timings;
  timings.assistant_finish = std::chrono::milliseconds(300);
  return timings;
}

// Runs the same editor and model as the typed tests, but the instruction comes from a recording.
// There is no process call: once the recording stops, the session sends the transcript itself, so
// the tests wait for a stage.
class Assistant : public TextSession {
 public:
  Assistant() : TextSession(short_assistant_wait()) {}

  // Records until the given number of frames and stops, then returns the session id needed for the
  // delivery. The target is captured at the start, so the selection made before the recording
  // becomes the source.
  std::uint64_t ask(std::size_t frames = 4) {
    session::StartArgs args;
    args.assistant = true;
    args.source = session::TargetSource::CaptureNow;
    return record_and_stop(std::move(args), frames);
  }
};

TEST_F(Assistant, TheSpokenInstructionRewritesTheSelection) {
  const std::uint64_t id = ask();
  // Waits for the error stage too, so a failure ends the wait early and the next assertion can
  // print its code.
  ASSERT_TRUE(wait_until([](session::Controller&, const session::Snapshot& s) {
    return s.stage == session::kDelivering || s.stage == session::kError;
  }));
  ASSERT_EQ(stage(), session::kDelivering) << snapshot().error_code.value_or("");
  ASSERT_EQ(call_count(), 1u);
  // These words come from the fake stream's own transcript, and the selection must stand apart
  // from them, on a line of its own between markers.
  EXPECT_NE(calls[0].text.find("w0 w1"), std::string::npos) << "the transcript is the instruction";
  EXPECT_NE(calls[0].text.find(">\nSam\n<"), std::string::npos) << "the selection is the source";
  const auto notice = capsule();
  ASSERT_TRUE(notice && notice->replace && notice->primary_enabled);
  // From here a spoken request is delivered just like a typed one, by its session id.
  dictation().deliver_text_preview(id, false);
  desktop->settle_pastes();
  EXPECT_EQ(field_text(), "Dear Alex, see you soon");
}

// The voice route reports one fixed code when the model fails, and not the request's own code as a
// typed request does.
TEST_F(Assistant, AFailedRequestFailsWithTheFixedCode) {
  service.set_text_model([](const fakes::TextCall&) -> std::optional<std::string> { return std::nullopt; });
  ask();
  ASSERT_TRUE(wait_stage(session::kError));
  EXPECT_EQ(snapshot().error_code, "TEXT_PROCESSING_FAILED");
}

TEST_F(Assistant, AStreamTimeoutFallsBackToTheSavedRecording) {
  // The stream accepts the start and three frames, sees the finish and then stalls without a final
  // transcript. That lets the 300 ms wait run out and forces the fallback to upload the recording.
  service.script_stream(
      {StreamStep::send(
           R"({"type":"started","long_live_segment_supported":true,"resolved_model":"fun-asr-realtime","max_pcm_bytes":2080000})"),
       StreamStep::send(R"({"type":"languageStatus","language_status":{"provider_accepted":true}})"),
       StreamStep{StreamStep::Kind::Frames, {}, 3}, StreamStep::of(StreamStep::Kind::Finish),
       StreamStep::of(StreamStep::Kind::Stall)});
  // Selects the same model that the script's first message names.
  store_settings([](auto& s) { s.asr_model = "fun-asr-realtime"; });
  // The transcript for the upload. It differs from the stream's words, so finding it in the
  // request shows which route supplied the instruction.
  service.set_transcript("make it Alex");
  // Three frames, to match the number the script waits for before the finish.
  ask(3);
  ASSERT_TRUE(wait_until([](session::Controller&, const session::Snapshot& s) {
    return s.stage == session::kDelivering || s.stage == session::kError;
  }));
  ASSERT_EQ(stage(), session::kDelivering) << snapshot().error_code.value_or("");
  ASSERT_EQ(call_count(), 1u);
  EXPECT_NE(calls[0].text.find("make it Alex"), std::string::npos) << "the upload's transcript is the instruction";
  // The note keeps both halves of the story: the stream's timeout stays on record, and the empty
  // result code means that the upload itself succeeded.
  const auto note = read([](session::Controller& c, const session::Snapshot&) { return c.asr_fallback; });
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->attempted);
  EXPECT_EQ(note->result_code, std::nullopt);
  EXPECT_EQ(note->stream_code, "ASR_STREAM_TIMEOUT");
}

}  // namespace
}  // namespace quorvel::testing
