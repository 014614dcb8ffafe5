/*
 * Works through the file-task queue one task at a time. run() reserves a task inside the gate and
 * execute() sees it through: process() checks what the task needs, prepare() decodes and plans the
 * audio, recognize_segments() fills in one text after another, and complete() merges them. Steps
 * report trouble by throwing, and execute() settles the task's status from that before it writes
 * the history and tidies the folder. Progress is kept in the shared FileTasks and read again by
 * id, since a task can be cancelled or removed during any co_await.
 */
#include "src/file_transcription/worker.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <set>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "native/qv.h"
#include "src/file_transcription/config.hpp"
#include "src/file_transcription/history_writeback.hpp"
#include "src/file_transcription/planning.hpp"
#include "src/history/storage.hpp"
#include "src/personalization/personalization.hpp"
#include "src/platform/directory_handle.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/runtime/unless_set.hpp"
#include "src/storage/flags.hpp"

namespace quorvel::file_transcription {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kDurationUnavailable = "FILE_DURATION_UNAVAILABLE";
// Counted in Unicode scalars, not bytes: 128 three-byte characters, 384 bytes in all, still pass.
constexpr std::size_t kMaxTermCharacters = 128;

// A step's failure with its billing and quota marks, carried out of process().
struct StepFailed : std::runtime_error {
  // The base class is initialised first, so f.code is read before f is moved into the member.
  explicit StepFailed(FileFailure f) : std::runtime_error(f.code), failure(std::move(f)) {}
  FileFailure failure;
};

// The failure carries no billing risk of its own; resolve() then sees a risk only if a segment is
// still marked in flight.
[[noreturn]] void fail(std::string_view code) { throw StepFailed(FileFailure::local(code)); }

// For an answer that arrived but could not be recorded. The uncertain mark keeps a cloud task from
// ending as a plain failure that looks free to repeat.
[[noreturn]] void fail_uncertain_storage() { throw StepFailed(FileFailure{std::string(kStorageFailed), true, false}); }

bool has_in_flight(const FileTask& task) {
  return std::any_of(task.segments.begin(), task.segments.end(), [](const Segment& s) { return s.in_flight; });
}

std::vector<Segment> with_text(const std::vector<Segment>& segments) {
  std::vector<Segment> out;
  std::copy_if(segments.begin(), segments.end(), std::back_inserter(out),
               [](const Segment& segment) { return segment.text.has_value(); });
  return out;
}

bool valid_path_text(const std::filesystem::path& path) { return text::valid_utf8(path.native()); }

bool holds_control(std::string_view term) {
  for (std::size_t i = 0; i < term.size();) {
    // Whole scalars are tested because UTF-8 continuation bytes overlap the control range: "À" is
    // C3 80, and its second byte alone would look like a control character.
    const auto [scalar, length] = text::decode_at(term, i);
    if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) return true;
    i += length;
  }
  return false;
}

// The C decoder's view of the task's cancel flag; the context must point to a live atomic for the
// whole decode.
bool decode_cancelled(void* context) { return static_cast<const std::atomic<bool>*>(context)->load(); }

