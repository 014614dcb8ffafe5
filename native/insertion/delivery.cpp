/*
 * Pastes text into a captured target through the clipboard, then looks for proof that it arrived.
 * Delivery checks the target, has a DeliveryObservation record the field as a baseline, puts a
 * lazy provider on the clipboard, checks again and posts the paste. The observation then polls the
 * field until caret and text match the prediction or its deadline passes. Both share a LeaseState,
 * guarded by its mutex, which holds the user's clipboard for one paste at a time until proof,
 * expiry or a refused dispatch ends the lease.
 */
#include "native/insertion/delivery.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "native/desktop/utf16.hpp"
#include "native/input/target_capture.hpp"
#include "native/insertion/delivery_trace.hpp"

namespace quorvel::native {
namespace {

using namespace delivery_limit;

// Stands for no deadline: budget() then comes down to read_budget alone.
constexpr double kLargest = std::numeric_limits<double>::max();
// In seconds. With less than this left, a read is not attempted and counts as skipped.
constexpr double kSmallestRead = 0.001;

// Tells an attribute the control does not offer from a failure that may pass, so that observe()
// can stop early instead of polling to the deadline.
bool unsupported_status(AxStatus status) {
  return status == AxStatus::AttributeUnsupported || status == AxStatus::NotImplemented;
}

// Rounds up to whole milliseconds and gives at least 1: 0.0012 s becomes 2 ms, and 0 becomes 1 ms.
std::chrono::milliseconds to_timeout(double seconds) {
  return std::chrono::milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(seconds * 1000))));
}

// The one utility thread of the process: jobs at monotonic times, in order.
class UtilityQueue {
 public:
  static UtilityQueue& instance() {
    static UtilityQueue queue;
    return queue;
  }
  // The thread starts with the first job. The wake-up after each insert lets run() shorten its
  // wait when the new job is due before the one it is waiting for.
  void schedule(double at, std::function<void()> job) {
    {
      MutexLock lock(mutex_);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      jobs_.emplace(at, std::move(job));
    }
    wake_.notify_all();
  }
  // Jobs still waiting at shutdown are dropped, unlike those of SerialQueue, because run() leaves
  // its loop once stopping_ is set. A job already running is finished before the join returns.
  ~UtilityQueue() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    MutexLock lock(mutex_);
    while (!stopping_) {
      if (jobs_.empty()) {
        wake_.wait(mutex_);
        continue;
      }
      // The multimap sorts by time and keeps equal times in insertion order, so the first entry is
      // the next one due.
      const double at = jobs_.begin()->first;
      const double now = monotonic_now();
      // The wait may end by time-out, by a new job or by the stop. Each case goes back to the top,
      // where the first entry and the clock are read afresh.
      if (at > now) {
        (void)wake_.wait_for(mutex_, std::chrono::duration<double>(at - now));
        continue;
      }
      auto job = std::move(jobs_.begin()->second);
      jobs_.erase(jobs_.begin());
      // The job runs without the mutex, so it can call schedule() itself. A slow job delays the
      // ones behind it, as there is only one thread.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  Mutex mutex_;
  ConditionVariable wake_;
  std::multimap<double, std::function<void()>> jobs_ QV_GUARDED_BY(mutex_);
  bool stopping_ QV_GUARDED_BY(mutex_) = false;
  std::thread thread_ QV_GUARDED_BY(mutex_);
};

// Supplies the pasted text when the target reads the clipboard; stamps the first request.
class PasteProvider final : public ClipboardProvider {
 public:
  // The observation is given this provider at dispatch, so the way back is weak: two strong
  // pointers could keep both alive for good.
  PasteProvider(std::string text, std::weak_ptr<DeliveryObservation> observation)
      : text_(std::move(text)), observation_(std::move(observation)) {}

  std::optional<std::string> provide(const std::string&) override {
    if (auto observation = observation_.lock()) {
      double expected = 0;
      const double now = monotonic_now();
      // Only the first request can exchange the 0, so later reads of the clipboard leave the first
      // time in place and log nothing.
      if (observation->clipboard_requested_at.compare_exchange_strong(expected, now) &&
          observation->diagnostic_enabled && diagnostics_on()) {
        diagnostic_line({{"phase", "clipboardDataRequested"},
                         {"id", observation->task_id.load()},
                         {"attempt", observation->attempt_id},
                         {"sinceDispatchMs", milliseconds_since(observation->dispatched_at, now)}});
      }
    }
    // The text is supplied even when the observation has already gone.
    return text_;
  }

  // A from of 0 means not dispatched yet and gives 0. Otherwise the result is in whole
  // milliseconds and not below 0: from 10.0 to 10.25 gives 250.
  static std::int64_t milliseconds_since(double from, double now) {
    return from > 0 ? std::max<std::int64_t>(0, static_cast<std::int64_t>((now - from) * 1000)) : 0;
  }

 private:
  const std::string text_;
  const std::weak_ptr<DeliveryObservation> observation_;
};

// Two nulls do not match, so an element that could not be read cannot pass for the expected one.
bool same_element(AxElement* a, AxElement* b) { return a && b && a->same_as(*b); }

// Null in the log means that the event did not happen, as distinct from one after 0 ms.
nlohmann::json null_or_ms(double at, double from) {
  if (at <= 0) return nullptr;
  return std::max<std::int64_t>(0, static_cast<std::int64_t>((at - from) * 1000));
}

}  // namespace

// Seconds on the monotonic clock, so setting the wall clock does not move a deadline.
double monotonic_now() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void schedule_utility(double at, std::function<void()> job) { UtilityQueue::instance().schedule(at, std::move(job)); }

// Predicts the field after length units at location are replaced by inserted, all counted in
// UTF-16 units. From "hello world" with location 6, length 5 and "there" it makes "hello there".
// There is no prediction for an empty insertion, a range outside the text or one that cuts a
// surrogate pair in half.
std::optional<std::u16string> delivery_expected(const std::optional<std::u16string>& before, std::int64_t location,
                                                std::int64_t length, std::u16string_view inserted) {
  if (!before || inserted.empty() || location < 0 || length < 0) return std::nullopt;
  const auto size = static_cast<std::int64_t>(before->size());
  // Compared by subtraction, since location + length could overflow for a huge length.
  if (location > size || length > size - location) return std::nullopt;
  const auto start = static_cast<std::size_t>(location);
  const auto end = static_cast<std::size_t>(location + length);
  if (splits_surrogate_pair(*before, start) || splits_surrogate_pair(*before, end)) return std::nullopt;
  std::u16string expected = before->substr(0, start);
  expected.append(inserted);
  expected.append(before->substr(end));
  return expected;
}

