// The vocabulary and snippet import through quorvel-invoke on a real data directory: the program's
// own start-up and command registry, a file sent as Base64, previewed, paged and committed into the
// store, one request line at a time as the page sends them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_run.hpp"
#include "tests/support/xlsx_fixture.hpp"

namespace quorvel {
namespace {

// Runs the import commands against the tool process, which is started over a fresh data directory,
// and checks its JSON answers. A test first saves one local entry for the file to collide with,
// then analyses a file, previews it under a column mapping and a duplicate policy, and commits it.
// The session id from the analysis ties the later requests together, so their order matters.
// Reading the store back at the end shows what the commit really wrote.
class ImportInvoke : public ::testing::Test {
 protected:
  ImportInvoke()
      : tool({QUORVEL_INVOKE,
              {"--data-dir", (scratch.path() / "data").string(), "--keychain", "memory"},
              {},
              {"DISPLAY", "WAYLAND_DISPLAY"},  // no save dialog can be shown
              {}}) {}

  json::Value ask(std::string_view command, const json::Ordered& args) { return json::parse(tool.ask(command, args)); }

  // Declared before the tool because members are built in declaration order: the tool's arguments
  // need this path, and the process is gone before its directory is removed.
  testing::TempDir scratch;
  testing::LineTool tool;
};

TEST_F(ImportInvoke, ACsvFileIsPreviewedAgainstTheStoreAndCommitted) {
  // The title differs from the file's k8s row in case and the body differs too, so that row must
  // come out as a conflict with the store.
  ASSERT_TRUE(ask("save_local_entry", {{"request", {{"kind", "vocabulary"}, {"title", "K8S"}, {"body", "k8s.io"}}}})
                  .contains("ok"));
  // Counted with the header as row 1: apple is row 2, APPLE row 3, k8s row 4, the row with nothing
  // but a comma row 5, and gpu without a correction row 6.
  const std::string csv =
      "\xEF\xBB\xBF"
      "Original phrase (optional),Correct to\r\n"
      "apple,Apple\r\n"
      "APPLE,Apple\r\n"
      "k8s,Kubernetes\r\n"
      ",\r\n"
      "gpu,\r\n";
  const json::Value analysis =
      ask("analyze_import_file",
          {{"target", "vocabulary"}, {"fileName", "terms.CSV"}, {"dataBase64", base64::encode(csv)}})["ok"];
  // Columns count from zero, and null marks a field that the target does not take from the file.
  const json::Ordered mapping = {{"original", 0}, {"correction", 1}, {"trigger", nullptr}, {"content", nullptr}};
  // Five lines follow the header, but the blank one is not counted.
  EXPECT_EQ(analysis["sources"][0]["rowCount"], 4);
  EXPECT_EQ(analysis["sources"][0]["suggestedMapping"], json::sorted(mapping));
  const std::string id = analysis["sessionId"];

  const json::Ordered preview = {
      {"sessionId", id}, {"sourceId", "csv-1"}, {"mapping", mapping}, {"duplicatePolicy", "skip"}};
  // The four rows split into apple as new, APPLE and k8s as duplicates, and gpu as invalid for
  // lack of a correction.
  EXPECT_EQ(ask("preview_import", preview),
            json::parse(R"({"ok":{"total":4,"newCount":1,"updateCount":0,"duplicateCount":2,"invalidCount":1}})"));
  // The total of 2 counts the rows that match the status filter, not the whole preview of 4.
  EXPECT_EQ(ask("list_import_preview_rows", {{"sessionId", id}, {"offset", 0}, {"limit", 10}, {"status", "duplicate"}}),
            json::parse(R"({"ok":{"total":2,"offset":0,"rows":[)"
                        R"({"rowNumber":3,"original":"APPLE","correction":"Apple","trigger":null,"content":null,)"
                        R"("status":"duplicate","message":"IMPORT_DUPLICATE_IN_FILE"},)"
                        R"({"rowNumber":4,"original":"k8s","correction":"Kubernetes","trigger":null,"content":null,)"
                        R"("status":"duplicate","message":"IMPORT_EXISTING_CONFLICT"}]}})"));
  // The preview was computed under skip, so its counts would not hold for overwrite. The refusal
  // leaves the session usable, as the next commit shows.
  EXPECT_EQ(ask("commit_import", {{"sessionId", id}, {"duplicatePolicy", "overwrite"}}),
            json::parse(R"({"error":"IMPORT_PREVIEW_STALE"})"));
  EXPECT_EQ(ask("commit_import", {{"sessionId", id}, {"duplicatePolicy", "skip"}}),
            json::parse(R"({"ok":{"inserted":1,"updated":0,"skipped":2,"invalid":1}})"));
  // A successful commit ends the session, so its rows can no longer be paged.
  EXPECT_EQ(ask("list_import_preview_rows", {{"sessionId", id}, {"offset", 0}, {"limit", 10}}),
            json::parse(R"({"error":"IMPORT_SESSION_EXPIRED"})"));

  const json::Value stored = ask("list_local_entries", {{"kind", "vocabulary"}})["ok"];
  ASSERT_EQ(stored.size(), 2u);
  std::vector<std::string> pairs;
  for (const auto& entry : stored)
    pairs.push_back(entry["title"].get<std::string>() + "=" + entry["body"].get<std::string>());
  // Sorting keeps the comparison independent of the order in which the store lists entries.
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::string>{"K8S=k8s.io", "apple=Apple"}));
}

