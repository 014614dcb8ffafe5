/*
 * Checks the JSON frames that start and finish a recognition task, and how a reply is reduced to a
 * text and an end flag. The start and finish frames are compared as parsed JSON, so layout doesn't
 * matter.
 */
#include "src/providers/dashscope.hpp"

#include <gtest/gtest.h>

namespace quorvel::providers {
namespace {

TEST(DashscopeFrames, StartAndFinishCarryTheTask) {
  const auto start = start_frame("task-1", "paraformer-realtime-v2", std::string("zh"));
  EXPECT_EQ(start, json::parse(R"({"header":{"action":"run-task","task_id":"task-1","streaming":"duplex"},
      "payload":{"task_group":"audio","task":"asr","function":"recognition","model":"paraformer-realtime-v2",
      "parameters":{"format":"pcm","sample_rate":16000,"disfluency_removal_enabled":false,"language_hints":["zh"]},
      "input":{}}})"));
  // Without a language the key is left out altogether, not sent as null or an empty list.
  EXPECT_FALSE(start_frame("t", "m", std::nullopt)["payload"]["parameters"].contains("language_hints"));
  EXPECT_EQ(finish_frame("task-1"), json::parse(R"({"header":{"action":"finish-task","task_id":"task-1",
      "streaming":"duplex"},"payload":{"input":{}}})"));
}

TEST(DashscopeFrames, SentenceTextAndEndFlag) {
  struct Case {
    const char* message;
    std::optional<std::string> text;
    bool end;
  };
  // The text is taken from sentence, from output itself or from transcription. A sentence text
  // that isn't a string, such as 7, is passed over for the outer "d". The end flag needs a real
  // boolean: the string "true" leaves it false. No text at all gives nullopt rather than an error.
  const Case cases[] = {
      {R"({"payload":{"output":{"sentence":{"text":"a","sentence_end":true}}}})", "a", true},
      {R"({"payload":{"output":{"sentence":{"text":"a","end":true}}}})", "a", true},
      // sentence_end wins even when false
      {R"({"payload":{"output":{"sentence":{"text":"a","sentence_end":false,"end":true}}}})", "a", false},
      {R"({"payload":{"output":{"sentence":{"text":"a","sentence_end":"true"}}}})", "a", false},
      {R"({"payload":{"output":{"text":"b"}}})", "b", false},
      {R"({"payload":{"output":{"transcription":{"text":"c"}}}})", "c", false},
      {R"({"payload":{"output":{"sentence":{"text":7},"text":"d"}}})", "d", false},
      {R"({"payload":{"output":{}}})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto update = sentence_of(json::parse(c.message));
    EXPECT_EQ(update.text, c.text) << c.message;
    EXPECT_EQ(update.end, c.end) << c.message;
  }
}

}  // namespace
}  // namespace quorvel::providers