// ---- the observation ------------------------------------------------------------------------------

DeliveryObservation::DeliveryObservation(std::shared_ptr<NativeInput> input, std::shared_ptr<LeaseState> lease,
                                         const DeliveryDurations& durations)
    : deadline(kLargest), input_(std::move(input)), lease_(std::move(lease)), durations_(durations) {}

// The seconds the next read may take: read_budget or the time left to the deadline, whichever is
// smaller, and 0 once the deadline has passed.
double DeliveryObservation::budget() const {
  return std::max(0.0, std::min(durations_.read_budget, deadline - monotonic_now()));
}

// The flags and counters at the top are kept in either case, the metrics per attribute only with
// diagnostics enabled. Their keys separate the two phases, as in baseline.AXValue and
// observe.AXValue.
void DeliveryObservation::record_read(const char* attribute, AxStatus status, double elapsed, double limit,
                                      bool skipped) {
  // The read is recorded after it ends, so its duration is subtracted to get the start.
  if (observing && !skipped && first_read_at == 0) first_read_at = monotonic_now() - elapsed;
  if (skipped) budget_expired = true;
  if (observing && status == AxStatus::CannotComplete && !skipped) ++transient_failures;
  if (!diagnostic_enabled) return;
  const std::string key = std::string(observing ? "observe." : "baseline.") + attribute;
  auto& entry = read_metrics[key];
  if (entry.is_null()) entry = {{"calls", 0}, {"maxMs", 0}, {"skipped", 0}, {"totalMs", 0}};
  const double ms = elapsed * 1000;
  if (skipped) entry["skipped"] = entry["skipped"].get<std::int64_t>() + 1;
  else entry["calls"] = entry["calls"].get<std::int64_t>() + 1;
  entry["lastStatus"] = static_cast<std::int32_t>(status);
  entry["lastLimitMs"] = static_cast<std::int64_t>(limit * 1000);
  if (ms > entry["maxMs"].get<double>()) entry["maxMs"] = ms;
  entry["totalMs"] = entry["totalMs"].get<double>() + ms;
}

// Makes one read under the present budget: sets the time-out on the target, lets the callback read
// and report a status, and records the result. With no target or too little time left the callback
// does not run and the answer is CannotComplete, so callers handle a spent budget like a control
// that did not answer.
template <class Read>
AxStatus DeliveryObservation::budgeted(const char* attribute, AxElement* target, Read&& read) {
  const double limit = budget();
  if (!target || limit < kSmallestRead) {
    record_read(attribute, AxStatus::CannotComplete, 0, limit, true);
    return AxStatus::CannotComplete;
  }
  target->set_messaging_timeout(to_timeout(limit));
  const double started = monotonic_now();
  // Failure stands until the callback reports something else, so a read without a report is not
  // taken for a success.
  AxStatus status = AxStatus::Failure;
  read(*target, status);
  record_read(attribute, status, monotonic_now() - started, limit, false);
  return status;
}

// A value longer than kLongestValue is treated as unreadable, but only an unsupported status sets
// full_unsupported.
std::optional<std::u16string> DeliveryObservation::string_value() {
  std::optional<std::u16string> value;
  const AxStatus status = budgeted("AXValue", element.get(), [&](AxElement& e, AxStatus& s) { value = e.value(&s); });
  if (unsupported_status(status)) full_unsupported = true;
  if (status != AxStatus::NoError || !value || static_cast<std::int64_t>(value->size()) > kLongestValue)
    return std::nullopt;
  return value;
}

// Returns -1 for a failed read, a negative count and a field larger than kReadableField, so
// capture_baseline() needs a single comparison to rule them all out.
std::int64_t DeliveryObservation::character_count() {
  std::optional<std::int64_t> count;
  const AxStatus status = budgeted("AXNumberOfCharacters", element.get(),
                                   [&](AxElement& e, AxStatus& s) { count = e.character_count(&s); });
  if (unsupported_status(status)) range_unsupported = true;
  if (status != AxStatus::NoError || !count || *count < 0 || *count > kReadableField) return -1;
  return *count;
}

std::optional<TextRange> DeliveryObservation::read_range() {
  std::optional<TextRange> range;
  const AxStatus status =
      budgeted("AXSelectedTextRange", element.get(), [&](AxElement& e, AxStatus& s) { range = e.selected_range(&s); });
  if (unsupported_status(status)) caret_unsupported = true;
  if (status != AxStatus::NoError || !range || range->location < 0 || range->length < 0) return std::nullopt;
  return range;
}

// Returns text only when exactly as many UTF-16 units come back as were asked for; a shorter
// answer proves nothing. An empty range succeeds without asking the control. For a range refused
// unread, out_status stays IllegalArgument.
std::optional<std::u16string> DeliveryObservation::range_text(Range wanted, AxStatus* out_status) {
  if (out_status) *out_status = AxStatus::IllegalArgument;
  if (wanted.location < 0 || wanted.length < 0 || wanted.length > kReadableField) return std::nullopt;
  if (wanted.length == 0) {
    if (out_status) *out_status = AxStatus::NoError;
    return std::u16string();
  }
  std::optional<std::u16string> text_read;
  const AxStatus status = budgeted("AXStringForRange", element.get(), [&](AxElement& e, AxStatus& s) {
    text_read = e.string_for_range(TextRange{wanted.location, wanted.length}, &s);
  });
  if (out_status) *out_status = status;
  if (status == AxStatus::ParameterizedAttributeUnsupported || unsupported_status(status)) range_unsupported = true;
  if (status != AxStatus::NoError || !text_read || static_cast<std::int64_t>(text_read->size()) != wanted.length)
    return std::nullopt;
  return text_read;
}