TEST_F(ImportInvoke, AWorkbookOverwritesASnippetAndTheTemplateNeedsADialog) {
  ASSERT_TRUE(
      ask("save_local_entry", {{"request", {{"kind", "snippet"}, {"title", "SIG"}, {"body", "Old"}}}}).contains("ok"));
  // The first sheet is empty. The second mixes inline header cells with shared-string cells, whose
  // values 0 and 1 index the list of strings, and it leaves out row 2.
  const std::string xlsx =
      testing::Workbook::of_sheets(
          {{"Empty", ""},
           {"Snippets", R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Trigger</t></is></c>)"
                        R"(<c r="B1" t="inlineStr"><is><t>Content</t></is></c></row>)"
                        R"(<row r="3"><c r="A3" t="s"><v>0</v></c><c r="B3" t="s"><v>1</v></c></row>)"}},
          {"<t>sig</t>", "<t>Best &amp; regards</t>"})
          .zip();
  const json::Value analysis =
      ask("analyze_import_file",
          {{"target", "snippets"}, {"fileName", "Snippets.XLSX"}, {"dataBase64", base64::encode(xlsx)}})["ok"];
  EXPECT_EQ(analysis["sources"].size(), 1u);
  // The empty sheet is not offered, yet the id keeps the sheet's place in the workbook: 2, not 1.
  EXPECT_EQ(analysis["sources"][0]["id"], "sheet-2");
  EXPECT_EQ(analysis["sources"][0]["name"], "Snippets");
  const std::string id = analysis["sessionId"];
  const json::Ordered mapping = {{"original", nullptr}, {"correction", nullptr}, {"trigger", 0}, {"content", 1}};
  // The trigger sig matches the stored SIG despite its case, and under overwrite that counts as an
  // update rather than a duplicate.
  EXPECT_EQ(ask("preview_import",
                {{"sessionId", id}, {"sourceId", "sheet-2"}, {"mapping", mapping}, {"duplicatePolicy", "overwrite"}}),
            json::parse(R"({"ok":{"total":1,"newCount":0,"updateCount":1,"duplicateCount":0,"invalidCount":0}})"));
  EXPECT_EQ(ask("commit_import", {{"sessionId", id}, {"duplicatePolicy", "overwrite"}}),
            json::parse(R"({"ok":{"inserted":0,"updated":1,"skipped":0,"invalid":0}})"));
  const json::Value stored = ask("list_local_entries", {{"kind", "snippet"}})["ok"];
  ASSERT_EQ(stored.size(), 1u);
  // The overwrite replaces the body but keeps the stored spelling of the title.
  EXPECT_EQ(stored[0]["title"], "SIG");
  EXPECT_EQ(stored[0]["body"], "Best & regards");

  EXPECT_EQ(ask("save_import_template", {{"target", "snippets"}, {"format", "csv"}, {"uiLanguage", "en-US"}}),
            json::parse(R"({"error":"IMPORT_TEMPLATE_SAVE_FAILED"})"));
}

}  // namespace
}  // namespace quorvel
