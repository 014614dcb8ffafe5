// The history actions on the real session with the fake service's text endpoint and a real store:
// an optimisation (long-text processing with a journal) and a regeneration replace the record and
// report "quorvel://history-action"; an edit made while one runs wins; a cancel writes nothing and
// sends nothing; a refused action opens no session; a re-transcription goes to the file-task queue.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "src/app/invoke.hpp"
#include "src/commands/registry.hpp"
#include "src/history/actions.hpp"
#include "src/history/record.hpp"
#include "src/history/storage.hpp"
#include "src/settings/store.hpp"
#include "tests/support/history_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/model_gate.hpp"
#include "tests/support/session_fixture.hpp"

namespace quorvel::testing {
namespace {

constexpr std::string_view kActionEvent = "quorvel://history-action";
// No capital and no full stop, so the sentence the model answers differs from it and a replaced
// result can be told from the source. "quarterly" is also the word the log check looks for.
constexpr std::string_view kSpoken = "please send the quarterly numbers to finance";

// Built through the JSON library, so quotes in the text are escaped. A text of blanks still gives
// well-formed JSON, which the failure test uses to get an answer that parses but is refused.
std::string reply(std::string_view kind, std::string_view text) {
  return nlohmann::json{{"kind", kind}, {"text", text}}.dump();
}

// What plain text requests answer; shared with the service's thread.
struct AssistReply {
  // Guards `text`: the test writes it while the service's thread may be reading it for an answer.
  std::mutex mutex;
  std::string text = reply("EDIT", "short answer");
};

// Drives the history commands by name, as JSON, against the real session. A started action answers
// at once with its session number and its outcome follows as an event, so a test runs the action,
// waits for the event, settles the session and then compares the stored record. Closing the gate
// holds the model's answer, which gives a test time to edit, delete, cancel or shut down in the
// middle.
class HistoryAction : public SessionTest {
 public:
  // The handler captures copies of the two shared pointers and not `this`: the derived members are
  // destroyed before the base that holds the service, and a late request must still find its gate
  // and reply alive.
  HistoryAction() {
    // Long-text units answer their transcript with a capital letter and a full stop; plain text
    // requests answer `assist`.
    service.set_text_model([gate = gate, assist = assist](const fakes::TextCall& call) -> std::optional<std::string> {
      // Passed before the kind of request is looked at, so a closed gate holds long-text units and
      // plain requests alike.
      gate->pass();
      // A token limit of 0 tells a plain text request from a long-text unit.
      if (call.max_tokens == 0) {
        // Taken after the gate, so a request held there does not keep the mutex from a test that
        // wants to change the text.
        std::lock_guard lock(assist->mutex);
        return assist->text;
      }
      return transcript_as_sentence(call);
    });
  }
  // A failed ASSERT leaves a test early, perhaps with the gate closed. Opening it here, before the
  // members and the base are torn down, keeps a held request from blocking the teardown.
  ~HistoryAction() override { gate->open(); }