// Records what the field holds before the paste and predicts what it holds afterwards. The range
// baseline covers a window around the selection, the full baseline the whole value of a short
// field. Each requires a prediction that differs from the present text, because otherwise a paste
// that did nothing would look like a success.
void DeliveryObservation::capture_baseline() {
  range_baseline = full_baseline = whole_baseline = baseline_conflict = false;
  count_before = -1;
  context_range = {};
  context_before.reset();
  context_expected.reset();
  full_before.reset();
  // Without a known range, an element or a text there is nothing to predict. The flags cleared
  // above then make observe() end at once with no_baseline.
  if (!positioned || !element || text.empty()) return;
  // budget() looks at deadline, so lending it to the baseline caps all the reads here together.
  // The old value is put back at the end.
  const double previous = deadline;
  deadline = monotonic_now() + durations_.baseline_budget;

  count_before = character_count();
  const std::int64_t location = range.location;
  const std::int64_t length = range.length;
  const bool usable = count_before >= 0 && location >= 0 && length >= 0 && location + length <= count_before;
  if (usable && length <= kContextSelection) {
    // Widens the selection by the margin on both sides, within the field. With a margin of 10,
    // location 50, length 5 and a count of 200, start is 40 and end 65; inside that window the
    // selection then begins at 10, which is what delivery_expected() is given.
    const std::int64_t start = location < kContextMargin + 1 ? 0 : location - kContextMargin;
    const std::int64_t end = std::min(count_before, location + length + kContextMargin);
    context_range = {start, end - start};
    context_before = range_text(context_range);
    context_expected = delivery_expected(context_before, location - start, length, text);
    range_baseline = context_expected && context_expected != context_before;
  }
  const auto text_length = static_cast<std::int64_t>(text.size());
  // A short value needs a short text and a short field after the paste. The second sum is the
  // predicted size: 20 units of which 5 are replaced by 8 give 23.
  const bool short_value = text_length <= kShortText && count_before + text_length - length <= kShortField;
  // A field of up to kTinyField units is read in full even when the text is too long for a
  // short-value proof, since whole_baseline needs that value as well.
  if (usable && count_before <= kShortField && (short_value || count_before <= kTinyField)) {
    full_before = string_value();
    const auto expected = delivery_expected(full_before, location, length, text);
    full_baseline = short_value && full_before && static_cast<std::int64_t>(full_before->size()) == count_before &&
                    expected && expected != full_before;
    // Holds when the window spans the entire field and the two ways of reading it agree. observe()
    // may then recognise text added at the very end by the caret.
    whole_baseline = range_baseline && context_range.location == 0 && context_range.length == count_before &&
                     full_before && static_cast<std::int64_t>(full_before->size()) == count_before &&
                     full_before == context_before;
    if (full_before && context_before && context_range.location >= 0 &&
        context_range.location + context_range.length <= static_cast<std::int64_t>(full_before->size())) {
      // Both reads cover the same stretch of the field. If they differ, its answers cannot serve
      // as proof, and observe() stops before its first poll.
      baseline_conflict = full_before->substr(static_cast<std::size_t>(context_range.location),
                                              static_cast<std::size_t>(context_range.length)) != *context_before;
    }
  }
  deadline = previous;
}

// Runs after the clipboard has been written and before the paste is posted. A field that changed
// in the meantime would make the prediction wrong. The flags can only be lost here, not gained.
void DeliveryObservation::revalidate_baseline() {
  const double previous = deadline;
  deadline = monotonic_now() + durations_.baseline_budget;
  // context_before holds a text whenever range_baseline is set, so a failed read compares unequal
  // and drops the baseline.
  if (range_baseline) range_baseline = character_count() == count_before && range_text(context_range) == context_before;
  if (full_baseline || whole_baseline) {
    const bool same = string_value() == full_before;
    full_baseline = full_baseline && same;
    whole_baseline = whole_baseline && same;
  }
  deadline = previous;
}

// Says whether the observed control is still the one pasted into: 1 for yes, 0 for a definite
// change, which ends the observation, and -1 for a read that failed and may succeed at the next
// poll. The cheap desktop checks come before the reads from the target, and route_reason names the
// check that decided.
int DeliveryObservation::route_state() {
  Desktop& desktop = input_->desktop();
  const auto decide = [&](const char* why, int answer) {
    route_reason = why;
    return answer;
  };
  const auto continuity = [&] {
    const auto front = desktop.frontmost_application();
    return !desktop.secure_input_active() && front && front->pid == pid && input_->interaction_epoch() == epoch;
  };
  if (!element) return decide("no_control", 0);
  if (!desktop.accessibility_trusted()) return decide("permission_unavailable", 0);
  if (desktop.secure_input_active()) return decide("secure_input", 0);
  const auto front = desktop.frontmost_application();
  if (!front || front->pid != pid) return decide("app_changed", 0);
  if (input_->interaction_epoch() != epoch) return decide("interaction_changed", 0);

  AxRef focused;
  // The element call gives no status of its own here, so one is derived from whether an element
  // came back.
  const auto read_focus = [&](AxRef source) {
    if (!source) return;
    budgeted("AXFocusedUIElement", source.get(), [&](AxElement& e, AxStatus& s) {
      focused = AxRef(e.focused_ui_element());
      s = focused ? AxStatus::NoError : AxStatus::CannotComplete;
    });
  };
  const double limit = budget();
  if (limit >= kSmallestRead) read_focus(desktop.application_element(pid, to_timeout(limit)));
  // The system-wide element is asked only when the application named none. The budget is computed
  // again because the first read may have used part of the time.
  if (!focused && budget() >= kSmallestRead) read_focus(desktop.system_wide_element(to_timeout(budget())));
  if (!focused) return decide("focus_unreadable", -1);
  if (!same_element(focused.get(), element.get())) return decide("control_changed", 0);

  AxRef current_window;
  budgeted("AXWindow", element.get(), [&](AxElement& e, AxStatus& s) {
    current_window = AxRef(e.window());
    // Recorded as NoValue, which record_read() does not count as a transient failure.
    s = current_window ? AxStatus::NoError : AxStatus::NoValue;
  });
  // The same fallback as in target_window(), but within the read budget and recorded in the
  // metrics.
  if (!current_window && budget() >= kSmallestRead) {
    if (AxRef app = desktop.application_element(pid, to_timeout(budget())))
      budgeted("AXFocusedWindow", app.get(), [&](AxElement& e, AxStatus& s) {
        current_window = AxRef(e.focused_window());
        s = current_window ? AxStatus::NoError : AxStatus::NoValue;
      });
  }
  if (!current_window) return decide("window_unreadable", -1);
  if (!same_element(current_window.get(), window.get())) return decide("window_changed", 0);

  std::optional<std::string> role;
  std::optional<std::string> subrole;
  const AxStatus role_status = budgeted("AXRole", element.get(), [&](AxElement& e, AxStatus& s) {
    role = e.role();
    s = role ? AxStatus::NoError : AxStatus::CannotComplete;
  });
  const AxStatus subrole_status = budgeted("AXSubrole", element.get(), [&](AxElement& e, AxStatus& s) {
    subrole = e.subrole();
    s = subrole ? AxStatus::NoError : AxStatus::NoValue;
  });
  if (role == kSecureTextFieldRole || subrole == kSecureTextFieldRole) return decide("secure_control", 0);
  // Without a readable role a secure field cannot be ruled out, so the answer is -1 and not 1. A
  // missing or unsupported subrole is acceptable.
  if (role_status != AxStatus::NoError || (subrole_status != AxStatus::NoError && subrole_status != AxStatus::NoValue &&
                                           subrole_status != AxStatus::AttributeUnsupported))
    return decide("security_read_unavailable", -1);
  // The reads above take time. If the user switched application or interacted meanwhile, their
  // answers no longer describe one moment, so the desktop checks are repeated.
  if (!continuity()) return decide("continuity_changed_during_read", 0);
  return decide("valid", 1);
}

