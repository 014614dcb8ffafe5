// The diagnostics report: versions, the session stage, the permission states and the current error
// code (never dictated text, audio, application identities or credentials), its two-space JSON
// text, and the name of an exported report. Pure; safe on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace quorvel::diagnostics {

// What the report reads of the session's state; the caller copies it out under the session lock.
struct ReportState {
  std::string_view stage;  // the stage's name ("idle", "recording", ...)
  std::optional<std::string> error_code;
  bool accessibility = false;
  bool input_monitoring = false;
  std::string_view microphone;  // "granted", "denied" or "unknown"
};

inline constexpr std::string_view kReportVersion = "1.0.4";

// The report without its "bootstrap" member; keys sort, nested ones too.
json::Value diagnostics_payload(const ReportState& state);

// The report as the user sees it: indented by two spaces, UTF-8, no final line feed. Throws
// "DIAGNOSTICS_SERIALIZATION_FAILED" when it holds text that is not UTF-8.
std::string report_text(const json::Value& report);

// "Quorvel-Diagnostics-<UTC %Y%m%d-%H%M%S>.json".
std::string export_file_name(std::chrono::system_clock::time_point now);

}  // namespace quorvel::diagnostics
