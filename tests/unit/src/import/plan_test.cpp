/*
 * Checks planning without a session or database: small tables built in memory go into
 * prepare_preview together with a list of stored entries, and the plan comes back with a status
 * and message for each row, the writes to make and the counts. The helper outcomes reduces a plan
 * to statuses and messages for comparison. Keys ignore letter case while values are compared byte
 * for byte, and a conflict inside the file outranks any match in the store. The closing tests call
 * check_mapping on its own, where the first broken rule decides the code.
 */
#include "src/import/plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::import {
namespace {

using storage::LocalEntry;

ParsedSource table(std::vector<std::string> columns, const std::vector<std::vector<std::string>>& rows) {
  ParsedSource source{"csv-1", "CSV", std::move(columns), {}};
  std::uint64_t line = 2;
  for (const auto& cells : rows) {
    SourceRow row{line++, {}};
    for (std::uint32_t c = 0; c < cells.size(); ++c)
      if (!cells[c].empty()) row.cells.push_back({c, cells[c]});
    source.rows.push_back(std::move(row));
  }
  return source;
}

const ImportFieldMapping kVocabulary{0, 1, {}, {}};
const ImportFieldMapping kSnippets{{}, {}, 0, 1};

// The id includes the body because vocabulary titles may be empty, and two untitled entries would
// otherwise share one.
LocalEntry vocabulary(std::string title, std::string body) {
  return {"id-" + title + "-" + body, "vocabulary", std::move(title), std::move(body), false, 100};
}
LocalEntry snippet(std::string title, std::string body, bool keyboard = true) {
  return {"id-" + title, "snippet", std::move(title), std::move(body), keyboard, 100};
}

struct Outcome {
  ImportRowStatus status;
  std::optional<std::string> message;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
// GoogleTest finds this operator through the type's namespace and uses it to print mismatches; a
// dash stands for no message.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << static_cast<int>(o.status) << " " << o.message.value_or("-");
}

std::vector<Outcome> outcomes(const ImportPlan& plan) {
  std::vector<Outcome> out;
  for (const auto& row : plan.rows) out.push_back({row.status, row.message});
  return out;
}

const Outcome kNew{ImportRowStatus::New, std::nullopt};
const Outcome kUpdate{ImportRowStatus::Update, std::nullopt};
Outcome duplicate(const char* why) { return {ImportRowStatus::Duplicate, why}; }
Outcome invalid(const char* why) { return {ImportRowStatus::Invalid, why}; }

TEST(PreparePreview, RowsOfTheFileThatShareAKeyInAnyCase) {
  // The third row is trimmed before comparing, so "APPLE " and " Fruit" equal the first row. The
  // first of equal rows stays new and the later ones become duplicates, leaving one write.
  const auto same = prepare_preview(ImportTarget::Vocabulary,
                                    table({"o", "c"}, {{"Apple", "Fruit"}, {"apple", "Fruit"}, {"APPLE ", " Fruit"}}),
                                    kVocabulary, DuplicatePolicy::Skip, {}, 0);
  EXPECT_EQ(outcomes(same),
            (std::vector<Outcome>{kNew, duplicate("IMPORT_DUPLICATE_IN_FILE"), duplicate("IMPORT_DUPLICATE_IN_FILE")}));
  EXPECT_EQ(same.writes.size(), 1u);

  // Values compared byte for byte: corrections that differ only in case conflict.
  const auto conflict = prepare_preview(ImportTarget::Vocabulary,
                                        table({"o", "c"}, {{"Apple", "Fruit"}, {"apple", "fruit"}, {"Pear", "P"}}),
                                        kVocabulary, DuplicatePolicy::Skip, {}, 0);
  // Both sides of a conflict become invalid, the first row included, since nothing decides between
  // them. Pear is unaffected, which gives three rows, one new and two invalid.
  EXPECT_EQ(outcomes(conflict),
            (std::vector<Outcome>{invalid("IMPORT_CONFLICT_IN_FILE"), invalid("IMPORT_CONFLICT_IN_FILE"), kNew}));
  EXPECT_EQ(conflict.counts, (PlanCounts{3, 1, 0, 0, 2}));
}

TEST(PreparePreview, VocabularyAgainstTheStore) {
  const std::vector<LocalEntry> stored = {vocabulary("", "kubernetes"), vocabulary("K8S", "Kubernetes")};
  const ParsedSource file =
      table({"o", "c"}, {{"", "Kubernetes"}, {"k8s", "Kubernetes"}, {"k8s", "K8s"}, {"gpu", "GPU"}});
  for (const auto policy : {DuplicatePolicy::Skip, DuplicatePolicy::Overwrite}) {
    const auto plan = prepare_preview(ImportTarget::Vocabulary, file, kVocabulary, policy, stored, 2);
    // A pair without original matches an untitled entry by its correction in any ASCII case, and
    // is then already there whatever the policy.
    EXPECT_EQ(plan.rows[0].status, ImportRowStatus::Duplicate);
    EXPECT_EQ(plan.rows[0].message, "IMPORT_ALREADY_EXISTS");
    EXPECT_EQ(plan.rows[3].status, ImportRowStatus::New);
  }
  // Rows 2 and 3 share the key k8s: their corrections differ, so both conflict in the file.
  const auto plan = prepare_preview(ImportTarget::Vocabulary, file, kVocabulary, DuplicatePolicy::Overwrite, stored, 2);
  // This row equals the stored K8S entry exactly, yet the conflict with its neighbour in the file
  // is reported and not the match in the store.
  EXPECT_EQ(plan.rows[1].message, "IMPORT_CONFLICT_IN_FILE");
  EXPECT_EQ(plan.rows[2].message, "IMPORT_CONFLICT_IN_FILE");
  // Duplicates and conflicts produce no write even under Overwrite, so gpu is the only one left.
  ASSERT_EQ(plan.writes.size(), 1u);
  EXPECT_EQ(plan.writes[0].title, "gpu");
  EXPECT_EQ(plan.writes[0].body, "GPU");
  // A new row has no entry to replace; the commit has to give it an id.
  EXPECT_FALSE(plan.writes[0].entry_id);
  EXPECT_FALSE(plan.writes[0].keyboard_enabled);
}

TEST(PreparePreview, SnippetsAgainstTheStoreByPolicy) {
  const std::vector<LocalEntry> stored = {snippet("Sig", "Best"), snippet("addr", "Street 1", false)};
  const ParsedSource file = table({"t", "c"}, {{"SIG", "Kind regards"}, {"addr", "Street 1"}, {" sig2 ", " Best "}});

  // Under Skip a stored entry with the same key always wins. The second row counts as different
  // although its content is equal, because the stored entry has the keyboard flag off and an
  // imported snippet has it on.
  const auto skip = prepare_preview(ImportTarget::Snippets, file, kSnippets, DuplicatePolicy::Skip, stored, 2);
  EXPECT_EQ(outcomes(skip),
            (std::vector<Outcome>{duplicate("IMPORT_EXISTING_CONFLICT"), duplicate("IMPORT_EXISTING_CONFLICT"), kNew}));
  ASSERT_EQ(skip.writes.size(), 1u);
  EXPECT_EQ(skip.writes[0].title, "sig2");   // the trigger is trimmed
  EXPECT_EQ(skip.writes[0].body, " Best ");  // the content is not
  EXPECT_TRUE(skip.writes[0].keyboard_enabled);

  // The same content with the keyboard flag off is not there yet: an update too.
  const auto overwrite =
      prepare_preview(ImportTarget::Snippets, file, kSnippets, DuplicatePolicy::Overwrite, stored, 2);
  EXPECT_EQ(outcomes(overwrite), (std::vector<Outcome>{kUpdate, kUpdate, kNew}));
  ASSERT_EQ(overwrite.writes.size(), 3u);
  EXPECT_EQ(overwrite.writes[0].title, "Sig");  // the stored title keeps its case
  EXPECT_EQ(overwrite.writes[0].body, "Kind regards");
  EXPECT_EQ(overwrite.writes[0].entry_id, "id-Sig");
  // The write carries the entry it matched, which is where the original creation time can be taken
  // from.
  EXPECT_EQ(overwrite.writes[0].matched->created_at_unix, 100);
  EXPECT_EQ(overwrite.counts, (PlanCounts{3, 1, 2, 0, 0}));

  // Title case aside, key, content and keyboard flag all agree with the stored entry, so even
  // Overwrite has nothing to change.
  const auto same = prepare_preview(ImportTarget::Snippets, table({"t", "c"}, {{"sig", "Best"}}), kSnippets,
                                    DuplicatePolicy::Overwrite, stored, 2);
  EXPECT_EQ(outcomes(same), (std::vector<Outcome>{duplicate("IMPORT_ALREADY_EXISTS")}));
}

TEST(PreparePreview, CapacityIsUsedInRowOrderByNewRowsOnly) {
  std::vector<LocalEntry> stored;
  // With 498 entries stored there is room for two more, up to 500. n1 and n2 take it; the
  // duplicate s1 and the update s2 between them use none, so n3, n4 and n5 no longer fit.
  for (int i = 0; i < 498; ++i) stored.push_back(snippet("s" + std::to_string(i), "v"));
  const ParsedSource file = table({"t", "c"}, {{"n1", "a"},
                                               {"s1", "v"},  // already there
                                               {"s2", "w"},  // an update under overwrite
                                               {"n2", "b"},
                                               {"n3", "c"},
                                               {"n4", "d"},
                                               {"n5", "e"}});
  const auto plan = prepare_preview(ImportTarget::Snippets, file, kSnippets, DuplicatePolicy::Overwrite, stored, 498);
  const Outcome full = invalid("IMPORT_CAPACITY_EXCEEDED");
  EXPECT_EQ(outcomes(plan),
            (std::vector<Outcome>{kNew, duplicate("IMPORT_ALREADY_EXISTS"), kUpdate, kNew, full, full, full}));
  // Two new, one update, one duplicate and three invalid rows add up to the seven of the file.
  EXPECT_EQ(plan.counts, (PlanCounts{7, 2, 1, 1, 3}));
}

TEST(PreparePreview, FieldChecksMakeRowsInvalidWithTheirCode) {
  const std::string long_original(129, 'o');
  std::string three_byte_characters;  // 86 characters in 258 bytes
  // Each character takes three bytes in UTF-8, so a text of only 86 characters still breaks the
  // limit, which counts bytes.
  for (int i = 0; i < 86; ++i) three_byte_characters += "中";
  const auto vocabulary_plan = prepare_preview(
      ImportTarget::Vocabulary, table({"o", "c"}, {{"a", " "}, {long_original, "x"}, {"b", three_byte_characters}}),
      kVocabulary, DuplicatePolicy::Skip, {}, 0);
  EXPECT_EQ(vocabulary_plan.rows[0].message, "IMPORT_INVALID_CORRECTION");
  // Invalid rows keep their values for display, here the blank correction after trimming.
  EXPECT_EQ(vocabulary_plan.rows[0].correction, "");
  EXPECT_EQ(vocabulary_plan.rows[1].message, "IMPORT_INVALID_ORIGINAL");
  EXPECT_EQ(vocabulary_plan.rows[1].original, long_original);
  // Fields of the other kind stay unset, which differs from a field that is present but empty.
  EXPECT_EQ(vocabulary_plan.rows[1].trigger, std::nullopt);
  EXPECT_EQ(vocabulary_plan.rows[2].message, "IMPORT_VOCABULARY_BYTE_LIMIT");
  const auto snippet_plan = prepare_preview(ImportTarget::Snippets, table({"t", "c"}, {{"", "x"}, {"t", " \n"}}),
                                            kSnippets, DuplicatePolicy::Skip, {}, 0);
  EXPECT_EQ(snippet_plan.rows[0].message, "IMPORT_INVALID_TRIGGER");
  // Content made of white space alone is refused, although valid content keeps its outer spaces.
  EXPECT_EQ(snippet_plan.rows[1].message, "IMPORT_INVALID_CONTENT");
  EXPECT_EQ(snippet_plan.rows[1].original, std::nullopt);
  EXPECT_EQ(snippet_plan.counts.invalid_count, 2u);
}

struct MappingCase {
  const char* name;
  ImportTarget target;
  ImportFieldMapping mapping;
  // No value means the mapping is accepted.
  std::optional<std::string_view> code;
};
// All cases run against three columns, so 0 to 2 are valid indexes and 3 is the first one out of
// range.
const MappingCase kMappingCases[] = {
    {"vocabulary needs a correction", ImportTarget::Vocabulary, {0, {}, {}, {}}, "IMPORT_MAPPING_REQUIRED"},
    {"vocabulary without an original", ImportTarget::Vocabulary, {{}, 1, {}, {}}, std::nullopt},
    {"snippets need both fields", ImportTarget::Snippets, {{}, {}, 0, {}}, "IMPORT_MAPPING_REQUIRED"},
    {"the column count is out of range", ImportTarget::Snippets, {{}, {}, 0, 3}, "IMPORT_MAPPING_INVALID"},
    {"a field of the other kind is checked too", ImportTarget::Vocabulary, {{}, 0, {}, 7}, "IMPORT_MAPPING_INVALID"},
    {"the other kind's field may not share a column",
     ImportTarget::Vocabulary,
     {0, 1, 1, {}},
     "IMPORT_MAPPING_DUPLICATE_COLUMN"},
    {"two fields on one column", ImportTarget::Snippets, {{}, {}, 1, 1}, "IMPORT_MAPPING_DUPLICATE_COLUMN"},
    {"required before range", ImportTarget::Snippets, {{}, {}, 9, {}}, "IMPORT_MAPPING_REQUIRED"},
};

TEST(CheckMapping, InOrderOverAllFourFields) {
  // The rules run in a fixed order: required fields, then range, then sharing. A trigger on column
  // 9 with no content is therefore reported as missing a field, and not as out of range.
  for (const auto& c : kMappingCases) EXPECT_EQ(check_mapping(c.target, c.mapping, 3), c.code) << c.name;
  // Range before sharing.
  EXPECT_EQ(check_mapping(ImportTarget::Snippets, {{}, {}, 9, 9}, 3), "IMPORT_MAPPING_INVALID");
}

}  // namespace
}  // namespace quorvel::import