  // A dictation that carries the traces of earlier failures: a processing failure, a failed last
  // attempt and a failed recording. An optimisation has to clear or replace these, so a field it
  // forgets shows up in the comparison.
  history::HistoryRecord stored_dictation() {
    history::HistoryRecord record = history::HistoryRecord::capture(
        std::string(kSpoken), "old text", settings::dictation_settings(app->store),
        murmelin_core::StyleSelection{murmelin_core::StyleCategory::Work, murmelin_core::StyleVariant::Natural},
        history::SessionOutcome{std::nullopt, std::nullopt, std::string("LONG_TEXT_PROCESSING_FAILED")});
    record.created_at = 1'700'000'000;
    record.status = "completed";
    record.cleanup_level = murmelin_core::CleanupLevel::None;
    record.last_attempt = history::HistoryAttempt{"optimize", "AI_TIMEOUT"};
    record.target_application = styles::AppIdentity{"org.example.mail", std::nullopt, "mail"};
    // Used twice below, since the asset name is derived from the record's id and this attempt and
    // the two have to agree. The audio file itself is not created.
    const std::string attempt = "0b6f1c3e-2a4d-4e5f-8a9b-0c1d2e3f4a5b";
    record.recording = history::RecordingLifecycle{"4",
                                                   attempt,
                                                   0,
                                                   "failed",
                                                   "unavailable",
                                                   history::asset_name(record.id, attempt),
                                                   2000,
                                                   std::string("LOCAL_HISTORY_AUDIO_SAVE_FAILED"),
                                                   std::string("failed")};
    store(record);
    return record;
  }
  // An assist record holds the draft and the instruction, the two parts a regeneration sends
  // again. It has no dictated source, so "optimize" is refused for it.
  history::HistoryRecord stored_assist() {
    history::HistoryRecord record =
        history::HistoryRecord::assist("a long draft about numbers", std::string("first answer"), std::string("EDIT"),
                                       std::string("make it shorter"), false);
    record.created_at = 1'700'000'100;
    store(record);
    return record;
  }
  // ASSERT_TRUE needs a function that returns void. When it fails it leaves this helper and not
  // the calling test. The store's lock is released on return.
  void store(const history::HistoryRecord& record) {
    const auto locked = app->store.lock();
    ASSERT_TRUE(history::write_history_record(locked, record));
  }
  // Empty when the row is gone, which is how the deletion case is recognised. Tests that
  // dereference the result directly rely on the row still being there.
  std::optional<history::HistoryRecord> stored(const std::string& id) {
    const auto locked = app->store.lock();
    return history::read_record(locked, id);
  }

