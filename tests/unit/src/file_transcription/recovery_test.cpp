/*
 * Runs settle_after_restart over a table of stored tasks, on-device and cloud. A row describes the
 * task before the call and what must hold after it. The loop builds the task from the fixture,
 * overwrites model, error code, history link and segment flags, and calls the function once. The
 * returned cleanup is compared first, then the status, flags, replan mark and error code that the
 * call left in the task itself.
 */
#include "src/file_transcription/recovery.hpp"

#include <gtest/gtest.h>

#include "tests/support/file_task_fixture.hpp"

namespace quorvel::file_transcription {
namespace {

using testing::segment;
using testing::submitted_task;

// The start-up transitions, judged on the status as stored.
TEST(RestartTransitions, Table) {
  // The part of a segment this test judges. The defaulted equality lets whole vectors be compared,
  // so a lost or added segment fails a row just as a wrong flag does.
  struct Flags {
    bool in_flight;
    bool uncertain;
    bool operator==(const Flags&) const = default;
  };
  struct Case {
    const char* name;
    TaskStatus status;
    bool local;
    std::vector<Flags> segments;
    bool linked;
    TaskStatus expected_status;
    std::vector<Flags> expected_segments;
    // True just in the rows that start as Transcribing or Queued, even when the outcome is
    // BillingUncertain.
    bool replan;
    std::optional<std::string> error;  // the error code afterwards ("KEPT" stays)
    RestartCleanup cleanup;
  };
  // Read as in flight, then uncertain. On a cloud route an interrupted kSent ends as kBilled,
  // while on-device it ends as kIdle. An old kBilled is cleared when a Transcribing task goes back
  // to Queued, but stays when the task was Queued already.
  constexpr Flags kIdle{false, false}, kSent{true, false}, kBilled{false, true}, kSentBilled{true, true};
  const std::string interrupted(kRequestInterrupted);
  const Case cases[] = {
      {"on-device, transcribing with one sent, one billed",
       TaskStatus::Transcribing,
       true,
       {kSent, kBilled},
       false,
       TaskStatus::Queued,
       {kIdle, kIdle},
       true,
       "KEPT",
       RestartCleanup::NormalizedAudio},
      {"cloud, transcribing with one sent",
       TaskStatus::Transcribing,
       false,
       {kIdle, kSent},
       false,
       TaskStatus::BillingUncertain,
       {kIdle, kBilled},
       true,
       interrupted,
       RestartCleanup::NormalizedAudio},
      {"cloud, transcribing, nothing in flight",
       TaskStatus::Transcribing,
       false,
       {kBilled, kIdle},
       false,
       TaskStatus::Queued,
       {kIdle, kIdle},
       true,
       "KEPT",
       RestartCleanup::NormalizedAudio},
      {"on-device, queued with segments",
       TaskStatus::Queued,
       true,
       {kBilled, kIdle},
       false,
       TaskStatus::Queued,
       {kBilled, kIdle},
       true,
       "KEPT",
       RestartCleanup::NormalizedAudio},
      {"cloud, failed with one still in flight",
       TaskStatus::Failed,
       false,
       {kSentBilled, kIdle},
       false,
       TaskStatus::BillingUncertain,
       {kBilled, kIdle},
       false,
       interrupted,
       RestartCleanup::NormalizedAudio},
      {"cloud, preparing without segments",
       TaskStatus::Preparing,
       false,
       {},
       false,
       TaskStatus::Preparing,
       {},
       false,
       "KEPT",
       RestartCleanup::NormalizedAudio},
      {"cloud, completed",
       TaskStatus::Completed,
       false,
       {kIdle},
       false,
       TaskStatus::Completed,
       {kIdle},
       false,
       "KEPT",
       RestartCleanup::NormalizedAudio},
      {"cloud, cancelled while in flight becomes uncertain and keeps its folder",
       TaskStatus::Cancelled,
       false,
       {kSent},
       false,
       TaskStatus::BillingUncertain,
       {kBilled},
       false,
       interrupted,
       RestartCleanup::NormalizedAudio},
      {"cancelled, not linked",
       TaskStatus::Cancelled,
       true,
       {kIdle},
       false,
       TaskStatus::Cancelled,
       {kIdle},
       false,
       "KEPT",
       RestartCleanup::WholeFolder},
      {"cancelled, linked",
       TaskStatus::Cancelled,
       false,
       {kIdle},
       true,
       TaskStatus::Cancelled,
       {kIdle},
       false,
       "KEPT",
       RestartCleanup::NormalizedAudio},
  };
  for (const auto& c : cases) {
    FileTask task = submitted_task(c.status);
    if (c.local) task.settings.asr_model = "localZipformer";
    // A marker no rule produces: finding it afterwards proves the error code was left alone, not
    // rewritten with an equal value.
    task.error_code = "KEPT";
    task.history_linked = c.linked;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      // The bounds passed are 0 and 150, then 100 and 250, so neighbours overlap by 50.
      Segment s = segment(i * 100, i * 100 + 150);
      s.in_flight = c.segments[i].in_flight;
      s.uncertain = c.segments[i].uncertain;
      task.segments.push_back(s);
    }
    // This call must come before the other checks, because it changes the task in place and they
    // read the result.
    EXPECT_EQ(settle_after_restart(task), c.cleanup) << c.name;
    EXPECT_EQ(task.status, c.expected_status) << c.name;
    std::vector<Flags> flags;
    for (const auto& s : task.segments) flags.push_back({s.in_flight, s.uncertain});
    EXPECT_EQ(flags, c.expected_segments) << c.name;
    EXPECT_EQ(task.needs_replan, c.replan) << c.name;
    EXPECT_EQ(task.error_code, c.error) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::file_transcription
