/*
 * Checks the text of a log line, an event name followed by key=value pairs and an optional code at
 * the end, and the environment switch for diagnostics.
 */
#include "base/log.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quorvel::log {
namespace {

TEST(Log, LineFormat) {
  EXPECT_EQ(format_line("history_recovery_failure", {}, "LOCAL_HISTORY_INVALID"),
            "history_recovery_failure code=LOCAL_HISTORY_INVALID");
  EXPECT_EQ(format_line("session_end", {{"session", "42"}, {"stage", "processing"}}, "ASR_STREAM_FAILED"),
            "session_end session=42 stage=processing code=ASR_STREAM_FAILED");
  // A space, a quote, a newline or an empty value brings on quoting; 42 and processing above stay
  // bare.
  EXPECT_EQ(format_line("x", {{"path", "a b"}, {"q", "say \"hi\"\n"}, {"empty", ""}}),
            R"(x path="a b" q="say \"hi\"\n" empty="")");
}

TEST(Log, DiagnosticSwitchIsExactlyOne) {
  struct Case {
    const char* value;
    bool enabled;
  };
  for (const Case c : {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{"1 ", false}, Case{"", false},
                       Case{nullptr, false}}) {
    // The variable belongs to the whole process, so each case sets or removes it before asking.
    if (c.value) setenv("QUORVEL_P0_DIAGNOSTICS", c.value, 1);
    else unsetenv("QUORVEL_P0_DIAGNOSTICS");
    EXPECT_EQ(diagnostics_enabled(), c.enabled) << (c.value ? c.value : "(unset)");
  }
  unsetenv("QUORVEL_P0_DIAGNOSTICS");
}

}  // namespace
}  // namespace quorvel::log