  commands::Answer call(std::string_view name, const json::Ordered& args) {
    return commands::Invoker(registry, app.get()).invoke(name, json::write(args));
  }
  // On success the answer's value is the session number; on a refusal it is the error code as a
  // string. `billingConfirmed` is left out here, so tests that need it use `call`.
  commands::Answer run(const std::string& id, std::string_view operation) {
    return call("run_history_action", {{"id", id}, {"operation", operation}});
  }
  // Compared before and after a call to show that no session was opened, even one that has already
  // ended and left the stage idle.
  std::uint64_t session_counter() {
    return read([](session::Controller& c, const session::Snapshot&) { return c.session; });
  }
  std::vector<std::string> action_events() { return events->payloads(kActionEvent); }
  // Polls every 5 ms for up to 30 s and returns false on a timeout. `count` is the total since the
  // fixture was built, so a test that runs several actions passes the number already seen plus
  // one.
  bool wait_events(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (action_events().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Builds the expected payload with the application's own writer. No code means success. The
  // operation must be an exact name of the enum, because the lookup's result is dereferenced
  // unchecked.
  static std::string event(const std::string& id, std::uint64_t session, std::string_view operation,
                           std::optional<std::string> code) {
    return json::write(
        history::action_event(id, session, *json::enum_from_name<history::HistoryAction>(operation), code));
  }

  commands::CommandRegistry registry = commands::application_commands();
  std::shared_ptr<ModelGate> gate = std::make_shared<ModelGate>();
  std::shared_ptr<AssistReply> assist = std::make_shared<AssistReply>();
};

TEST_F(HistoryAction, AnOptimisationReplacesTheResultAndTheProcessingFields) {
  const history::HistoryRecord before = stored_dictation();
  // Started before the action, so the log lines of the whole run are captured for the check at the
  // end.
  LogCapture logs;
  const commands::Answer answer = run(before.id, "optimize");
  ASSERT_TRUE(answer.ok) << json::write(answer.value);
  const auto session = answer.value.get<std::uint64_t>();
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(action_events(), std::vector{event(before.id, session, "optimize", std::nullopt)});
  ASSERT_TRUE(settle());

  const std::string text = "Please send the quarterly numbers to finance.";
  const auto after = stored(before.id);
  ASSERT_TRUE(after);
  // Starts from the old record and changes just the fields the action may touch. The comparison is
  // of the whole serialised record, so an unexpected change elsewhere, such as in the creation
  // time, the target application or the recording's attempt, fails too.
  history::HistoryRecord expected = before;
  expected.final_text = text;
  expected.preview = text;
  expected.status = "completed";
  expected.error_summary.reset();
  expected.last_attempt.reset();
  expected.recording->phase = "completed";
  expected.recording->delivery = "notAttempted";
  expected.processing_failure.reset();
  expected.processing_path = murmelin_core::ProcessingPath::Llm;
  expected.guard_verdict = murmelin_core::GuardVerdict::Passed;
  expected.fallback_reason.reset();
  // Copied from the result because the test has no fixed value for it, so the comparison cannot
  // judge it; the check after it asks that it is not empty.
  expected.processing_model = after->processing_model;  // the service's text model
  expected.policy_version = after->policy_version;
  expected.style =
      murmelin_core::StyleSelection{murmelin_core::StyleCategory::Work, murmelin_core::StyleVariant::Natural};
  expected.style_resolution = styles::StyleResolution{styles::StyleLanguage::English, *expected.style, *expected.style};
  EXPECT_EQ(history::to_text(*after), history::to_text(expected));
  EXPECT_TRUE(after->processing_model && !after->processing_model->empty());
  EXPECT_EQ(after->cleanup_level, murmelin_core::CleanupLevel::None) << "the record keeps the level it was made with";

  const session::Snapshot done = snapshot();
  EXPECT_EQ(done.stage, session::kCompleted);
  EXPECT_EQ(done.final_text, text);
  EXPECT_EQ(done.delivery_evidence, session::DeliveryEvidence::Confirmed);
  EXPECT_EQ(journal_rows(), 0u) << "the action's journal goes with its success";
  // The word stands in both the source and the result, so this catches either of them being
  // logged.
  EXPECT_EQ(logs.text().find("quarterly"), std::string::npos) << logs.text();
}

TEST_F(HistoryAction, ARegenerationSendsTheSameRequestAgain) {
  const history::HistoryRecord before = stored_assist();
  const commands::Answer answer = run(before.id, "regenerate");
  ASSERT_TRUE(answer.ok) << json::write(answer.value);
  const auto session = answer.value.get<std::uint64_t>();
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(action_events(), std::vector{event(before.id, session, "regenerate", std::nullopt)});
  ASSERT_TRUE(settle());
  history::HistoryRecord expected = before;
  expected.final_text = "short answer";
  expected.preview = "short answer";
  EXPECT_EQ(history::to_text(*stored(before.id)), history::to_text(expected));
  EXPECT_EQ(journal_rows(), 0u) << "a regeneration keeps no journal";
  // Kept in a named variable because the iterator found below points into it.
  const auto requests = service.requests();
  // Searched from the back to find the latest text request.
  const auto sent =
      std::find_if(requests.rbegin(), requests.rend(), [](const auto& r) { return r.path == "/v1/text/process"; });
  ASSERT_NE(sent, requests.rend());
  EXPECT_NE(sent->body.find("make it shorter"), std::string::npos);
  EXPECT_NE(sent->body.find("a long draft about numbers"), std::string::npos);
}

TEST_F(HistoryAction, AFailedRequestEndsInErrorAndNotesTheAttempt) {
  {
    // The lock's scope ends before the action runs, since the service's thread takes the same
    // mutex to answer.
    std::lock_guard lock(assist->mutex);
    assist->text = reply("EDIT", "   ");
  }
  const history::HistoryRecord before = stored_assist();
  const commands::Answer answer = run(before.id, "regenerate");
  ASSERT_TRUE(answer.ok) << json::write(answer.value);
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(action_events(),
            std::vector{event(before.id, answer.value.get<std::uint64_t>(), "regenerate", "AI_RESPONSE_INVALID")});
  ASSERT_TRUE(settle());
  EXPECT_EQ(snapshot().stage, session::kError);
  EXPECT_EQ(snapshot().error_code, "AI_RESPONSE_INVALID");
  // The command itself still answered with a session number, as the failure came after the start.
  // In the record only the attempt is noted; "first answer" stays as the result.
  history::HistoryRecord expected = before;
  expected.last_attempt = history::HistoryAttempt{"regenerate", "AI_RESPONSE_INVALID"};
  EXPECT_EQ(history::to_text(*stored(before.id)), history::to_text(expected));
}

TEST_F(HistoryAction, AnEditOrADeletionWhileTheActionRunsWins) {
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "edited");
    // Both rounds share one fixture and the events add up: the first round waits for one event,
    // the second for two.
    const std::size_t seen = action_events().size();
    const history::HistoryRecord before = stored_dictation();
    // Closed before the action starts; otherwise the answer could be written before the edit or
    // the deletion takes place.
    gate->close();
    const commands::Answer answer = run(before.id, "optimize");
    ASSERT_TRUE(answer.ok) << json::write(answer.value);
    ASSERT_TRUE(gate->wait_reached());
    history::HistoryRecord edited = before;
    edited.final_text = "edited by hand";
    {
      // The lock is dropped at the end of this block, before the gate opens, so that the action
      // can reach the store to compare and finish.
      const auto locked = app->store.lock();
      if (deleted) locked.db().prepare("DELETE FROM local_entries WHERE id=?1").bind(1, before.id).run();
      else history::update_record(locked, edited);
    }
    gate->open();
    ASSERT_TRUE(wait_events(seen + 1));
    const std::string code = deleted ? "HISTORY_RESULT_UNAVAILABLE" : "HISTORY_RESULT_CHANGED";
    EXPECT_EQ(action_events().back(), event(before.id, answer.value.get<std::uint64_t>(), "optimize", code));
    ASSERT_TRUE(settle());
    EXPECT_EQ(snapshot().stage, session::kError);
    const auto now = stored(before.id);
    if (deleted) {
      EXPECT_FALSE(now);
    } else {
      ASSERT_TRUE(now);
      // An attempt noted by mistake would show: the record still carries AI_TIMEOUT from its
      // setup, not HISTORY_RESULT_CHANGED.
      EXPECT_EQ(history::to_text(*now), history::to_text(edited)) << "unchanged, and no attempt noted";
    }
  }
}

TEST_F(HistoryAction, ACancelEndsTheSessionAndWritesNothing) {
  const history::HistoryRecord before = stored_dictation();
  gate->close();
  const commands::Answer answer = run(before.id, "optimize");
  ASSERT_TRUE(answer.ok) << json::write(answer.value);
  const auto session = answer.value.get<std::uint64_t>();
  ASSERT_TRUE(gate->wait_reached());
  EXPECT_EQ(journal_rows(), 1u);
  // While the action runs, its session shows the dictation as source, and it has no target
  // although the record names an application.
  EXPECT_EQ(json::write(call("get_text_context", json::Ordered::object()).value),
            R"({"session":)" + std::to_string(session) + R"(,"source":")" + std::string(kSpoken) +
                R"(","hasTarget":false,"initialInstruction":null,"result":null})");
  EXPECT_EQ(json::write(call("process_text", {{"session", session}, {"instruction", "other"}}).value),
            R"("AI_REQUEST_STALE")")
      << "the action's task makes the session's one request";
  EXPECT_TRUE(call("cancel_history_action", {{"session", session + 100}}).ok) << "a number that matches nothing";
  EXPECT_EQ(stage(), session::kProcessing);
  EXPECT_TRUE(call("cancel_history_action", {{"session", session}}).ok);
  EXPECT_EQ(stage(), session::kIdle);
  // The model's answer arrives only now, after the cancel, and must change neither the stage nor
  // the record.
  gate->open();
  ASSERT_TRUE(settle());
  EXPECT_EQ(stage(), session::kIdle);
  EXPECT_TRUE(action_events().empty());
  EXPECT_EQ(history::to_text(*stored(before.id)), history::to_text(before));
  EXPECT_EQ(journal_rows(), 0u) << "a cancelled action's journal goes";
  // Both numbers are passed on to the file tasks, in order, including the one that matched no
  // session.
  EXPECT_EQ(file_tasks->cancelled_sessions, (std::vector<std::uint64_t>{session + 100, session}));
}

