// Delivery of a text into a frozen insertion target: the paste through a leased clipboard, the
// observation that proves the text arrived, the restoring of the user's clipboard, reading and
// replacing a selection, and the plain copy. Only one paste holds the clipboard at a time (the
// insertion slot); the lease lock guards the current lease with the user's clipboard it puts back,
// each paste's snapshot and write, and every restore. All functions block on accessibility reads and are called off the
// main thread; an observation is used by one thread at a time (the paste's, then the observer's).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/mutex.hpp"
#include "native/desktop/desktop.hpp"
#include "native/input/native_input.hpp"

namespace quorvel::native {

// Seconds of the monotonic clock.
double monotonic_now() noexcept;

struct DeliveryDurations {
  double read_budget = 0.03;        // per accessibility read of an observation
  double baseline_budget = 0.09;    // the baseline and its revalidation, each
  double quick_window = 0.15;       // fast polling after the dispatch
  double observation_window = 2.5;  // end of observation after the dispatch
  double clipboard_window = 3.0;    // end of the clipboard lease after the dispatch
  double quick_poll = 0.02;
  double slow_poll = 0.08;
  std::chrono::milliseconds slot_poll{10};
  // One deadline for reading the whole user's clipboard before a paste; past it the paste goes on
  // without restoring it.
  std::chrono::milliseconds snapshot_window{1000};
  // How long the program's end waits for the clipboard manager to take the clipboard.
  std::chrono::milliseconds handover_window{3000};
  int activation_checks = 12;
  std::chrono::milliseconds activation_pause{20};
};

namespace delivery_limit {
inline constexpr std::size_t kSnapshotBytes = 16'777'216;
inline constexpr std::int64_t kContextMargin = 32;
inline constexpr std::int64_t kContextSelection = 4'096;
inline constexpr std::int64_t kShortField = 4'096;
inline constexpr std::int64_t kShortText = 1'024;
inline constexpr std::int64_t kTinyField = 64;
inline constexpr std::int64_t kReadableField = 262'144;
inline constexpr std::int64_t kLongestValue = 4'096;
inline constexpr std::int64_t kLongestSelection = 24'000;
inline constexpr std::int64_t kLongestControlValue = 262'144;
}  // namespace delivery_limit

// The text of `before` with `range` replaced by `inserted`; nothing when the range does not lie in
// the text, splits a surrogate pair, or the inserted text is empty.
std::optional<std::u16string> delivery_expected(const std::optional<std::u16string>& before, std::int64_t location,
                                                std::int64_t length, std::u16string_view inserted);

class Delivery;
class DeliveryObservation;

// The clipboard lease of one Delivery: the paste holding it and the user's clipboard it puts back.
struct LeaseState {
  Mutex mutex;
  std::weak_ptr<DeliveryObservation> current QV_GUARDED_BY(mutex);
  ClipboardItems snapshot QV_GUARDED_BY(mutex);   // the user's clipboard before the paste
  std::int64_t version QV_GUARDED_BY(mutex) = 0;  // the clipboard's change count after the paste's write
  bool restore QV_GUARDED_BY(mutex) = false;      // the snapshot goes back at the lease's end
};

// One paste attempt from its baseline to the end of its clipboard lease.
class DeliveryObservation : public std::enable_shared_from_this<DeliveryObservation> {
 public:
  struct Range {
    std::int64_t location = -1;
    std::int64_t length = -1;
  };

  DeliveryObservation(std::shared_ptr<NativeInput> input, std::shared_ptr<LeaseState> lease,
                      const DeliveryDurations& durations);

  // ---- target fields, set by the paste
  AxRef element;
  AxRef window;
  AxRef application;
  std::u16string text;
  Range range;
  std::int32_t pid = 0;
  std::uint64_t epoch = 0;
  std::uint64_t attempt_id = 0;
  bool positioned = false;

  // ---- baseline
  std::optional<std::u16string> full_before;
  std::optional<std::u16string> context_before;
  std::optional<std::u16string> context_expected;
  Range context_range;
  std::int64_t count_before = -1;
  bool range_baseline = false;
  bool full_baseline = false;
  bool whole_baseline = false;
  bool baseline_conflict = false;
  bool full_unsupported = false;
  bool range_unsupported = false;
  bool caret_unsupported = false;

  // ---- observation
  std::int64_t observed_count = -1;
  Range observed_caret;
  bool observed_caret_valid = false;
  std::atomic<std::uint64_t> task_id{0};
  bool observing = false;
  bool budget_expired = false;
  std::uint64_t transient_failures = 0;
  const char* reason = "no_baseline";
  const char* route_reason = nullptr;

  // ---- timing
  double deadline;
  double quick_deadline = 0;
  double clipboard_deadline = 0;
  double dispatched_at = 0;
  double observer_started_at = 0;
  double first_read_at = 0;
  double proof_at = 0;
  std::atomic<double> clipboard_requested_at{0};

  // ---- lease
  bool lease_expiration_scheduled = false;
  std::shared_ptr<ClipboardProvider> clipboard_provider;