// The status a failure leaves the task in, by route, billing risk, shutdown and quota.
TaskStatus resolved_status(bool device, bool risky, bool stopping, bool quota) {
  // Billing risk is tested before shutdown, so a request that may have been charged is not queued
  // for another sending. Stopping with a risky cloud segment gives BillingUncertain, while the
  // same stop on the device gives Queued.
  if (!device && risky) return quota ? TaskStatus::BlockedQuota : TaskStatus::BillingUncertain;
  if (stopping) return TaskStatus::Queued;
  return quota ? TaskStatus::BlockedQuota : TaskStatus::Failed;
}

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  Worker(FileTasks& tasks, WorkerSeams seams) : tasks_(tasks), seams_(std::move(seams)) {}

  asio::awaitable<void> run() {
    for (;;) {
      if (tasks_.stopping()) co_return;
      std::optional<RunningTask> reserved;
      // The reservation is made inside the gate's callback, so it depends on the gate whether one
      // is attempted at all.
      const bool chosen = seams_.gate([&] {
        reserved = tasks_.reserve_next();
        return reserved.has_value();
      });
      if (!chosen || !reserved) {
        // With nothing to run, the loop sleeps one poll interval, and a stop or a new task is
        // noticed after that.
        asio::steady_timer timer(co_await asio::this_coro::executor, seams_.idle_poll);
        co_await timer.async_wait(asio::use_awaitable);
        continue;
      }
      co_await execute(*reserved);
    }
  }

 private:
  asio::awaitable<void> execute(const RunningTask& running) {
    const std::string id = running.id;
    std::optional<FileFailure> failure;
    try {
      co_await process(running);
    } catch (const StepFailed& step) { failure = step.failure; } catch (const std::exception& error) {
      // Failures that are not a StepFailed, such as a refused queue update, count as local and
      // carry no billing mark.
      failure = FileFailure::local(failure_code(error));
    }
    if (failure) resolve(id, *failure);
    keep_partial_result(id);

    std::optional<FileTask> ended;
    try {
      // Read after resolve() and keep_partial_result(), so the history gets the settled status and
      // whatever text was saved.
      ended = tasks_.task(id);
    } catch (const std::exception&) {
      // removed meanwhile: nothing is written for it
    }
    if (ended) {
      const storage::LocalStore store = tasks_.store();
      FileTasks* tasks = &tasks_;
      const FileTask task = *ended;
      std::optional<json::Ordered> action;
      // A history write that fails is logged and leaves the task's outcome as it is.
      try {
        action = co_await runtime::spawn_blocking([tasks, task] { return write_history(*tasks, task); });
      } catch (const std::exception& error) { log::warn("file_history_write_failure", {}, failure_code(error)); }
      if (action) {
        emit(kHistoryActionEvent, *action);
        emit(kHistoryChangedEvent, nullptr);
      }
    }

    std::error_code ignored;
    const std::filesystem::path folder = tasks_.folder(id);
    // Removed after every outcome; prepare() decodes it again from the source copy when the task
    // needs another run.
    std::filesystem::remove(folder / kNormalizedAudioName, ignored);
    // Comes before the early return, so a task removed meanwhile also frees the running slot.
    tasks_.finish_running();
    if (!ended) co_return;
    FileTask last = *ended;
    try {
      // Read again because write_history() was given the queue and may have changed the task, for
      // instance the history link tested below.
      last = tasks_.task(id);
    } catch (const std::exception&) { co_return; }
    // A finished history rerun and a cancelled task without a history link lose their folder.
    // Other tasks keep the source copy, without which the page does not offer a retry.
    const bool done_rerun = last.history_base && last.status == TaskStatus::Completed;
    const bool dropped = last.status == TaskStatus::Cancelled && !last.history_linked;
    // A value from validate_root() means the root failed its check, and then nothing is deleted
    // recursively.
    if ((done_rerun || dropped) && !validate_root(tasks_.root())) std::filesystem::remove_all(folder, ignored);
  }

  void emit(std::string_view event, const json::Ordered& payload) const {
    try {
      // An exception from the listener ends here; let through, it would end the worker's loop over
      // a mere notice.
      if (seams_.emit) seams_.emit(event, payload);
    } catch (const std::exception& error) { log::warn("file_worker_emit_failed", {}, failure_code(error)); }
  }

  void resolve(const std::string& id, const FileFailure& failure) {
    tasks_.settle(
        id,
        [&](FileTask& task, bool stopping) {
          // A cancellation that arrived while the step was failing stays in place, as does an
          // earlier billing-uncertain verdict.
          if (task.status == TaskStatus::Cancelled || task.status == TaskStatus::BillingUncertain) return false;
          const bool device = on_device(task.settings);
          // A mark still in flight means no answer was recorded for a sent segment, so it counts
          // as risk even when the failure itself is certain. This must be computed before the loop
          // below clears the marks.
          const bool risky = !device && (failure.uncertain || has_in_flight(task));
          task.status = resolved_status(device, risky, stopping, failure.quota);
          task.error_code = failure.code;
          for (auto& segment : task.segments) {
            // Segments that are not in flight keep the uncertain mark recognize_segments() may
            // have given them.
            if (!segment.in_flight) continue;
            segment.in_flight = false;
            segment.uncertain = risky;
          }
          return true;
        },
        [](FileTask& task) { task.error_code = std::string(kStorageFailed); });
  }

  // The texts received so far stay readable as the task's result.
  void keep_partial_result(const std::string& id) {
    tasks_.settle(id, [](FileTask& task, bool) {
      if (task.result) return false;
      const std::vector<Segment> done = with_text(task.segments);
      if (done.empty()) return false;
      // A failed merge just leaves the task without a partial result; its status is already
      // settled.
      try {
        task.result = ordered_merge(done);
      } catch (const std::exception&) { return false; }
      return true;
    });
  }

  // Stores the text of segment `index`, clears its marks and, when asked, merges the result again.
  void keep_text(const std::string& id, std::size_t index, std::uint64_t start, const std::string& text,
                 const std::optional<std::string>& model, bool remerge) {
    tasks_.update(id, [&](FileTask& task) {
      // The start is compared as well as the index, since a replan can put another segment at the
      // same place; a text for the old one is then refused.
      if (index >= task.segments.size() || task.segments[index].start != start)
        throw Failure(std::string(kSegmentInvalid));
      Segment& segment = task.segments[index];
      segment.text = text;
      segment.effective_model = model;
      segment.in_flight = segment.uncertain = false;
      if (remerge) task.result = ordered_merge(with_text(task.segments));
    });
  }

  asio::awaitable<void> process(const RunningTask& running) {
    const std::string id = running.id;
    const storage::LocalStore store = tasks_.store();
    FileTask task = tasks_.task(id);

    if (task.history_base) {
      const std::string base_id = task.history_base->id;
      const auto found =
          co_await runtime::spawn_blocking([store, base_id] { return history::listed_record(store, base_id); });
      if (!found) fail(history::kResultUnavailable);
      // The record must still equal the one saved with the task, or the new result would replace
      // something edited since.
      if (*found != *task.history_base) fail("HISTORY_RESULT_CHANGED");
    }

    if (const settings::Provider* provider = found_provider(task.settings)) {
      const std::string provider_id = provider->id;
      std::optional<std::string> key;
      // A key that cannot be read is treated like a missing one. Just its presence is tested here,
      // so a task without credentials fails before any audio is decoded.
      try {
        key = co_await runtime::spawn_blocking(
            [recognition = seams_.recognition, provider_id] { return recognition->provider_key(provider_id); });
      } catch (const std::exception&) { key.reset(); }
      if (!key || key->empty()) fail(kCredentialUnavailable);
    }

    // Device tasks send nothing to the cloud, and history reruns skip this test. Missing consent
    // is no failure: the task is parked and process() returns normally.
    if (!on_device(task.settings) && !task.history_base) {
      const bool consent = co_await runtime::spawn_blocking([store] { return storage::cloud_consent(store); });
      if (!consent) {
        tasks_.update(id, [](FileTask& t) { t.status = TaskStatus::AwaitingConsent; });
        co_return;
      }
    }

    // The empty test matters because all_of is true for an empty list, which would send an
    // unplanned task straight to complete(). With all texts present, a rerun repeats only the
    // merge and sends nothing.
    const bool all_done = !task.segments.empty() && std::all_of(task.segments.begin(), task.segments.end(),
                                                                [](const Segment& s) { return s.text.has_value(); });
    if (!all_done) {
      co_await prepare(running);
      co_await recognize_segments(running);
    }
    complete(id);
  }

  // Measures, decodes and plans the task's audio and installs the plan ("queued").
  asio::awaitable<void> prepare(const RunningTask& running) {
    const std::string id = running.id;
    FileTask task = tasks_.update(id, [](FileTask& t) { t.status = TaskStatus::Preparing; });
    const std::filesystem::path folder = tasks_.folder(id);
    const std::filesystem::path source = folder / task.source_copy;
    const std::filesystem::path normalized = folder / kNormalizedAudioName;

    if (task.duration_ms == 0) {
      if (!valid_path_text(source)) fail(kUnreadable);
      std::int64_t measured = -1;
      try {
        measured = co_await runtime::spawn_blocking([source] { return qv_audio_duration(source.c_str()); });
      } catch (const std::exception&) { fail(kDurationUnavailable); }
      // The lower bound comes first because the cast would turn a negative measurement into a huge
      // number. Exactly 86,400,000 ms still passes.
      if (measured < 1) fail(kDurationUnavailable);
      if (static_cast<std::uint64_t>(measured) > kMaxDurationMs) fail(kDurationExceeded);
      task = tasks_.update(id, [&](FileTask& t) { t.duration_ms = static_cast<std::uint64_t>(measured); });
    }

    const std::string plan_model = segment_plan_model(task.settings);
    // The lambda holds its own share of the flag, so it outlives the decode on the pool thread.
    const std::shared_ptr<std::atomic<bool>> cancelled = running.cancelled;
    std::vector<Segment> plan;
    try {
      plan = co_await runtime::spawn_blocking([source, normalized, plan_model, cancelled] {
        std::error_code ignored;
        std::filesystem::remove(normalized, ignored);
        if (!valid_path_text(source) || !valid_path_text(normalized)) throw Failure(std::string(kUnreadable));
        switch (qv_decode_audio(source.c_str(), normalized.c_str(), decode_cancelled, cancelled.get())) {
          case QV_DECODE_OK: break;
          case QV_DECODE_CANCELLED: throw Failure(std::string(kCancelled));
          case QV_DECODE_TOO_LONG: throw Failure(std::string(kDurationExceeded));
          default: throw Failure(std::string(kDecodeFailed));
        }
        return plan_segments_from(normalized, plan_model, 0);
      });
    } catch (const Failure&) { throw; } catch (const std::exception&) {
      fail(kDecodeFailed);
    }

    // A retry keeps the recognised segments and plans only what follows them.
    std::optional<std::size_t> first_open;
    if (!task.segments.empty() && task.needs_replan) {
      const auto open = std::find_if(task.segments.begin(), task.segments.end(),
                                     [](const Segment& s) { return !s.text.has_value(); });
      if (open == task.segments.end()) fail(kTaskStateInvalid);
      first_open = static_cast<std::size_t>(open - task.segments.begin());
      // With texts in segments 0 and 1 of 4, first_open is 2 and the new plan begins at the start
      // of segment 2.
      const std::uint64_t from = open->start;
      plan = co_await runtime::spawn_blocking(
          [normalized, plan_model, from] { return plan_segments_from(normalized, plan_model, from); });
    }

    tasks_.update(id, [&](FileTask& t) {
      std::optional<std::uint64_t> epoch;
      // New segments point to the latest configuration: with three epochs the index is 2, with
      // none it stays absent.
      if (!t.config_epochs.empty()) epoch = t.config_epochs.size() - 1;
      for (auto& segment : plan) segment.epoch = epoch;
      if (t.segments.empty()) {
        t.segments = plan;
      } else if (!first_open) {
        // Segments planned earlier are kept as they are; the fresh plan serves to confirm that the
        // audio still ends at the same sample.
        if (plan.empty() || plan.back().end != t.segments.back().end) throw Failure("FILE_SOURCE_CHANGED");
      } else {
        if (plan.empty() || plan.back().end != t.segments.back().end)
          throw Failure(std::string(kSegmentBoundaryInvalid));
        // Segments ahead of the first open one keep their texts, and the new plan takes the place
        // of the rest.
        t.segments.resize(*first_open);
        t.segments.insert(t.segments.end(), plan.begin(), plan.end());
        t.needs_replan = false;
      }
      t.status = TaskStatus::Queued;
    });
  }

  asio::awaitable<void> recognize_segments(const RunningTask& running) {
    const std::string id = running.id;
    const std::filesystem::path normalized = tasks_.folder(id) / kNormalizedAudioName;
    for (;;) {
      // Read anew each round, so the text stored in the last round moves the search to the next
      // open segment. Each round must store a text or throw, or the same segment would be sent
      // again.
      const FileTask task = tasks_.task(id);
      const auto open =
          std::find_if(task.segments.begin(), task.segments.end(), [](const Segment& s) { return !s.text; });
      if (open == task.segments.end()) co_return;
      const std::size_t index = static_cast<std::size_t>(open - task.segments.begin());
      const std::uint64_t start = open->start;
      const std::uint64_t end = open->end;
      if (running.cancel_signal->get()) fail(kCancelled);

      std::vector<std::uint8_t> pcm;
      try {
        pcm =
            co_await runtime::spawn_blocking([normalized, start, end] { return read_samples(normalized, start, end); });
      } catch (const Failure&) { throw; } catch (const std::exception&) {
        fail(kUnreadable);
      }

      std::string owner;
      if (on_device(task.settings)) owner = "local";
      else if (found_provider(task.settings)) owner = "provider";
      else {
        // Waiting for the identity ends early on cancellation, which shows as an empty value.
        const auto identity =
            co_await runtime::unless_set(seams_.recognition->file_identity(), running.cancel_signal->subscribe());
        if (!identity) fail(kCancelled);
        owner = *identity;
      }

      // Saved with the segment in flight before the request leaves: a crash then leaves the task
      // billing-uncertain instead of sending the segment again unasked.
      tasks_.update(id, [&](FileTask& t) {
        t.status = TaskStatus::Transcribing;
        t.billing_owner = owner;
        t.segments.at(index).in_flight = true;
      });

      // The callback shares ownership of the worker, so it stays valid however long the
      // recognition holds it.
      auto self = shared_from_this();
      auto on_text = std::make_shared<TextArrived>(
          [self, id, index, start](const std::string& text, const std::optional<std::string>& model) {
            try {
              // Stores and merges the text as soon as it arrives. A failure is just logged,
              // because the text is stored again from the reply below.
              self->keep_text(id, index, start, text, model, true);
            } catch (const std::exception& error) { log::warn("file_segment_keep_failure", {}, failure_code(error)); }
          });
      const SegmentOutcome outcome = co_await seams_.recognition->recognize(
          std::move(pcm), canonical_terms(task.vocabulary), task.settings, running.cancel_signal->subscribe(), on_text);

      if (const auto* refused = std::get_if<FileFailure>(&outcome)) {
        try {
          tasks_.update(id, [&](FileTask& t) {
            // The refusal is an answer, so the mark is cleared; left set, resolve() would treat
            // even a certain refusal as a billing risk.
            t.segments.at(index).in_flight = false;
            t.segments.at(index).uncertain = refused->uncertain;
          });
        } catch (const std::exception&) { fail_uncertain_storage(); }
        throw StepFailed(*refused);
      }
      const auto& reply = std::get<SegmentReply>(outcome);
      try {
        keep_text(id, index, start, reply.text, reply.model, reply.release != 0);
      } catch (const std::exception&) { fail_uncertain_storage(); }
      // The text was stored first, so the next run finds this segment recognised and does not send
      // it again.
      if (reply.release == 2) fail(kReleaseUnconfirmed);
    }
  }

  void complete(const std::string& id) {
    const FileTask task = tasks_.task(id);
    // Merged from the segments, not from t.result, so the replacements work on the recognised text
    // and not on an earlier result.
    const std::string raw = ordered_merge(task.segments);
    personalization::Personalization personal;
    personal.vocabulary = task.vocabulary;
    personal.snippets = task.replacements;
    std::string replaced;
    try {
      replaced = personal.local_replacements(raw);
    } catch (const std::exception&) { fail("FILE_LOCAL_PROCESSING_FAILED"); }
    // The segments keep their texts, so a later run of this task comes straight back to this step.
    if (text::is_blank(replaced)) fail("FILE_EMPTY_RESULT");
    // One update sets all four fields, so no reader sees a completed task without its result or
    // time.
    tasks_.update(id, [&](FileTask& t) {
      t.result = replaced;
      t.status = TaskStatus::Completed;
      t.completed_at = unix_seconds_now();
      t.error_code.reset();
    });
  }

  // Held by reference: the queue must outlive the worker.
  FileTasks& tasks_;
  const WorkerSeams seams_;
};

}  // namespace

std::vector<std::string> canonical_terms(const std::vector<VocabularyEvidence>& vocabulary) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& pair : vocabulary) {
    if (out.size() == kMaxCanonicalTerms) break;
    const std::string term(text::trim(pair.preferred));
    if (term.empty() || text::scalar_count(term) > kMaxTermCharacters || holds_control(term)) continue;
    // Compared in lower case and stored as written, so of "Kafka" and "kafka" the first spelling
    // stays. Rejected terms never reach the set and use up no place in the limit.
    if (!seen.insert(text::unicode_lowercase(term)).second) continue;
    out.push_back(term);
  }
  return out;
}

runtime::Task<void> start_file_worker(FileTasks& tasks, WorkerSeams seams, const asio::any_io_executor& executor) {
  // Must be a shared_ptr, because recognize_segments() calls shared_from_this().
  auto worker = std::make_shared<Worker>(tasks, std::move(seams));
  return runtime::spawn(executor, [worker]() -> asio::awaitable<void> { co_await worker->run(); });
}

}  // namespace quorvel::file_transcription
