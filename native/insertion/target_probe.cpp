/*
 * Checks whether the recording target can be captured and, when asked, whether a paste into it
 * arrives, and reports the results as numbers and fixed words. run_target_probe compares the
 * frontmost application with the expected process and bundle, captures the target, reads the
 * element's attributes and hands all of it to paste_fixture. A failed expectation prints its own
 * line and ends the run, so no paste follows it. The captured handles stay held until the paste
 * and its observation are over.
 */
#include "native/insertion/target_probe.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "native/desktop/utf16.hpp"
#include "native/platform.hpp"

namespace quorvel::native {
namespace {

// The text pasted when the fixture names none.
constexpr const char* kFixtureText = "阔维 P0 交付验证";
// The task id the probe's observation reports under.
constexpr std::uint64_t kProbeTask = 1;
constexpr std::size_t kLongestFixtureText = 65'536;  // UTF-16 units

void probe_line(const std::string& line) {
  std::fprintf(stderr, "[quorvel-p0] target %s\n", line.c_str());
  std::fflush(stderr);
}

// The whole string as a base-10 integer, or nothing when it is absent, has no digits, has trailing
// characters or overflows: "42" gives 42, "42x" gives nothing. errno is cleared first because
// strtoll reports overflow through it and does not reset it on success.
std::optional<std::int64_t> decimal(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text->c_str(), &end, 10);
  if (errno != 0 || end == text->c_str() || *end != '\0') return std::nullopt;
  return value;
}

// What the element answered. The defaults describe a missing element: invalid statuses, nothing
// writable and no value, which paste_fixture then treats as no match.
struct AttributeProbe {
  int selected_status = static_cast<int>(AxStatus::InvalidElement);
  int value_status = static_cast<int>(AxStatus::InvalidElement);
  bool selected_writable = false;
  bool value_writable = false;
  std::string role = "other";
  std::optional<std::u16string> value;
};

AttributeProbe probe_attributes(AxElement* element) {
  AttributeProbe probe;
  if (!element) return probe;
  AxStatus status = AxStatus::Failure;
  probe.selected_writable = element->selected_text_settable(&status);
  probe.selected_status = static_cast<int>(status);
  probe.value_writable = element->value_settable(&status);
  probe.value_status = static_cast<int>(status);
  const auto role = element->role();
  // Other roles print as "other", which keeps the length of the probe's line bounded.
  if (role == "AXTextField") probe.role = "textField";
  else if (role == "AXTextArea") probe.role = "textArea";
  AxStatus read = AxStatus::Failure;
  probe.value = element->value(&read);
  // A value that came with an error status is dropped, so that paste_fixture cannot match on it.
  if (read != AxStatus::NoError) probe.value.reset();
  return probe;
}

// Pastes the fixture text at the caret when the field holds what the fixture expects; the dispatch
// answer (3 proven, 2 not, 0 nothing dispatched).
int paste_fixture(Platform& platform, const FrozenTarget& target, AxElement* element, const AttributeProbe& probe) {
  const TargetProbeOptions& options = platform.options().target_probe;
  const std::u16string initial = to_utf16(options.initial.value_or(""));
  // Offsets count UTF-16 units, and the default caret is the end of the expected text: 3 for
  // "abc". A given location must then be a number from 0 to 3; "5" or "x" empties the caret and
  // makes the fixture ineligible.
  std::optional<std::int64_t> caret = static_cast<std::int64_t>(initial.size());
  if (options.location) {
    caret = decimal(options.location);
    if (caret && (*caret < 0 || *caret > static_cast<std::int64_t>(initial.size()))) caret.reset();
  }
  // The field must hold exactly the expected text. A non-empty expectation also needs
  // application_id, which run_target_probe has by now matched against the frontmost application.
  const bool matches = (initial.empty() || options.application_id) && probe.value && *probe.value == initial;
  const std::string text = options.text.value_or(kFixtureText);
  const std::size_t units = to_utf16(text).size();
  // The target must be explicitly not secure, with an empty selection at the expected caret. The
  // text is measured in UTF-16 units too: the default one has 10, though it takes 22 bytes in
  // UTF-8.
  const bool eligible = matches && target.secure == 0 && caret && target.location == *caret && target.length == 0 &&
                        units > 0 && units <= kLongestFixtureText;
  int dispatch = 0;
  Delivery* delivery = platform.delivery();
  if (eligible && delivery) {
    std::shared_ptr<DeliveryObservation> observation;
    if (delivery->insert_frozen_target(target.pid, element, target.window, target.epoch, target.location, 0,
                                       text.c_str(), true, &observation) == QV_PASTE_DISPATCHED) {
      dispatch = Delivery::observe_insertion(observation, kProbeTask);
      // Waiting for the slot keeps the probe, and with it the end of the start-up, from overtaking
      // a delivery that is still finishing.
      delivery->wait_insertion_slot();
    } else if (observation) {
      // Without a dispatch there is nothing to observe, so an observation handed out anyway is
      // released here.
      Delivery::release_insertion(observation);
    }
  }
  probe_line("fixtureEligible=" + std::to_string(eligible ? 1 : 0) + " dispatch=" + std::to_string(dispatch));
  return dispatch;
}

}  // namespace

bool run_target_probe(Platform& platform) {
  const TargetProbeOptions& options = platform.options().target_probe;
  Desktop* desktop = platform.desktop();
  const auto expected_pid = decimal(options.fixture_pid);
  const auto front = desktop ? desktop->frontmost_application() : std::nullopt;
  // A fixture_pid that is not a number fails as well. Past this check expected_pid holds a value
  // whenever fixture_pid is set, which the dereference after the capture relies on.
  if (options.fixture_pid && (!front || !expected_pid || front->pid != *expected_pid)) {
    probe_line("expectedProcess=0");
    return true;
  }
  if (options.application_id && (!front || front->bundle_id != *options.application_id)) {
    probe_line("expectedApplication=0");
    return true;
  }
  probe_line("axTrusted=" + std::to_string(desktop && desktop->accessibility_trusted() ? 1 : 0));

  // The handles are released as the core releases its own.
  struct Captured {
    AxElement* element = nullptr;
    FrozenTarget target;
    // Runs on each return below, so the early exit after the capture releases the handles too.
    ~Captured() {
      release_target(element);
      release_target(target.window);
    }
  } captured;
  FrozenTarget& target = captured.target;
  const auto started = std::chrono::steady_clock::now();
  if (NativeInput* input = platform.input()) captured.element = input->capture_recording_target(target);
  AxElement* element = captured.element;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Checked again on the captured target, because the focus can move to another process between
  // the first check and the capture.
  if (options.fixture_pid && target.pid != *expected_pid) {
    probe_line("expectedProcess=0");
    return true;
  }
  const AttributeProbe probe = probe_attributes(element);
  const bool positioned = target.location >= 0 && target.length >= 0;
  char line[256];
  std::snprintf(line, sizeof line,
                "capture=%d positioned=%d secure=%d role=%s selectedStatus=%d selectedWritable=%d valueStatus=%d "
                "valueWritable=%d elapsedMs=%d",
                element ? 1 : 0, positioned ? 1 : 0, target.secure, probe.role.c_str(), probe.selected_status,
                probe.selected_writable ? 1 : 0, probe.value_status, probe.value_writable ? 1 : 0,
                static_cast<int>(elapsed));
  probe_line(line);
  if (options.fixture) paste_fixture(platform, target, element, probe);
  return true;
}

}  // namespace quorvel::native
