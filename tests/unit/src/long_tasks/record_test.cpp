/*
 * Fixes the text form in which a record is kept: the order of its keys when written, the forms
 * that reading accepts, and the defects it rejects with JSON_INVALID. One filled sample is written
 * and read back, a table of texts covers reading alone, and the last test covers the size limit
 * that is checked on a record in memory.
 */
#include "src/long_tasks/record.hpp"

#include <gtest/gtest.h>

#include "tests/support/failure_of.hpp"

namespace quorvel::long_tasks {
namespace {

// Leaves history_id and delivery_claimed unset, so the written text also shows their defaults,
// null and false. The negative created_at shows that times are signed, unlike the counts, where -1
// is rejected.
Record sample() {
  Record r;
  r.id = "0b9f6a52-4a0e-4c55-9d7c-2f1c3a4b5c6d";
  r.created_at = -5;
  r.phase = "textPending";
  r.captured = 64'000;
  r.submitted = 32'000;
  r.confirmed = 32'000;
  r.billing_uncertain = true;
  r.raw = "第一段";
  r.segments = {{0, 32'000, "qwen3-asr-flash-realtime", "第一段"}};
  r.text_outputs = {"one", "two"};
  return r;
}

TEST(LongTaskRecord, WritesTheKeysInOrderAndReadsItsOwnText) {
  const std::string text = to_text(sample());
  // The text is checked from both ends, which leaves the remaining keys inside "settings" open; a
  // new setting does not break this test, while a reordered record key does.
  EXPECT_TRUE(text.starts_with(
      R"({"id":"0b9f6a52-4a0e-4c55-9d7c-2f1c3a4b5c6d","history_id":null,"created_at":-5,"settings":{"schemaVersion":1,)"))
      << text;
  EXPECT_TRUE(text.ends_with(
      R"("phase":"textPending","captured":64000,"submitted":32000,"confirmed":32000,"billing_uncertain":true,)"
      R"("raw":"第一段","segments":[{"start":0,"end":32000,"model":"qwen3-asr-flash-realtime","text":"第一段"}],)"
      R"("text_outputs":["one","two"],"delivery_claimed":false})"))
      << text;
  // Compares whole records, so a field that is written but not read back fails here even though
  // the text above looks right.
  EXPECT_EQ(from_text(text), sample());
}

struct ReadCase {
  std::string_view name;
  std::string_view text;
  bool readable;
};

// The rejected texts leave out history_id just as the first accepted one does, so that omission
// cannot be the cause of their failure; each adds one defect of its own. The positional form lists
// thirteen values in the order in which the keys are written, with null standing for history_id.
TEST(LongTaskRecord, ReadingRules) {
  const ReadCase cases[] = {
      {"history_id left out",
       R"({"id":"a","created_at":1,"settings":{},"phase":"p","captured":0,"submitted":0,"confirmed":0,"billing_uncertain":false,"raw":"","segments":[],"text_outputs":[],"delivery_claimed":false})",
       true},
      {"unknown key",
       R"({"id":"a","x":1,"history_id":"h","created_at":1,"settings":{},"phase":"p","captured":0,"submitted":0,"confirmed":0,"billing_uncertain":false,"raw":"","segments":[],"text_outputs":[],"delivery_claimed":false})",
       true},
      {"positional form", R"(["a",null,1,{},"p",0,0,0,false,"",[],[],false])", true},
      {"raw missing",
       R"({"id":"a","created_at":1,"settings":{},"phase":"p","captured":0,"submitted":0,"confirmed":0,"billing_uncertain":false,"segments":[],"text_outputs":[],"delivery_claimed":false})",
       false},
      {"negative count",
       R"({"id":"a","created_at":1,"settings":{},"phase":"p","captured":-1,"submitted":0,"confirmed":0,"billing_uncertain":false,"raw":"","segments":[],"text_outputs":[],"delivery_claimed":false})",
       false},
      {"repeated key",
       R"({"id":"a","id":"b","created_at":1,"settings":{},"phase":"p","captured":0,"submitted":0,"confirmed":0,"billing_uncertain":false,"raw":"","segments":[],"text_outputs":[],"delivery_claimed":false})",
       false},
      {"segment without model",
       R"({"id":"a","created_at":1,"settings":{},"phase":"p","captured":0,"submitted":0,"confirmed":0,"billing_uncertain":false,"raw":"","segments":[{"start":0,"end":1,"text":""}],"text_outputs":[],"delivery_claimed":false})",
       false},
      {"settings not an object",
       R"({"id":"a","created_at":1,"settings":"x","phase":"p","captured":0,"submitted":0,"confirmed":0,"billing_uncertain":false,"raw":"","segments":[],"text_outputs":[],"delivery_claimed":false})",
       false},
  };
  // code_of gives "none" when nothing is thrown, so readable texts and rejected ones go through
  // the same comparison.
  for (const auto& c : cases)
    EXPECT_EQ(testing::code_of([&] { from_text(c.text); }), c.readable ? "none" : "JSON_INVALID") << c.name;
}

TEST(LongTaskRecord, TextLimitCountsRawAndAllOutputsSeparately) {
  Record r;
  r.raw.assign(kTextLimit, 'a');
  // The two halves fill the outputs' limit exactly while raw fills its own. This needs an even
  // kTextLimit: with an odd one the halves would be a byte short, and the extra "x" below would
  // still fit.
  r.text_outputs = {std::string(kTextLimit / 2, 'b'), std::string(kTextLimit / 2, 'c')};
  r.segments = {{0, 1, "m", std::string(kTextLimit, 'd')}};  // segment texts are not counted
  EXPECT_TRUE(within_text_limit(r));
  r.text_outputs.push_back("x");
  EXPECT_FALSE(within_text_limit(r));
  // Brings the outputs back to their limit, so the last check fails because of raw alone.
  r.text_outputs.pop_back();
  r.raw += 'a';
  EXPECT_FALSE(within_text_limit(r));
}

}  // namespace
}  // namespace quorvel::long_tasks
