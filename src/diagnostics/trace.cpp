/*
 * Times the phases of dictation tasks and prints them, along with delivery decisions, as JSON
 * lines on standard error. A start event stores its time in a shared table under task and phase;
 * the matching end event removes it and prints the elapsed time. The UiTerminal event closes
 * whatever the task still has open. Task events run under the table's mutex from the clock reading
 * to the printing, while delivery decisions use neither table nor mutex.
 */
#include "src/diagnostics/trace.hpp"

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/mutex.hpp"

namespace quorvel::diagnostics {
namespace {

using Clock = std::chrono::steady_clock;
using Key = std::pair<std::uint64_t, TaskPhase>;

// Keys order by task first and phase second, so the open phases of one task are neighbours and can
// be walked as one range. A null `now` means the steady clock.
struct Table {
  Mutex mutex;
  std::map<Key, Clock::time_point> starts QV_GUARDED_BY(mutex);
  std::uint64_t last_terminal QV_GUARDED_BY(mutex) = 0;
  Clock::time_point (*now)() QV_GUARDED_BY(mutex) = nullptr;
};

Table& table() {
  static Table instance;
  return instance;
}

// -1 unknown, 0 off, 1 on; fixed at the first task_event.
std::atomic<int> fixed_switch{-1};

bool task_switch() {
  int value = fixed_switch.load(std::memory_order_acquire);
  if (value < 0) {
    int expected = -1;
    // Threads that race on the first event may each read the setting, but only one exchange
    // succeeds. The load after it makes the losers use the winner's value, so all agree.
    fixed_switch.compare_exchange_strong(expected, log::diagnostics_enabled() ? 1 : 0, std::memory_order_acq_rel);
    value = fixed_switch.load(std::memory_order_acquire);
  }
  return value == 1;
}

std::string_view phase_name(TaskPhase phase) {
  static constexpr std::string_view kNames[] = {"trigger",       "captureStart",   "capture",  "captureStop",
                                                "audioFinalize", "upload",         "asr",      "asrFinalize",
                                                "reference",     "textProcessing", "delivery", "uiTerminal"};
  const auto index = static_cast<std::size_t>(phase);
  // Names are indexed by the enum's value, so a new phase needs its name at the same position; a
  // value past the table reads "unknown".
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

std::string_view outcome_name(std::uint8_t value) {
  switch (value) {
    case outcome::kStart: return "start";
    case outcome::kComplete: return "complete";
    case outcome::kFailed: return "failed";
    case outcome::kUnconfirmed: return "unconfirmed";
    default: return "cancelled";
  }
}

std::uint64_t elapsed_ms(Clock::time_point start, Clock::time_point now) {
  // A substituted clock may stand still or run backwards; without this check a negative difference
  // would turn into a huge unsigned number.
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// One formatted write, so lines never interleave with other writers of standard error.
void print_line(std::string_view prefix, const nlohmann::json& payload) {
  std::string line = "[quorvel-p0] ";
  line += prefix;
  line += payload.dump();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void print_task(std::uint64_t task, TaskPhase phase, std::uint8_t value, std::uint64_t elapsed) {
  print_line("task=", task_payload(task, phase, value, elapsed));
}

void forget_task(Table& t, std::uint64_t task) QV_REQUIRES(t.mutex) {
  // Trigger is the lowest phase, so lower_bound lands on the task's first open phase whichever
  // that is. erase returns the next element, which keeps the iterator valid.
  for (auto it = t.starts.lower_bound({task, TaskPhase::Trigger}); it != t.starts.end() && it->first.first == task;)
    it = t.starts.erase(it);
}

}  // namespace

nlohmann::json task_payload(std::uint64_t task, TaskPhase phase, std::uint8_t value, std::uint64_t elapsed) {
  // nlohmann::json keeps object keys sorted, which is the order the lines promise.
  return nlohmann::json{
      {"elapsedMs", elapsed}, {"id", task}, {"outcome", outcome_name(value)}, {"phase", phase_name(phase)}};
}

// For example, task 7 starts Capture at 100 ms and gets UiTerminal with kComplete at 350 ms: the
// lines are capture complete with 250, then uiTerminal complete with 0. An end without a recorded
// start prints nothing, except for UiTerminal.
void task_event(std::uint64_t task, TaskPhase phase, std::uint8_t value) {
  if (task == 0 || !task_switch()) return;
  Table& t = table();
  const MutexLock lock(t.mutex);
  const Clock::time_point now = t.now ? t.now() : Clock::now();
  if (phase == TaskPhase::UiTerminal) {
    // Only the latest terminal task is remembered. A repeat for task 7 straight after the first is
    // dropped, but one that follows a terminal of task 8 is handled again.
    const std::uint64_t previous = std::exchange(t.last_terminal, task);
    if (previous == task) return;
    std::vector<std::pair<TaskPhase, Clock::time_point>> open;
    for (auto it = t.starts.lower_bound({task, TaskPhase::Trigger}); it != t.starts.end() && it->first.first == task;) {
      open.emplace_back(it->first.second, it->second);
      it = t.starts.erase(it);
    }
    // Phases left open take the outcome of the terminal event and are printed in phase order, not
    // in the order they started.
    for (const auto& [open_phase, start] : open) print_task(task, open_phase, value, elapsed_ms(start, now));
  }
  if (value == outcome::kStart) {
    // The check comes before the insertion, so the table can hold 128 starts and the next one
    // empties it. Phases forgotten this way, of whatever task, print no line when they end.
    if (t.starts.size() > kMaxOpenPhases) t.starts.clear();
    // Starting a phase that is already open replaces its time, so its end is measured from the
    // latest start.
    t.starts[{task, phase}] = now;
    print_task(task, phase, value, 0);
  } else {
    const auto it = t.starts.find({task, phase});
    if (it != t.starts.end()) {
      const auto start = it->second;
      t.starts.erase(it);
      print_task(task, phase, value, elapsed_ms(start, now));
    } else if (phase == TaskPhase::UiTerminal) {
      // The sweep above has already removed the task's starts, so the terminal line comes from
      // here with an elapsed time of 0.
      print_task(task, phase, value, 0);
    }
  }
  // A UiTerminal event with kStart has just stored a start of its own; this removes it so that it
  // does not linger in the table.
  if (phase == TaskPhase::UiTerminal) forget_task(t, task);
}

void delivery_decision(std::uint64_t id, bool attempted, std::optional<DeliveryMethod> method,
                       DeliveryEvidence evidence, bool final) {
  if (!log::diagnostics_enabled()) return;
  static constexpr std::string_view kMethods[] = {"accessibility", "accessibilityVerified", "pasteboard",
                                                  "pasteboardVerified"};
  static constexpr std::string_view kEvidence[] = {"notAttempted", "confirmed", "unconfirmed", "failed"};
  // Indexed by the evidence, like kEvidence: Confirmed is 1 and prints "confirmed" with overlay 6.
  // Both arrays must follow the enum's order.
  static constexpr int kOverlay[] = {9, 6, 8, 7};
  // The remainder keeps a value outside the enum within the arrays; 5 would read as entry 1.
  const auto e = static_cast<std::size_t>(evidence) % std::size(kEvidence);
  const std::string_view method_name =
      method ? kMethods[static_cast<std::size_t>(*method) % std::size(kMethods)] : "none";
  print_line("deliveryDecision=", nlohmann::json{{"attempted", attempted},
                                                 {"evidence", kEvidence[e]},
                                                 {"id", id},
                                                 {"method", method_name},
                                                 {"overlay", kOverlay[e]},
                                                 {"phase", final ? "final" : "dispatched"}});
}

namespace testing {

void reset(std::chrono::steady_clock::time_point (*now)()) {
  Table& t = table();
  const MutexLock lock(t.mutex);
  t.starts.clear();
  t.last_terminal = 0;
  t.now = now;
  // Back to unknown, so the next task_event reads the setting again.
  fixed_switch.store(-1, std::memory_order_release);
}

}  // namespace testing
}  // namespace quorvel::diagnostics
