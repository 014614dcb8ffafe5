/*
 * Compares the event name list kPageEvents with the constants that the emitting modules declare,
 * by putting the list in a set that serves both to show repeated names and to look up each
 * emitter's constant.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "src/app/commands/settings_commands.hpp"
#include "src/app/commands/shortcut_commands.hpp"
#include "src/app/commands/text_commands.hpp"
#include "src/app/event_sink.hpp"
#include "src/app/local_data_cleanup.hpp"
#include "src/file_transcription/file_tasks.hpp"
#include "src/history/actions.hpp"
#include "src/session/session.hpp"
#include "src/shortcuts/input_router.hpp"

namespace quorvel {
namespace {

// Every emitter sends one of the fourteen names the page listens to, each "quorvel://" and kebab case.
TEST(PageEvents, EveryEmitterSendsOneOfTheFourteenNames) {
  // A set drops duplicates, so a name listed twice would give a size below 14.
  const std::set<std::string_view> names(kPageEvents.begin(), kPageEvents.end());
  EXPECT_EQ(names.size(), 14u);
  for (const std::string_view name : kPageEvents) {
    ASSERT_TRUE(name.starts_with("quorvel://")) << name;
    const std::string_view rest = name.substr(10);
    EXPECT_TRUE(!rest.empty() && rest.front() != '-' && rest.back() != '-' &&
                std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }))
        << name;
  }
  for (const std::string_view emitted :
       {session::kStateEvent, history::kHistoryActionEvent, file_transcription::kTaskChangedEvent,
        settings_commands::kSettingsChangedEvent, shortcut_commands::kCaptureReadyEvent,
        shortcuts::kCaptureChangedEvent, std::string_view(text_commands::kTextContextEvent),
        local_data_cleanup::kChangedEvent})
    EXPECT_TRUE(names.contains(emitted)) << emitted;
}

}  // namespace
}  // namespace quorvel
