// The fake service's stand-in mode, as scripts/run uses it: the text it answers for speech it cannot
// recognise and the visible clean-up of its text model.
#include <gtest/gtest.h>

#include "tests/fakes/stand_in.hpp"

namespace quorvel::testing {
namespace {

TEST(StandInService, NamesTheLengthOfTheSpeechItHeard) {
  EXPECT_EQ(fakes::stand_in_transcript(76800), "stand-in service: 2.4 s of speech");
  EXPECT_EQ(fakes::stand_in_transcript(0), "stand-in service: 0.0 s of speech");
  EXPECT_EQ(fakes::stand_in_transcript(32000 * 61 + 1600), "stand-in service: 61.1 s of speech");  // rounded
}

TEST(StandInService, CleansTextUpVisiblyAndAlwaysTheSameWay) {
  struct Case {
    const char* text;
    const char* cleaned;
  };
  const Case cases[] = {
      {"stand-in service: 2.4 s of speech", "Stand-in service: 2.4 s of speech."},
      {"  hello   world \n", "Hello world."},
      {"already done.", "Already done."},
      {"a question?", "A question?"},
      {"", ""},
      {"你好 世界", "你好 世界."},
  };
  for (const auto& c : cases) EXPECT_EQ(fakes::stand_in_clean_up(c.text), c.cleaned) << c.text;
}

}  // namespace
}  // namespace quorvel::testing
