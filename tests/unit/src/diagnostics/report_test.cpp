/*
 * Follows a ReportState through diagnostics_payload() and report_text() to the exported JSON, and
 * checks the name of the export file. The text is compared whole, so a new, renamed or reordered
 * key shows up as a difference. Two edge cases follow: text that JSON cannot carry, and a local
 * time zone whose date differs from the UTC date.
 */
#include "src/diagnostics/report.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <ctime>

#include "base/failure.hpp"

namespace quorvel::diagnostics {
namespace {

TEST(DiagnosticsReport, SortsEveryKeyIndentsByTwoSpacesAndEndsWithoutALineFeed) {
  ReportState state{"recording", std::nullopt, true, false, "denied"};
  EXPECT_EQ(report_text(diagnostics_payload(state)),
            "{\n"
            "  \"architecture\": \"aarch64\",\n"
            "  \"errorCode\": null,\n"
            "  \"permissions\": {\n"
            "    \"accessibility\": true,\n"
            "    \"inputMonitoring\": false,\n"
            "    \"microphone\": \"denied\"\n"
            "  },\n"
            "  \"platform\": \"macos\",\n"
            "  \"privacy\": {\n"
            "    \"containsAppIdentity\": false,\n"
            "    \"containsAudio\": false,\n"
            "    \"containsTranscript\": false\n"
            "  },\n"
            "  \"product\": \"Quorvel\",\n"
            "  \"schemaVersion\": 1,\n"
            "  \"stage\": \"recording\",\n"
            "  \"version\": \"1.0.4\"\n"
            "}");
  // The absent code was written as null above, so the key is present either way.
  state.error_code = "MICROPHONE_PERMISSION_DENIED";
  EXPECT_EQ(diagnostics_payload(state)["errorCode"], "MICROPHONE_PERMISSION_DENIED");
}

TEST(DiagnosticsReport, TextThatIsNotUtf8CannotBeWritten) {
  // The byte 0xff cannot occur in UTF-8, so writing must fail with its own code and not with the
  // JSON library's exception.
  ReportState state{"error", std::string("BROKEN\xff"), false, false, "unknown"};
  try {
    static_cast<void>(report_text(diagnostics_payload(state)));
    FAIL() << "written";
  } catch (const Failure& failure) { EXPECT_EQ(failure.code(), "DIAGNOSTICS_SERIALIZATION_FAILED"); }
}

TEST(DiagnosticsReport, TheExportIsNamedByTheUtcTimeWhateverTheLocalZone) {
  // Shanghai is eight hours ahead, so a name built from local time would read 20261218-070405.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 2026-12-17 23:04:05 UTC is already the 18th in Shanghai.
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + std::chrono::hours{23} +
                  std::chrono::minutes{4} + std::chrono::seconds{5} + std::chrono::milliseconds{999};
  // The 999 milliseconds are cut off, not rounded up to second 06.
  EXPECT_EQ(export_file_name(at), "Quorvel-Diagnostics-20261217-230405.json");
  // The zone belongs to the whole process, so later tests need it restored.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace quorvel::diagnostics