  // ---- diagnostics
  bool diagnostic_enabled = false;
  nlohmann::json read_metrics = nlohmann::json::object();
  nlohmann::json focus_at_dispatch = nlohmann::json::object();

  // Budgeted reads: each answers the accessibility status and records the read.
  void record_read(const char* attribute, AxStatus status, double elapsed, double limit, bool skipped);
  std::optional<std::u16string> string_value();
  std::int64_t character_count();
  std::optional<TextRange> read_range();
  std::optional<std::u16string> range_text(Range range, AxStatus* status = nullptr);

  void capture_baseline();
  void revalidate_baseline();
  // 1 route valid, 0 target gone, -1 could not tell.
  int route_state();
  // Reads the field back until the deadline; true when the arrival was proven.
  bool observe();

  // ---- the lease; `lease` is this observation's own (its Delivery's)
  double clipboard_release_at() const;
  void restore_clipboard_now();
  // Ends the lease when this observation holds it: the user's clipboard goes back when the paste's
  // text is still on it and a restore was asked for.
  void restore_clipboard_locked(LeaseState& lease) QV_REQUIRES(lease.mutex);
  void finish_clipboard(bool proven);
  void finish_clipboard_locked(LeaseState& lease, bool proven) QV_REQUIRES(lease.mutex);

  // The "confirmationFinal" diagnostics object.
  nlohmann::json diagnostic_payload(bool proven) const;

 private:
  // The budget of the next read in seconds (negative: skip it).
  double budget() const;
  template <class Read>
  AxStatus budgeted(const char* attribute, AxElement* target, Read&& read);

  const std::shared_ptr<NativeInput> input_;
  const std::shared_ptr<LeaseState> lease_;
  const DeliveryDurations durations_;
};

class Delivery : public std::enable_shared_from_this<Delivery> {
 public:
  explicit Delivery(std::shared_ptr<NativeInput> input, DeliveryDurations durations = {});

  NativeInput& input() const noexcept { return *input_; }
  Desktop& desktop() const noexcept { return input_->desktop(); }
  const DeliveryDurations& durations() const noexcept { return durations_; }

  // The answers of native/qv.h (QV_PASTE_*): QV_PASTE_DISPATCHED with `out` holding the observation
  // when a paste was dispatched, QV_PASTE_CLIPBOARD_UNKEPT when the user's clipboard could not be
  // kept, else QV_PASTE_NOT_DISPATCHED.
  int insert_frozen_target(std::int32_t pid, AxElement* element, AxElement* window, std::uint64_t epoch,
                           std::int64_t location, std::int64_t length, const char* text, bool restore,
                           std::shared_ptr<DeliveryObservation>* out);
  // QV_PASTE_PROVEN, or QV_PASTE_DISPATCHED when not proven; ends the lease (at once when proven).
  static int observe_insertion(const std::shared_ptr<DeliveryObservation>& observation, std::uint64_t task_id);
  // Ends a lease that will never be observed, as unproven.
  static void release_insertion(const std::shared_ptr<DeliveryObservation>& observation);
  bool insertion_slot_available();
  void wait_insertion_slot();
  bool activate_target(std::int32_t pid, AxElement* element, AxElement* window);

  // The selection of `element` as a JSON object, or nothing.
  std::optional<std::string> read_selection(std::int32_t pid, AxElement* element);
  int deliver_selection(std::int32_t pid, AxElement* element, AxElement* window, std::int64_t location,
                        std::int64_t length, const char* selected_text, const char* original_value,
                        const char* new_text, std::uint32_t mode, std::shared_ptr<DeliveryObservation>* out);
  bool copy_text(const char* text);
  // At the program's end: a running lease ends at once (the user's clipboard is put back), then the
  // clipboard goes to the clipboard manager where one runs. True when the manager took it.
  bool hand_over_clipboard();

  // ---- checks shared by the paths above
  bool paste_route_valid(std::int32_t pid, AxElement* element, AxElement* window, std::uint64_t epoch);
  bool editable_target(AxElement& element);
  bool same_target_window(std::int32_t pid, AxElement* element, AxElement* window);
  bool target_still_focused(std::int32_t pid, AxElement* element);
  // Pastes `text`, valid UTF-8, as it is.
  int paste_into_target(std::int32_t pid, AxElement* element, AxElement* window, const std::string& text, bool restore,
                        std::int64_t location, std::int64_t length, std::uint64_t epoch, bool range_required,
                        std::shared_ptr<DeliveryObservation>* out);
  std::optional<std::u16string> text_in_range(AxElement& element, std::int64_t location, std::int64_t length);
  std::optional<std::u16string> control_value(AxElement& element);

 private:
  bool window_only_allowed();

  const std::shared_ptr<NativeInput> input_;
  const DeliveryDurations durations_;
  const std::shared_ptr<LeaseState> lease_;
  std::atomic<std::uint64_t> attempts_{0};
};

// Runs `job` at monotonic time `at` on the utility thread (restores at the end of a lease).
void schedule_utility(double at, std::function<void()> job);

}  // namespace quorvel::native
