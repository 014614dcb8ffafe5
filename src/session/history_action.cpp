// History actions: a stored record run again. A re-transcription is handed to the file-task queue
// at once; an optimisation (the recognised text through the text processing again, with a journal)
// and a regeneration (an AI request sent again) run as a text session of the controller whose one
// task does the work with no lock held and, at its end, replaces the record only while it is still
// the one read at the start. The command holds the shared local-data guard and the session mutex
// from its first check to its answer; the task takes the mutex once, at its end.

#include <boost/asio/this_coro.hpp>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/history/capture.hpp"
#include "src/history/storage.hpp"
#include "src/long_text/process.hpp"
#include "src/personalization/load.hpp"
#include "src/session/session.hpp"
#include "src/settings/store.hpp"
#include "src/settings/style_resolution.hpp"

namespace quorvel::session {
namespace {

namespace asio = boost::asio;

// Closes the action's journal; a failure to close is only logged.
void close_journal(const long_tasks::Job& job) {
  try {
    job.close();
  } catch (const std::exception& error) {
    log::warn("long_task_close_failure", {{"target", kSessionLogTarget}, {"stage", "history_action"}},
              failure_code(error));
  }
}

}  // namespace

// What the action's task works with, as the command read it.
struct DictationSession::HistoryActionRun {
  std::uint64_t session = 0;
  history::HistoryRecord record;  // as listed when the action started: the expected record
  history::HistoryAction action = history::HistoryAction::Optimize;
  settings::DictationSettings settings;
  providers::ProviderKeys keys;
  personalization::Personalization personal;
  std::optional<long_tasks::Job> job;
};

std::uint64_t DictationSession::run_history_action(const std::string& id, history::HistoryAction action,
                                                   bool billing_confirmed, const Retranscription& retranscribe) {
  if (const auto code = service_->missing_account()) throw Failure(*code);
  const storage::LocalDataReadGuard local_data = storage::local_data_read(local_data_lock_, update_installing_);
  SessionLock lock(mutex_);
  Controller& c = controller_;
  if ((shortcut_capture_pending_ && shortcut_capture_pending_()) || (file_task_busy_ && file_task_busy_()) ||
      update_installing_.load() || !c.can_start(lock))
    throw Failure("SESSION_BUSY");

  const std::optional<history::HistoryRecord> found = history::listed_record(store_, id);
  if (!found) throw Failure(std::string(history::kResultUnavailable));
  const history::HistoryRecord& record = *found;
  const settings::DictationSettings settings = settings::dictation_settings(store_);
  if (const auto code = history::validate_action(record, action, settings.text_model)) throw Failure(*code);
  personalization::Personalization personal = personalization::load_personalization(store_);
  providers::ProviderKeys keys = text_routes_->settings_keys(settings);

  if (action == history::HistoryAction::Retranscribe)
    return retranscribe(record, settings, personal.vocabulary, billing_confirmed);

  // A refused action leaves no journal behind.
  std::optional<long_tasks::Job> job;
  if (action == history::HistoryAction::Optimize) {
    job.emplace(long_tasks::Job::create(store_, settings));
    try {
      job->update([&](long_tasks::Record& row) {
        row.history_id = record.id;
        row.raw = record.recognition_text.value_or("");
        row.phase = std::string(long_tasks::phase::kRecognized);
      });
    } catch (const std::exception&) {
      close_journal(*job);
      throw;
    }
  }
  const auto session_id =
      c.begin_text(lock, record.recognition_text.value_or(""), std::nullopt, std::nullopt, clock_->now());
  if (!session_id) {
    if (job) close_journal(*job);
    throw Failure("SESSION_BUSY");
  }
  c.history_action = *session_id;
  // The action's task makes the session's one request: a process_text of the page for this
  // session would make a second one and take the session from the action.
  c.text->request_started = true;
  c.job = job;
  c.settings = settings;
  c.keys = keys;
  emit_locked(lock);

  auto run = std::make_shared<const HistoryActionRun>(
      HistoryActionRun{*session_id, record, action, settings, std::move(keys), std::move(personal), std::move(job)});
  // Ended by the action's own end; aborted by a cancel or by the clean-up of an ended session.
  c.tasks.push_back({runtime::spawn(executor_, [this, run] { return history_action_task(run); }), true});
  return *session_id;
}

void DictationSession::cancel_history_action(std::uint64_t session_id) {
  {
    SessionLock lock(mutex_);
    if (controller_.history_action != session_id) return;
  }
  cancel_recording_checked(session_id, false);
}

asio::awaitable<void> DictationSession::history_action_task(std::shared_ptr<const HistoryActionRun> run) {
  const history::HistoryRecord& record = run->record;
  const std::string source = record.recognition_text.value_or("");
  std::optional<std::string> text;
  std::optional<history::HistoryRecord> rerun;
  std::string failure;
  try {
    if (const auto code = history::validate_action(record, run->action, run->settings.text_model)) throw Failure(*code);
    if (run->action == history::HistoryAction::Regenerate) {
      const text_processing::TextResult result = co_await text_routes_->process_text(
          run->keys, run->settings, record.instruction.value_or(""), source, reference_context::Captured{},
          std::make_shared<std::atomic<bool>>(false));
      text = result.text;
    } else {
      styles::StyleCategory category = styles::StyleCategory::Other;
      if (record.style_resolution) category = record.style_resolution->configured.category;
      else if (record.style) category = record.style->category;
      const styles::StyleLanguage language =
          styles::resolve_language(run->settings.recognition_language, source, run->settings.ui_language);
      const styles::StyleResolution resolution = settings::style_resolution(run->settings, category, language);
      personalization::Personalization personal = run->personal;
      personal.style = resolution.effective;
      personal.style_language = resolution.language;
      settings::DictationSettings light = run->settings;
      light.cleanup_level = murmelin_core::CleanupLevel::Light;
      personalization::PreparedDictation prepared = personal.prepare_document(source, light);
      murmelin_core::MobileDictationResponse response = co_await long_text::process(
          text_routes_->long_text(run->keys), std::move(prepared), light, reference_context::Captured{}, *run->job);
      text = response.final_text;
      history::SessionOutcome outcome;
      outcome.text_result = std::move(response);
      rerun = history::HistoryRecord::capture(source, *text, light, resolution.effective, outcome);
      rerun->style_resolution = resolution;
    }
    if (text::is_blank(*text)) throw Failure("EMPTY_RESULT");
  } catch (const std::exception& error) {
    text.reset();
    failure = failure_code(error);
  }
  finish_history_action(*run, std::move(text), rerun, std::move(failure));
}

void DictationSession::finish_history_action(const HistoryActionRun& run, std::optional<std::string> text,
                                             const std::optional<history::HistoryRecord>& rerun, std::string failure) {
  SessionLock lock(mutex_);
  Controller& c = controller_;
  // A cancelled action, or a controller that moved on, owns the outcome: nothing is written.
  if (!c.current_in(lock, run.session, kProcessing)) return;
  std::optional<Cleanup> cleanup;
  std::optional<std::string> code;
  if (text) {
    try {
      history::replace_history_result(store_, run.record,
                                      history::replacement_record(run.record, *text, rerun ? &*rerun : nullptr));
    } catch (const std::exception& error) {
      failure = failure_code(error);
      text.reset();
    }
  }
  if (text) {
    if (run.job) close_journal(*run.job);
    snapshot_.stage = kDelivering;
    cleanup = c.succeed(lock, run.session, std::move(*text), true);
  } else {
    code = history::safe_error(failure);
    try {
      history::fail_history_attempt(store_, run.record, json::enum_name(run.action), *code);
    } catch (const std::exception&) {
      // a record that changed or went keeps what it has
    }
    log::warn("history_action_failure",
              {{"target", kSessionLogTarget}, {"stage", "processing"}, {"session", std::to_string(run.session)}},
              *code);
    cleanup = c.end(lock, kError, *code, false);
  }
  emit_locked(lock);
  lock.unlock();
  try {
    emit_(history::kHistoryActionEvent, history::action_event(run.record.id, run.session, run.action, code));
  } catch (const std::exception&) {
    // the page reads the history again on its next change
  }
  if (cleanup) schedule_cleanup(std::move(*cleanup));
}

}  // namespace quorvel::session
