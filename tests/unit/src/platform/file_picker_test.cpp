// Reading the native pickers' answers: a cancelled picker is an empty list, not a failure; anything
// that is not the expected JSON fails.
#include <gtest/gtest.h>

#include "src/platform/file_picker.hpp"
#include "tests/support/failure_of.hpp"

namespace quorvel::platform {
namespace {

TEST(FilePickerAnswers, PickedFiles) {
  EXPECT_EQ(read_picked_files("[]"), std::vector<std::string>{});
  EXPECT_EQ(read_picked_files(R"(["/a/b.wav","/c\/d.mp3"])"), (std::vector<std::string>{"/a/b.wav", "/c/d.mp3"}));
  for (const char* bad : {"", "{}", "[1]", R"(["/a",null])", "\"/a\"", "[", "null"})
    EXPECT_EQ(testing::code_of([&] { read_picked_files(bad); }), "FILE_PICKER_FAILED") << bad;
  EXPECT_EQ(testing::code_of([] { read_picked_files(nullptr); }), "FILE_PICKER_FAILED");
}

TEST(FilePickerAnswers, SaveChoices) {
  struct Case {
    const char* answer;
    std::optional<std::optional<std::string>> expected;  // outer: readable; inner: the path
  };
  const Case cases[] = {
      {R"({"status":"selected","path":"/home/u/terms.xlsx"})", std::optional<std::string>("/home/u/terms.xlsx")},
      {R"({"status":"cancelled"})", std::optional<std::string>()},
      {R"({"status":"selected"})", std::nullopt},
      {R"({"status":"selected","path":""})", std::nullopt},
      {R"({"status":"saved","path":"/x"})", std::nullopt},
      {R"(["selected"])", std::nullopt},
      {"not json", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto choice = read_save_choice(c.answer);
    ASSERT_EQ(choice.has_value(), c.expected.has_value()) << (c.answer ? c.answer : "null");
    if (choice) EXPECT_EQ(choice->path, *c.expected) << c.answer;
  }
}

}  // namespace
}  // namespace quorvel::platform