// The gate stays closed through all the checks; the fixture's destructor opens it.
TEST_F(HistoryAction, TheExitEndsARunningActionAndWritesNothing) {
  const history::HistoryRecord before = stored_dictation();
  gate->close();
  ASSERT_TRUE(run(before.id, "optimize").ok);
  ASSERT_TRUE(gate->wait_reached());
  dictation().shutdown(session::kExitWaitLimit);  // returns while the text model still holds its answer
  EXPECT_EQ(stage(), session::kIdle);
  EXPECT_TRUE(action_events().empty());
  EXPECT_EQ(history::to_text(*stored(before.id)), history::to_text(before));
  EXPECT_EQ(journal_rows(), 0u);
}

TEST_F(HistoryAction, RefusedActionsOpenNoSession) {
  const history::HistoryRecord spoken = stored_dictation();
  const history::HistoryRecord asked = stored_assist();
  history::HistoryRecord blank = history::HistoryRecord::capture(
      "  ", "x", settings::dictation_settings(app->store),
      murmelin_core::StyleSelection{murmelin_core::StyleCategory::Other, murmelin_core::StyleVariant::Natural}, {});
  store(blank);
  history::HistoryRecord discarded = history::HistoryRecord::capture(
      std::string(kSpoken), "x", settings::dictation_settings(app->store),
      murmelin_core::StyleSelection{murmelin_core::StyleCategory::Other, murmelin_core::StyleVariant::Natural}, {});
  const std::string attempt = uuid::hyphenated(uuid::random_v4());
  discarded.recording = history::RecordingLifecycle{
      "5", attempt,      0,           "deleting", "pending", history::asset_name(discarded.id, attempt),
      0,   std::nullopt, std::nullopt};
  store(discarded);
  const std::string legacy = uuid::hyphenated(uuid::random_v4());
  history::testing::put_sealed_row(app->store, legacy, history::kLegacyRowKind, "an old dictation", 5);
  // Taken after the setup, so the comparison at the end covers just the refused calls.
  const std::uint64_t before = session_counter();
  struct Case {
    std::string id;
    std::string operation;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {asked.id, "optimize", R"({"error":"HISTORY_SOURCE_UNAVAILABLE"})"},
      {spoken.id, "regenerate", R"({"error":"HISTORY_SOURCE_UNAVAILABLE"})"},
      {blank.id, "optimize", R"({"error":"HISTORY_SOURCE_UNAVAILABLE"})"},
      {spoken.id, "retranscribe", R"({"error":"HISTORY_SOURCE_UNAVAILABLE"})"},  // no recording
      {"4f1e2d3c-5b6a-4978-8a9b-0c1d2e3f4a5b", "optimize", R"({"error":"HISTORY_RESULT_UNAVAILABLE"})"},
      {discarded.id, "optimize", R"({"error":"HISTORY_RESULT_UNAVAILABLE"})"},  // hidden while it is deleted
      {legacy, "optimize", R"({"error":"HISTORY_SOURCE_UNAVAILABLE"})"},
  };
  for (const auto& c : cases) {
    const commands::Answer answer = run(c.id, c.operation);
    // Cuts the code out of the expected object: `{"error":` is 9 characters and the closing brace
    // 1. For HISTORY_SOURCE_UNAVAILABLE the text is 38 long, so substr(9, 28) leaves the 26
    // letters with their quotes.
    EXPECT_EQ(json::write(answer.value), c.answer.substr(9, c.answer.size() - 10)) << c.operation;
  }
  EXPECT_FALSE(run(spoken.id, "Optimize").ok) << "the word is exact";

  // Loaded, changed in one field and saved, so the other settings stay. The text model remains
  // disabled for the rest of the test.
  settings::DictationSettings document = settings::dictation_settings(app->store);
  document.text_model = "disabled";
  settings::save_dictation_settings(app->store, document);
  EXPECT_EQ(json::write(run(spoken.id, "optimize").value), R"("TEXT_MODEL_DISABLED")");
  EXPECT_EQ(json::write(run(asked.id, "regenerate").value), R"("TEXT_MODEL_DISABLED")");

  // Busy outranks the other refusals: the text model is still disabled, and "regenerate" on this
  // record was HISTORY_SOURCE_UNAVAILABLE above, yet the three operations now answer SESSION_BUSY.
  file_tasks->running = true;
  for (const char* operation : {"optimize", "regenerate", "retranscribe"})
    EXPECT_EQ(json::write(run(spoken.id, operation).value), R"("SESSION_BUSY")") << operation;
  file_tasks->running = false;
  EXPECT_EQ(session_counter(), before);
  EXPECT_EQ(journal_rows(), 0u);
  EXPECT_TRUE(action_events().empty());
}