// Polls on the calling thread until there is proof, the target has changed, a needed read turns
// out unsupported or the deadline passes. Proof requires a valid route, an empty selection right
// behind the inserted text, and text equal to the prediction. A paste of 5 units at location 6
// must leave the caret at 11 with length 0.
bool DeliveryObservation::observe() {
  observer_started_at = monotonic_now();
  observing = true;
  observed_count = -1;
  observed_caret = {};
  reason = "no_baseline";
  if (!element || (!range_baseline && !full_baseline) || baseline_conflict) return false;
  if (monotonic_now() >= deadline) {
    reason = "deadline_before_read";
    return false;
  }
  const auto text_length = static_cast<std::int64_t>(text.size());
  const std::int64_t caret_after = range.location + text_length;
  while (monotonic_now() < deadline) {
    const int route = route_state();
    if (route == 0) {
      reason = "target_changed";
      return false;
    }
    // With -1 nothing is read and the loop goes on to the pause, so a target that is busy for a
    // moment gets another chance.
    if (route == 1) {
      const auto caret = read_range();
      observed_caret_valid = caret.has_value();
      observed_caret = caret ? Range{caret->location, caret->length} : Range{};
      const bool at_end = caret && caret->length == 0 && caret->location == caret_after;
      observed_count = range_baseline ? character_count() : -1;

      bool range_proof = false;
      bool range_agrees = true;
      // Until the caret stands behind the inserted text no text is read, and neither proof can
      // arise.
      if (range_baseline && at_end) {
        const auto after = range_text({context_range.location, static_cast<std::int64_t>(context_expected->size())});
        bool visible = false;
        // Adding "lo" to "hel" leaves the common part of old and predicted text unchanged, so
        // comparing it would show no edit. When the baseline is the whole field, a caret at 5
        // beyond the old count of 3 shows the edit instead.
        if (whole_baseline && caret->location > count_before) {
          visible = true;
        } else {
          // Old and predicted text must differ within their common length. If the prediction only
          // adds units at the end of the window, the same units may have stood there before the
          // paste, just beyond the part that was read.
          const std::size_t common = std::min(context_before->size(), context_expected->size());
          visible = context_before->compare(0, common, *context_expected, 0, common) != 0;
        }
        range_proof = after == context_expected && visible;
        // A range that could not be read is missing evidence, not a contradiction.
        range_agrees = !after || after == context_expected;
      }
      bool short_proof = false;
      bool agrees = range_agrees;
      if (full_baseline && at_end) {
        const auto current = string_value();
        const auto expected = delivery_expected(full_before, range.location, range.length, text);
        short_proof = current && current == expected && current != full_before;
        // The old value also counts as agreeing, since the target may not have handled the paste
        // yet. A third value is a conflict, which blocks the proof for this poll, though polling
        // goes on.
        if (current) agrees = range_agrees && (current == expected || current == full_before);
      }
      if (!agrees) {
        reason = "conflicting_read";
      } else if (!range_proof && !short_proof) {
        reason = "no_write_proof";
      } else {
        // A single match may be a passing state, so caret and route are read again. The deadline
        // is checked before and after the route because that check can take several reads.
        const auto again = read_range();
        if (again && again->location == caret->location && again->length == 0 && monotonic_now() < deadline &&
            route_state() == 1 && monotonic_now() < deadline) {
          proof_at = monotonic_now();
          reason = range_proof ? "verified_range_edit" : "verified_short_value";
          return true;
        }
        reason = "no_write_proof";
      }
      // Without the caret at_end cannot hold, and without range reads only the full baseline can
      // still give proof. Further polling would not change either.
      if (caret_unsupported || (range_unsupported && !full_baseline)) {
        reason = "read_unsupported";
        return false;
      }
    }
    const double now = monotonic_now();
    if (now < deadline) {
      // Polls at the quick pace up to quick_deadline and slowly after it, but does not sleep past
      // the deadline: with 0.03 s left, a pause of 0.1 s is cut to 0.03 s.
      const double pause =
          std::min(deadline - now, now < quick_deadline ? durations_.quick_poll : durations_.slow_poll);
      std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    }
  }
  return false;
}

// While clipboard_deadline is unset, the general deadline takes its place.
double DeliveryObservation::clipboard_release_at() const {
  return clipboard_deadline > 0 ? clipboard_deadline : deadline;
}

// For callers that do not hold the lease mutex, such as the timer. Code that already holds it
// calls restore_clipboard_locked().
void DeliveryObservation::restore_clipboard_now() {
  MutexLock lock(lease_->mutex);
  restore_clipboard_locked(*lease_);
}

void DeliveryObservation::restore_clipboard_locked(LeaseState& lease) {
  // A lease already ended, or taken over by a later paste, is not this observation's to end.
  if (lease.current.lock().get() != this) return;
  Desktop& desktop = input_->desktop();
  // An unchanged count means that nobody has written since this paste did. Otherwise the clipboard
  // has newer content, which must not be overwritten with the snapshot.
  const bool owned = desktop.clipboard_change_count() == lease.version;
  if (diagnostic_enabled && diagnostics_on()) {
    diagnostic_line({{"phase", "clipboardLeaseEnd"},
                     {"id", task_id.load()},
                     {"attempt", attempt_id},
                     {"sinceDispatchMs", PasteProvider::milliseconds_since(dispatched_at, monotonic_now())},
                     {"owned", owned},
                     {"restoreRequested", lease.restore}});
  }
  if (owned && lease.restore) desktop.write_clipboard(lease.snapshot);
  // The lease ends whether or not anything was written back. With current reset, a later call from
  // the timer or from finish_clipboard() returns at the check above.
  lease.restore = false;
  lease.snapshot.clear();
  lease.current.reset();
}

void DeliveryObservation::finish_clipboard(bool proven) {
  MutexLock lock(lease_->mutex);
  finish_clipboard_locked(*lease_, proven);
}

