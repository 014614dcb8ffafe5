/*
 * Pins down the JSON text in which a file task is stored: which keys are written and in what
 * order, which may be missing on reading, and which damage makes a body unreadable. The tests
 * start from a task built in code, write it, often edit the JSON, and read it again, comparing
 * whole tasks by equality. Writing is strict about the full set of keys, while reading forgives
 * missing optional keys and unknown ones. Bodies it cannot accept are all reported with the same
 * error code.
 */
#include "src/file_transcription/task.hpp"

#include <gtest/gtest.h>

#include "tests/support/failure_of.hpp"
#include "tests/support/file_task_fixture.hpp"
#include "tests/support/history_fixture.hpp"

namespace quorvel::file_transcription {
namespace {

using testing::segment;
using testing::submitted_task;

// A task with every field set to something other than its default.
FileTask full_task() {
  // submitted_task supplies what is not set below, such as the settings and the initial config.
  FileTask task = submitted_task(TaskStatus::Failed, "0b9f6a52-4a0e-4c55-9d7c-2f1c3a4b5c6d");
  task.history_base = history::testing::plain("earlier text");
  task.history_base->id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  // Too large for 32 bits, so a narrowing anywhere between the field and the JSON would break the
  // round trip.
  task.history_session = 1'765'000'000'123;
  task.completed_at = 1'765'000'100;
  task.vocabulary = {{"kwor vel", "Quorvel"}};
  task.replacements = {{"e1", "snippet", "addr", "1 Main St", true, 7}};
  // The two segments overlap: the first ends at sample 960,000 and the second starts at 952,000,
  // which is half a second earlier at 16,000 samples a second.
  Segment done = segment(0, 960'000, "hello");
  done.effective_model = "fun-asr";
  // Zero is a real value here and has to come back as 0, distinct from the null written for a
  // segment without an epoch.
  done.epoch = 0;
  // Keeps its text, model and epoch unset and has both flags on, so the pair of segments covers
  // set and unset values of these fields.
  Segment open = segment(952'000, 1'000'000);
  open.in_flight = true;
  open.uncertain = true;
  task.segments = {done, open};
  task.result = "hello";
  task.error_code = "FILE_REQUEST_REJECTED";
  task.billing_owner = "account";
  task.replacement_job_id = "5d0c1e6e-2a4b-4a77-9b2d-8d1f6b1f0a11";
  task.history_linked = true;
  task.needs_replan = true;
  return task;
}

// Lists the top-level keys alone, in the order of the text. The parsed object needs a name of its
// own because items() merely refers to it, and looping over a temporary would leave that reference
// dangling.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  const json::Ordered object = json::Ordered::parse(text);
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(FileTaskJson, WritesTheTwentyTwoKeysInOrderAndReadsThemBack) {
  const FileTask task = full_task();
  const std::string text = write_task(task);
  // The whole list is compared, so a key that is added, dropped, renamed or moved fails here.
  EXPECT_EQ(keys_of(text), (std::vector<std::string>{"historyBase",       "historySession",   "id",
                                                     "fileName",          "sourceCopy",       "durationMs",
                                                     "createdAt",         "completedAt",      "status",
                                                     "settings",          "vocabulary",       "replacements",
                                                     "segments",          "result",           "errorCode",
                                                     "billingOwner",      "initialConfig",    "configEpochs",
                                                     "configFingerprint", "replacementJobId", "historyLinked",
                                                     "needsReplan"}));
  EXPECT_EQ(read_task(text), task);
  // Index 1 is the segment without text. Comparing its written form as a string checks the key
  // order inside a segment and that unset values appear as null instead of being left out.
  const json::Ordered segment = json::Ordered::parse(text)["segments"][1];
  EXPECT_EQ(json::write(segment),
            R"({"start":952000,"end":1000000,"text":null,"inFlight":true,"uncertain":true,"effectiveModel":null,)"
            R"("epoch":null})");
}

TEST(FileTaskJson, AbsentValuesAreWrittenAsNullAndEmptyLists) {
  FileTask task = submitted_task(TaskStatus::Preparing);
  // submitted_task fills these two, so they are emptied by hand to reach the null and the empty
  // list expected below.
  task.initial_config.reset();
  task.config_epochs.clear();
  const json::Ordered written = json::Ordered::parse(write_task(task));
  for (const char* key : {"historyBase", "historySession", "completedAt", "result", "errorCode", "billingOwner",
                          "initialConfig", "replacementJobId"})
    EXPECT_TRUE(written[key].is_null()) << key;
  // An empty list is written as [] and never as null, unlike the unset optional values above.
  for (const char* key : {"vocabulary", "replacements", "segments", "configEpochs"})
    EXPECT_EQ(written[key], json::Ordered::array()) << key;
  EXPECT_EQ(written["status"], "preparing");
}

TEST(FileTaskJson, KeysLeftOutTakeTheirDefaults) {
  // Starting from the full task gives every erased key a value that differs from its default, so a
  // default seen below must come from the missing key.
  json::Ordered body = json::Ordered::parse(write_task(full_task()));
  for (const char* key :
       {"historyBase", "historySession", "completedAt", "result", "errorCode", "billingOwner", "initialConfig",
        "configEpochs", "configFingerprint", "replacementJobId", "historyLinked", "needsReplan"})
    body.erase(key);
  const FileTask read = read_task(json::write(body));
  EXPECT_FALSE(read.history_base);
  EXPECT_FALSE(read.history_session);
  EXPECT_FALSE(read.completed_at);
  EXPECT_FALSE(read.result);
  EXPECT_FALSE(read.error_code);
  EXPECT_FALSE(read.billing_owner);
  EXPECT_FALSE(read.initial_config);
  EXPECT_TRUE(read.config_epochs.empty());
  EXPECT_EQ(read.config_fingerprint, "");
  EXPECT_FALSE(read.replacement_job_id);
  EXPECT_FALSE(read.history_linked);
  EXPECT_FALSE(read.needs_replan);
  // The keys that stayed are read as usual beside the missing ones.
  EXPECT_EQ(read.segments, full_task().segments);
}

// Unknown keys do not survive a read followed by a write: the extra field is ignored on the way in
// and gone from the new text.
TEST(FileTaskJson, AnUnknownKeyIsReadAndNotWrittenBack) {
  json::Ordered body = json::Ordered::parse(write_task(full_task()));
  body["futureField"] = {{"nested", 1}};
  const FileTask read = read_task(json::write(body));
  EXPECT_EQ(read, full_task());
  EXPECT_EQ(write_task(read).find("futureField"), std::string::npos);
}

TEST(FileTaskJson, UnreadableBodies) {
  const std::string good = write_task(full_task());
  // Parses the good text afresh for each case, so every edited body differs from a readable one by
  // a single change.
  const auto edited = [&](const std::function<void(json::Ordered&)>& edit) {
    json::Ordered body = json::Ordered::parse(good);
    edit(body);
    return json::write(body);
  };
  struct Case {
    const char* name;
    std::string body;
  };
  // Types are not converted: "1000" is no duration and 1 is no boolean, and status names are
  // matched with their case. The repeated key is joined by hand, because a parsed object cannot
  // hold one twice: substr(1) drops the opening brace, which puts a second "id" in front of the
  // complete body.
  const Case cases[] = {
      {"no segments", edited([](json::Ordered& b) { b.erase("segments"); })},
      {"no settings", edited([](json::Ordered& b) { b.erase("settings"); })},
      {"no id", edited([](json::Ordered& b) { b.erase("id"); })},
      {"status outside the list", edited([](json::Ordered& b) { b["status"] = "paused"; })},
      {"status in another case", edited([](json::Ordered& b) { b["status"] = "Queued"; })},
      {"duration as text", edited([](json::Ordered& b) { b["durationMs"] = "1000"; })},
      {"negative duration", edited([](json::Ordered& b) { b["durationMs"] = -1; })},
      {"linked as a number", edited([](json::Ordered& b) { b["historyLinked"] = 1; })},
      {"segment without inFlight", edited([](json::Ordered& b) { b["segments"][0].erase("inFlight"); })},
      {"vocabulary pair without source", edited([](json::Ordered& b) { b["vocabulary"][0].erase("source"); })},
      {"a key given twice", R"({"id":"a",)" + good.substr(1)},
      {"text after the object", good + " x"},
      {"two objects", good + good},
      {"not an object", "[]"},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorvel::testing::code_of([&] { read_task(c.body); }), kTaskDataInvalid) << c.name;
  }
  EXPECT_EQ(read_task(" \n" + good + "\t "), full_task());  // white space around it is fine
}

}  // namespace
}  // namespace quorvel::file_transcription