TEST_F(HistoryAction, AnOptimisationRefusedByTheControllerLeavesNoJournal) {
  const history::HistoryRecord spoken = stored_dictation();
  // Guide input holds the keys: the controller refuses a text session although it could start.
  read([](session::Controller&, session::Snapshot& s) {
    // Set directly in the live snapshot. The 0 returned is just there because `read` hands back
    // its callback's value.
    s.onboarding_input = session::GuideInput{1, std::nullopt};
    return 0;
  });
  EXPECT_EQ(json::write(run(spoken.id, "optimize").value), R"("SESSION_BUSY")");
  EXPECT_EQ(journal_rows(), 0u);
  EXPECT_EQ(history::to_text(*stored(spoken.id)), history::to_text(spoken));
}

TEST_F(HistoryAction, AnOptimisationWhoseJournalRefusesTheTextLeavesNoJournal) {
  history::HistoryRecord huge = stored_dictation();
  {
    const auto locked = app->store.lock();
    // The row is removed first so that the enlarged record is written afresh under the same id.
    locked.db().prepare("DELETE FROM local_entries WHERE id=?1").bind(1, huge.id).run();
  }
  // One character over the limit, the smallest text the journal has to refuse.
  huge.recognition_text = std::string(long_tasks::kTextLimit + 1, 'a');
  store(huge);
  EXPECT_EQ(json::write(run(huge.id, "optimize").value), R"("LONG_TASK_TEXT_LIMIT")");
  EXPECT_EQ(journal_rows(), 0u);
  EXPECT_EQ(stage(), session::kIdle);
}