// Proof ends the lease at once, since the target has its text. Without proof the target may still
// be about to read the clipboard, so the pasted text stays there until clipboard_release_at().
void DeliveryObservation::finish_clipboard_locked(LeaseState& lease, bool proven) {
  if (proven || clipboard_release_at() <= monotonic_now()) {
    restore_clipboard_locked(lease);
    return;
  }
  // paste_into_target() sets this flag together with its own timer, so no second timer is
  // scheduled after a normal dispatch.
  if (lease_expiration_scheduled) return;
  lease_expiration_scheduled = true;
  // The timer keeps the observation, and with it the user's clipboard, until the lease ends.
  schedule_utility(clipboard_release_at(), [self = shared_from_this()] { self->restore_clipboard_now(); });
}

// Reports lengths, positions, times and reasons, but not the text. If observe() has not run, its
// start falls back to the present time, so observationMs is 0 and queueMs is the time since
// dispatch.
nlohmann::json DeliveryObservation::diagnostic_payload(bool proven) const {
  const double now = monotonic_now();
  const double started = observer_started_at > 0 ? observer_started_at : now;
  return {{"phase", "confirmationFinal"},
          {"id", task_id.load()},
          {"attempt", attempt_id},
          {"pid", pid},
          {"evidence", proven ? "confirmed" : "unconfirmed"},
          {"reason", reason ? reason : "unknown"},
          {"routeReason", route_reason ? route_reason : "not_observed"},
          {"containsText", false},
          {"rangeBaseline", range_baseline},
          {"shortValueBaseline", full_baseline},
          {"baselineConflict", baseline_conflict},
          {"insertLength", text.size()},
          {"baselineCount", count_before},
          {"observedCount", observed_count},
          {"observedCaretValid", observed_caret_valid},
          {"observedCaretLocation", observed_caret.location},
          {"observedSelectionLength", observed_caret.length},
          {"queueMs", std::max<std::int64_t>(0, static_cast<std::int64_t>((started - dispatched_at) * 1000))},
          {"observationMs", std::max<std::int64_t>(0, static_cast<std::int64_t>((now - started) * 1000))},
          {"firstProofMs", null_or_ms(proof_at, dispatched_at)},
          {"clipboardRequestedMs", null_or_ms(clipboard_requested_at.load(), dispatched_at)},
          {"reads", read_metrics.is_object() ? read_metrics : nlohmann::json::object()}};
}

// ---- the delivery --------------------------------------------------------------------------------

Delivery::Delivery(std::shared_ptr<NativeInput> input, DeliveryDurations durations)
    : input_(std::move(input)), durations_(durations), lease_(std::make_shared<LeaseState>()) {}

// Makes up for missing readings: a paste without an element, or with a range that cannot be read,
// goes ahead only when this holds.
bool Delivery::window_only_allowed() { return input_->tap_running() && input_->lifecycle_started(); }

// Checks that a paste would reach the captured target now. With an element, the focused element
// must be the same one; without it only the window is compared. The epoch comes last, so an
// interaction during the slower reads still fails the check.
bool Delivery::paste_route_valid(std::int32_t pid, AxElement* element, AxElement* window, std::uint64_t epoch) {
  Desktop& desktop = this->desktop();
  const InputDurations& timeouts = input_->durations();
  AxRef focused;
  if (element) {
    focused = focused_element(*input_, pid);
    if (!same_element(focused.get(), element)) return false;
  } else if (!window_only_allowed()) {
    return false;
  }
  AxRef current_window = target_window(desktop, pid, focused.get(), timeouts);
  if (!same_element(current_window.get(), window)) return false;
  if (!desktop.accessibility_trusted()) return false;
  const auto front = desktop.frontmost_application();
  if (!front || front->pid != pid) return false;
  if (desktop.secure_input_active() || (element && element_is_secure(desktop, *element))) return false;
  return input_->interaction_epoch() == epoch;
}

// A missing attribute does not refuse by itself; only a definite answer does. A role on the list
// is still accepted if the element calls itself editable. So an AXStaticText that says nothing
// about being editable is refused, while a control that answers none of the four questions passes.
bool Delivery::editable_target(AxElement& element) {
  static constexpr std::string_view kRefused[] = {"AXButton",      "AXCheckBox", "AXRadioButton", "AXMenuItem",
                                                  "AXPopUpButton", "AXSlider",   "AXStaticText",  "AXImage"};
  const auto role = element.role();
  const auto editable = element.editable();
  const auto enabled = element.enabled();
  const auto read_only = element.read_only();
  const bool role_ok = !role || std::find(std::begin(kRefused), std::end(kRefused), *role) == std::end(kRefused);
  return editable != false && enabled != false && read_only != true && (role_ok || editable == true);
}

bool Delivery::same_target_window(std::int32_t pid, AxElement* element, AxElement* window) {
  if (!window) return false;
  AxRef current = target_window(desktop(), pid, element, input_->durations());
  return same_element(current.get(), window);
}

bool Delivery::target_still_focused(std::int32_t pid, AxElement* element) {
  const auto front = desktop().frontmost_application();
  if (!front || front->pid != pid || !element) return false;
  AxRef focused = focused_element(*input_, pid);
  return same_element(focused.get(), element);
}

// Belongs to no observation, so it has its own length limit and runs under the time-out the
// element already carries, not under budget().
std::optional<std::u16string> Delivery::control_value(AxElement& element) {
  AxStatus status = AxStatus::Failure;
  auto value = element.value(&status);
  if (status != AxStatus::NoError || !value || static_cast<std::int64_t>(value->size()) > kLongestControlValue)
    return std::nullopt;
  return value;
}

// Asks the control for the range first. If that fails or has the wrong length, the range is cut
// from the whole value, which helps with controls that offer only the value.
std::optional<std::u16string> Delivery::text_in_range(AxElement& element, std::int64_t location, std::int64_t length) {
  if (location < 0 || length < 0) return std::nullopt;
  if (length == 0) return std::u16string();
  AxStatus status = AxStatus::Failure;
  auto text = element.string_for_range(TextRange{location, length}, &status);
  if (status == AxStatus::NoError && text && static_cast<std::int64_t>(text->size()) == length) return text;
  const auto value = control_value(element);
  const auto size = value ? static_cast<std::int64_t>(value->size()) : -1;
  if (!value || location > size || length > size - location) return std::nullopt;
  return value->substr(static_cast<std::size_t>(location), static_cast<std::size_t>(length));
}

