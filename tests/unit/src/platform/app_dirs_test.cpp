/*
 * Runs AppDirs::from_variables against a map of made-up variables, so that the results don't
 * depend on the real environment. The lambda answers nullopt for a name missing from the map,
 * which keeps an unset variable distinct from one set to an empty string.
 */
#include "src/platform/app_dirs.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quorvel::platform {
namespace {

std::optional<AppDirs> dirs_with(std::map<std::string, std::string> variables) {
  return AppDirs::from_variables([&](const char* name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  });
}

TEST(AppDirs, DefaultsLieUnderHome) {
  const auto dirs = dirs_with({{"HOME", "/home/u"}});
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->data, "/home/u/.local/share/com.halvenmoor.Quorvel");
  EXPECT_EQ(dirs->cache, "/home/u/.cache/com.halvenmoor.Quorvel");
  EXPECT_EQ(dirs->logs, "/home/u/.local/state/com.halvenmoor.Quorvel");
  EXPECT_EQ(dirs->autostart, "/home/u/.config/autostart");
}

TEST(AppDirs, AbsoluteXdgVariablesWinAndOthersAreIgnored) {
  const auto dirs = dirs_with({{"HOME", "/home/u"},
                               {"XDG_DATA_HOME", "/data"},
                               {"XDG_CACHE_HOME", "relative/cache"},
                               {"XDG_STATE_HOME", ""},
                               {"XDG_CONFIG_HOME", "/cfg"}});
  // The relative cache path and the empty state path are both passed over, so these two fall back
  // to .cache and .local/state under HOME.
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->data, "/data/com.halvenmoor.Quorvel");
  EXPECT_EQ(dirs->cache, "/home/u/.cache/com.halvenmoor.Quorvel");
  EXPECT_EQ(dirs->logs, "/home/u/.local/state/com.halvenmoor.Quorvel");
  EXPECT_EQ(dirs->autostart, "/cfg/autostart");
}

TEST(AppDirs, NoUsableHomeMeansNoDirectories) {
  EXPECT_FALSE(dirs_with({}));
  EXPECT_FALSE(dirs_with({{"HOME", ""}}));
  // An absolute XDG_DATA_HOME doesn't make up for a HOME that isn't absolute.
  EXPECT_FALSE(dirs_with({{"HOME", "file:relative"}, {"XDG_DATA_HOME", "/data"}}));
}

}  // namespace
}  // namespace quorvel::platform