TEST_F(HistoryAction, AReTranscriptionGoesToTheFileTaskQueue) {
  history::HistoryRecord spoken = stored_dictation();
  // A record of a transcribed file with its audio beside the other recordings.
  history::HistoryRecord file = spoken;
  file.id = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
  file.recording.reset();
  file.audio_path = (app->store.history_audio_dir() / (file.id + ".wav")).string();
  std::filesystem::create_directories(app->store.history_audio_dir());
  // Four bytes are enough, as the fake queue only notes the record. The stream is a temporary, so
  // the file is flushed and closed when the statement ends.
  std::ofstream(*file.audio_path) << "RIFF";
  store(file);
  const std::uint64_t before = session_counter();

  EXPECT_EQ(json::write(run(file.id, "retranscribe").value), R"("FILE_TRANSCRIPTION_UNAVAILABLE")");
  // Until this number is set the fake queue takes nothing, hence the refusal above. It needs 64
  // bits, so it also shows that the session number passes through JSON unshortened.
  file_tasks->history_session = 1'765'000'000'123;
  const commands::Answer answer =
      call("run_history_action", {{"id", file.id}, {"operation", "retranscribe"}, {"billingConfirmed", true}});
  ASSERT_TRUE(answer.ok) << json::write(answer.value);
  EXPECT_EQ(answer.value.get<std::uint64_t>(), 1'765'000'000'123u);
  ASSERT_EQ(file_tasks->enqueued.size(), 1u);
  // The queue is handed the whole record, audio path included, not just its id.
  EXPECT_EQ(file_tasks->enqueued[0].record, file);
  EXPECT_TRUE(file_tasks->enqueued[0].billing);
  // A null confirmation is accepted and counts as not confirmed.
  ASSERT_TRUE(
      call("run_history_action", {{"id", file.id}, {"operation", "retranscribe"}, {"billingConfirmed", nullptr}}).ok);
  EXPECT_FALSE(file_tasks->enqueued.back().billing);
  EXPECT_EQ(session_counter(), before) << "the controller is not touched";
  EXPECT_EQ(stage(), session::kIdle);

  EXPECT_TRUE(call("cancel_history_action", {{"session", 1'765'000'000'123}}).ok);
  EXPECT_TRUE(action_events().empty());
}

}  // namespace
}  // namespace quorvel::testing
