/*
 * Builds the diagnostics report as a JSON value from a copied session state, turns such a value
 * into indented text and names the file for an export. The three functions share no state, so the
 * caller carries the report from one to the next.
 */
#include "src/diagnostics/report.hpp"

#include <ctime>

#include "base/failure.hpp"

namespace quorvel::diagnostics {

json::Value diagnostics_payload(const ReportState& state) {
  json::Value report = json::Value::object();
  report["schemaVersion"] = 1;
  report["product"] = "Quorvel";
  report["version"] = kReportVersion;
  report["platform"] = "macos";
  report["architecture"] = "aarch64";
  report["stage"] = state.stage;
  // The member is present even without an error, as null, so the report's shape stays the same.
  report["errorCode"] = state.error_code ? json::Value(*state.error_code) : json::Value(nullptr);
  report["permissions"] = {{"accessibility", state.accessibility},
                           {"inputMonitoring", state.input_monitoring},
                           {"microphone", state.microphone}};
  report["privacy"] = {{"containsAppIdentity", false}, {"containsAudio", false}, {"containsTranscript", false}};
  return report;
}

std::string report_text(const json::Value& report) {
  try {
    // dump is strict by default: it throws on a string that is not UTF-8 rather than replacing the
    // bytes.
    return report.dump(2);
  } catch (const json::Value::exception&) { throw Failure("DIAGNOSTICS_SERIALIZATION_FAILED"); }
}

std::string export_file_name(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // A four-digit year gives 15 characters and the terminator. The stamp resolves to seconds, so
  // two exports within one second share a name.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return std::string("Quorvel-Diagnostics-") + stamp + ".json";
}

}  // namespace quorvel::diagnostics