// Pastes into a target captured earlier. With an element, the control must still match the
// capture; the checks are all made before the decision, so the trace can show which ones failed.
// Without an element the window decides, and a control that has become readable since is checked
// and used.
int Delivery::insert_frozen_target(std::int32_t pid, AxElement* element, AxElement* window, std::uint64_t epoch,
                                   std::int64_t location, std::int64_t length, const char* text, bool restore,
                                   std::shared_ptr<DeliveryObservation>* out) {
  if (out) out->reset();
  if (!window || !text) return QV_PASTE_NOT_DISPATCHED;
  const std::string inserted = quorvel::text::to_valid_utf8(text);
  Desktop& desktop = this->desktop();
  if (element) {
    const auto current = selected_range_read(*element, nullptr);
    const bool frozen_known = location >= 0 && length >= 0;
    // A range unknown on either side does not refuse here. If it cannot be read again,
    // paste_into_target() goes on only when window_only_allowed() holds.
    const bool range_matches =
        !frozen_known || !current || (current->location == location && current->length == length);
    const bool unchanged = input_->interaction_epoch() == epoch;
    const bool editable = editable_target(*element);
    const bool same_window = same_target_window(pid, element, window);
    const bool focused = paste_route_valid(pid, element, window, epoch);
    const bool secure = element_is_secure(desktop, *element);
    if (unchanged && editable && same_window && focused && !secure && range_matches) {
      if (inserted.empty()) return QV_PASTE_NOT_DISPATCHED;
      return paste_into_target(pid, element, window, inserted, restore, location, length, epoch, false, out);
    }
    input_->trace().write(element, "frozenTargetRejected",
                          {{"rangeAvailable", current.has_value()},
                           {"rangeMatches", range_matches},
                           {"sameWindow", same_window},
                           {"focused", focused},
                           {"editable", editable},
                           {"secure", secure},
                           {"unchanged", unchanged}});
    return QV_PASTE_NOT_DISPATCHED;
  }
  if (!paste_route_valid(pid, nullptr, window, epoch) || inserted.empty()) return QV_PASTE_NOT_DISPATCHED;
  // Focus may have become readable since the capture, in which case the control must pass the
  // element checks too. The range -1, -1 says that there is no frozen range to compare with.
  AxRef focused = focused_element(*input_, pid);
  if (focused) {
    if (!same_target_window(pid, focused.get(), window) || !editable_target(*focused) ||
        element_is_secure(desktop, *focused) || !paste_route_valid(pid, focused.get(), window, epoch))
      return QV_PASTE_NOT_DISPATCHED;
    return paste_into_target(pid, focused.get(), window, inserted, restore, -1, -1, epoch, false, out);
  }
  return paste_into_target(pid, nullptr, window, inserted, restore, -1, -1, epoch, false, out);
}

// The order matters: check the target, record the baseline, claim the lease, save the user's
// clipboard, write the new one, check everything again, then post the paste. Each step can take
// time or fail, and a return before the post means that nothing was pasted. Once the clipboard has
// been written, those returns also put the saved one back where a restore applies and the
// clipboard is still ours.
int Delivery::paste_into_target(std::int32_t pid, AxElement* element, AxElement* window, const std::string& text,
                                bool restore, std::int64_t location, std::int64_t length, std::uint64_t epoch,
                                bool range_required, std::shared_ptr<DeliveryObservation>* out) {
  if (out) out->reset();
  Desktop& desktop = this->desktop();
  if (!paste_route_valid(pid, element, window, epoch)) return QV_PASTE_NOT_DISPATCHED;

  const bool frozen_known = location >= 0 && length >= 0;
  std::optional<TextRange> current;
  AxStatus range_status = AxStatus::CannotComplete;
  const double read_started = monotonic_now();
  if (element) current = selected_range_read(*element, &range_status);
  const double read_elapsed = monotonic_now() - read_started;
  std::optional<std::u16string> selected;
  if (current) {
    // The paste replaces whatever is selected, so a selection other than the frozen one must
    // refuse it.
    if (frozen_known && (current->location != location || current->length != length)) return QV_PASTE_NOT_DISPATCHED;
    // Kept for the comparison just before dispatch, since the same range can hold other text by
    // then.
    if (current->length > 0) selected = text_in_range(*element, current->location, current->length);
  } else {
    if (frozen_known && range_required) return QV_PASTE_NOT_DISPATCHED;
    if (!window_only_allowed()) return QV_PASTE_NOT_DISPATCHED;
  }

  auto observation = std::make_shared<DeliveryObservation>(input_, lease_, durations_);
  observation->diagnostic_enabled = diagnostics_on();
  // The range was read before the observation existed, so its timing is handed in afterwards.
  observation->record_read("AXSelectedTextRange", range_status, read_elapsed,
                           input_->durations().element_timeout.count() / 1000.0, false);
  observation->attempt_id = ++attempts_;
  observation->pid = pid;
  observation->epoch = epoch;
  if (element) {
    // The AxRef takes over one reference. The caller keeps its own, so another one is added first;
    // the window below is handled the same way.
    element->retain();
    observation->element = AxRef(element);
  }
  window->retain();
  observation->window = AxRef(window);
  observation->application = desktop.application_element(pid, input_->durations().element_timeout);
  observation->text = to_utf16(text);  // what the observation compares with the field
  observation->positioned = current.has_value();
  if (current) observation->range = {current->location, current->length};
  // Done before the lease mutex is taken, because these reads can last as long as the baseline
  // budget.
  observation->capture_baseline();

  // Held until the function returns, so neither a timer nor another paste can change the lease
  // between this check and the dispatch.
  MutexLock lease_lock(lease_->mutex);
  if (auto holder = lease_->current.lock()) {
    // A lease still running refuses the new paste. An expired one is ended here without waiting
    // for its timer, so that the snapshot below holds the user's clipboard and not the previous
    // pasted text.
    if (holder->clipboard_release_at() > monotonic_now()) return QV_PASTE_NOT_DISPATCHED;
    holder->restore_clipboard_locked(*lease_);
  }
  const std::int64_t count_before = desktop.clipboard_change_count();
  const bool restore_requested = restore;
  ClipboardItems snapshot;
  if (restore) {
    ClipboardSnapshot read = desktop.read_clipboard(kSnapshotBytes, durations_.snapshot_window);
    if (read.outcome != ClipboardSnapshot::Outcome::Read) {
      // A clipboard too large or unreadable to keep is left as it is and nothing is pasted; an owner
      // too slow to answer in time must not hold the text back: it is pasted without a restore.
      const bool timed_out = read.outcome == ClipboardSnapshot::Outcome::TimedOut;
      input_->trace().write(element ? element : window, "clipboardSnapshotFailed",
                            {{"reason", read.outcome == ClipboardSnapshot::Outcome::TooLarge ? "tooLarge"
                                        : timed_out                                          ? "timedOut"
                                                                                             : "unreadable"},
                             {"pasteWithoutRestore", timed_out}});
      if (!timed_out) return QV_PASTE_CLIPBOARD_UNKEPT;
      restore = false;
    } else {
      snapshot = std::move(read.items);
    }
  }
  // A changed count means that someone wrote to the clipboard during the snapshot. Pasting now
  // would destroy content that was not saved.
  if (desktop.clipboard_change_count() != count_before) return QV_PASTE_NOT_DISPATCHED;
  // The provider hands out the text on request, which is how the observation learns when the
  // clipboard was read.
  auto provider = std::make_shared<PasteProvider>(text, observation);
  const auto version = desktop.write_clipboard_lazily(provider);
  if (!version) {
    // Written back only while the count is still the earlier one, so content that somebody else
    // has put there survives.
    if (restore && desktop.clipboard_change_count() == count_before) desktop.write_clipboard(snapshot);
    return QV_PASTE_NOT_DISPATCHED;
  }
  input_->trace().write(
      element ? element : window, "clipboardPrepared",
      {{"prepared", true}, {"restoreRequested", restore_requested}, {"snapshotAvailable", restore ? 1 : 0}});

  observation->revalidate_baseline();

  // Undoes the clipboard write on the failure paths, but only while our version is still there.
  // The snapshot is captured by reference and must hold the items at the moment of the call.
  const auto put_back = [&] {
    if (restore && desktop.clipboard_change_count() == *version) desktop.write_clipboard(snapshot);
  };
  // The snapshot and the clipboard write may have taken long enough for the user to move on, so
  // permission, clipboard, epoch and route are all checked once more.
  bool still = desktop.post_event_allowed() && desktop.clipboard_change_count() == *version &&
               input_->interaction_epoch() == epoch && paste_route_valid(pid, element, window, epoch);
  // The baseline does not cover this, as it may be missing: the paste must replace the very
  // selection read at the start, with the same range and the same text.
  if (still && current) {
    const auto again = selected_range_read(*element, nullptr);
    still = again && *again == *current;
    if (still && selected) still = text_in_range(*element, current->location, current->length) == selected;
  }
  if (!still) {
    put_back();
    return QV_PASTE_NOT_DISPATCHED;
  }

  if (observation->diagnostic_enabled) observation->focus_at_dispatch = input_->trace().focus_read();
  // Stamped before the event is posted, so the times logged and the three limits below count from
  // the same moment.
  observation->dispatched_at = monotonic_now();
  observation->quick_deadline = observation->dispatched_at + durations_.quick_window;
  observation->deadline = observation->dispatched_at + durations_.observation_window;
  observation->clipboard_deadline = observation->dispatched_at + durations_.clipboard_window;
  observation->clipboard_provider = provider;
  // From here the lease owns the saved clipboard, and the local variable is not usable until the
  // items are moved back.
  lease_->snapshot = std::move(snapshot);
  lease_->version = *version;
  lease_->restore = restore;
  lease_->current = observation;
  observation->lease_expiration_scheduled = true;
  // The lease timer keeps the observation, and with it the user's clipboard, until the lease ends,
  // even when whoever observes it lets it go before.
  schedule_utility(observation->clipboard_deadline, [observation] { observation->restore_clipboard_now(); });
  if (!desktop.post_paste(pid, kOwnEventMarker)) {
    // The keyboard focus left the target at the last moment: nothing was pasted.
    snapshot = std::move(lease_->snapshot);
    // The failure branch has moved the items back into snapshot, which put_back() reads.
    put_back();
    lease_->snapshot.clear();
    lease_->restore = false;
    // The timer is already scheduled and cannot be recalled. With current reset it finds that the
    // lease is not its own and does nothing.
    lease_->current.reset();
    return QV_PASTE_NOT_DISPATCHED;
  }
  input_->trace().write(element ? element : window, "pasteDispatched",
                        {{"route", "pid"}, {"eventObjectsCreated", 1}, {"dispatched", true}});
  // A caller that takes the observation can end the lease early through observe_insertion().
  // Otherwise it runs until its timer.
  if (out) *out = observation;
  else observation->finish_clipboard_locked(*lease_, false);
  return QV_PASTE_DISPATCHED;
}

// Blocks while the observation polls, then ends the lease at once on proof or leaves it to its
// time. Without proof the answer is QV_PASTE_DISPATCHED and not a failure, because the paste was
// sent and may still have worked.
int Delivery::observe_insertion(const std::shared_ptr<DeliveryObservation>& observation, std::uint64_t task_id) {
  if (!observation) return QV_PASTE_DISPATCHED;
  observation->task_id = task_id;
  const bool proven = observation->observe();
  if (observation->diagnostic_enabled && diagnostics_on()) diagnostic_line(observation->diagnostic_payload(proven));
  observation->finish_clipboard(proven);
  return proven ? QV_PASTE_PROVEN : QV_PASTE_DISPATCHED;
}

// For a caller that will not observe. The clipboard is still kept for its full time, since the
// target may not have read it yet.
void Delivery::release_insertion(const std::shared_ptr<DeliveryObservation>& observation) {
  if (observation) observation->finish_clipboard(false);
}

// The slot also counts as free when the holder's time is up but its timer has not run yet.
bool Delivery::insertion_slot_available() {
  MutexLock lock(lease_->mutex);
  auto holder = lease_->current.lock();
  return !holder || holder->clipboard_release_at() <= monotonic_now();
}

void Delivery::wait_insertion_slot() {
  while (!insertion_slot_available()) std::this_thread::sleep_for(durations_.slot_poll);
  // The wait holds no mutex between polls, so the holder can end its lease meanwhile. An expired
  // lease that is still in place is ended here. The slot is not reserved: another paste can take
  // it first, which is why paste_into_target() checks again.
  MutexLock lock(lease_->mutex);
  if (auto holder = lease_->current.lock(); holder && holder->clipboard_release_at() <= monotonic_now())
    holder->restore_clipboard_locked(*lease_);
}

bool Delivery::activate_target(std::int32_t pid, AxElement* element, AxElement* window) {
  Desktop& desktop = this->desktop();
  if (!element || !window || element_is_secure(desktop, *element)) return false;
  const auto front = desktop.frontmost_application();
  // Being frontmost is not enough: the same element must have the focus, in the same window.
  if (front && front->pid == pid) return target_still_focused(pid, element) && same_target_window(pid, element, window);
  // Activating another application on behalf of the user is not offered by this desktop: only a
  // target that is still frontmost counts as active.
  return false;
}

bool Delivery::hand_over_clipboard() {
  {
    // Ends the current lease even before its time, so a clipboard that is due to be restored is
    // back in place before the hand-over. The mutex is released first, as the hand-over is given a
    // time window of its own.
    MutexLock lock(lease_->mutex);
    if (auto holder = lease_->current.lock()) holder->restore_clipboard_locked(*lease_);
  }
  return desktop().hand_over_clipboard(durations_.handover_window);
}

bool Delivery::copy_text(const char* text) {
  // Text that is not valid UTF-8 is refused here, whereas the paste functions convert it first.
  if (!text || !quorvel::text::valid_utf8(text)) return false;
  return desktop().write_clipboard_text(text);
}

// Returns JSON with the selected text, its location and length in UTF-16 units and, where it can
// be read, the whole value. deliver_selection() takes the same four back to check that nothing has
// changed. An empty selection is a valid answer with an empty text.
std::optional<std::string> Delivery::read_selection(std::int32_t pid, AxElement* element) {
  Desktop& desktop = this->desktop();
  if (!element || pid == desktop.current_process_id() || !desktop.accessibility_trusted() ||
      element_is_secure(desktop, *element))
    return std::nullopt;
  AxRef focused = focused_element(*input_, pid);
  if (!same_element(focused.get(), element)) return std::nullopt;
  const auto range = selected_range_read(*element, nullptr);
  if (!range || range->length > kLongestSelection) return std::nullopt;
  std::optional<std::u16string> selected;
  if (range->length == 0) {
    selected = std::u16string();
  } else {
    AxStatus status = AxStatus::Failure;
    selected = element->selected_text(&status);
    if (status != AxStatus::NoError) selected.reset();
  }
  // Range and text come from separate reads, so their lengths must agree. If 5 units are selected
  // and 4 come back, the text is read again by range.
  if (!selected || static_cast<std::int64_t>(selected->size()) != range->length) {
    selected = text_in_range(*element, range->location, range->length);
    if (!selected) return std::nullopt;
  }
  if (static_cast<std::int64_t>(selected->size()) != range->length) return std::nullopt;
  nlohmann::json answer = {{"text", to_utf8(*selected)}, {"location", range->location}, {"length", range->length}};
  if (const auto original = control_value(*element)) answer["originalValue"] = to_utf8(*original);
  return answer.dump();
}

// Replaces a selection read earlier or inserts behind it, depending on mode. The control must
// still hold the same text at the same place. The selection is set where needed and confirmed, and
// paste_into_target() does the rest with range_required, so a range that cannot be read then
// refuses the paste.
int Delivery::deliver_selection(std::int32_t pid, AxElement* element, AxElement* window, std::int64_t location,
                                std::int64_t length, const char* selected_text, const char* original_value,
                                const char* new_text, std::uint32_t mode, std::shared_ptr<DeliveryObservation>* out) {
  if (out) out->reset();
  if (!element || !selected_text || !new_text) return QV_PASTE_NOT_DISPATCHED;
  Desktop& desktop = this->desktop();
  // The low byte asks for replacing, the next one for restoring: 0x0100 inserts behind the
  // selection and restores the clipboard.
  const bool replace = (mode & 0xFF) != 0;    // QV_SELECTION_REPLACE
  const bool restore = (mode & 0xFF00) != 0;  // QV_SELECTION_RESTORE
  if (!target_still_focused(pid, element) || !same_target_window(pid, element, window) ||
      element_is_secure(desktop, *element) || !editable_target(*element))
    return QV_PASTE_NOT_DISPATCHED;
  // Taken before the text comparisons, so an interaction from here on makes the route check in
  // paste_into_target() fail.
  const std::uint64_t epoch = input_->interaction_epoch();
  const std::u16string selected = to_utf16(selected_text);
  const std::optional<std::u16string> original =
      original_value ? std::optional<std::u16string>(to_utf16(original_value)) : std::nullopt;
  const std::string text = quorvel::text::to_valid_utf8(new_text);
  const auto same_selection = [&] {
    // The length is compared first, which avoids reading a range that cannot match. Given the
    // earlier value, the whole field must be unchanged too, so an edit outside the selection also
    // refuses.
    return static_cast<std::int64_t>(selected.size()) == length &&
           text_in_range(*element, location, length) == selected && (!original || control_value(*element) == original);
  };
  if (!same_selection()) return QV_PASTE_NOT_DISPATCHED;
  // location + length is computed below and must not overflow.
  if (location < 0 || length < 0 || location > std::numeric_limits<std::int64_t>::max() - length)
    return QV_PASTE_NOT_DISPATCHED;
  const auto current = selected_range_read(*element, nullptr);

  TextRange paste{location, length};
  bool set_selection = false;
  if (length == 0) {
    // An empty selection is just a caret: there is nothing to replace, and inserting requires the
    // caret to be still exactly at location.
    if (replace) return QV_PASTE_NOT_DISPATCHED;
    if (!current || *current != TextRange{location, 0} || text.empty()) return QV_PASTE_NOT_DISPATCHED;
  } else {
    // Another non-empty selection means that something else has been selected since, so the paste
    // is refused. An empty or unreadable one is set again below.
    if (current && current->length > 0 && *current != TextRange{location, length}) return QV_PASTE_NOT_DISPATCHED;
    if (text.empty()) return QV_PASTE_NOT_DISPATCHED;
    // Inserting keeps the selected text and places the caret behind it: location 4 and length 3
    // give an empty range at 7.
    if (!replace) paste = TextRange{location + length, 0};
    set_selection = !current || *current != paste;
  }
  if (set_selection && element->set_selected_range(paste) != AxStatus::NoError) return QV_PASTE_NOT_DISPATCHED;

  // A successful status does not show that the control really took the range, so it is read back.
  // Focus, window, secure state and text are checked again because setting the selection took time
  // and may have had effects in the target.
  const auto confirmed = selected_range_read(*element, nullptr);
  if (!confirmed || *confirmed != paste || !target_still_focused(pid, element) ||
      !same_target_window(pid, element, window) || element_is_secure(desktop, *element) ||
      text_in_range(*element, location, length) != selected || (original && control_value(*element) != original))
    return QV_PASTE_NOT_DISPATCHED;
  return paste_into_target(pid, element, window, text, restore, paste.location, paste.length, epoch, true, out);
}

}  // namespace quorvel::native
