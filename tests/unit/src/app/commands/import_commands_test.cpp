/*
 * Invokes the import commands by name with JSON text and compares their answers with exact
 * serialized text, so key order is part of what is checked. A session starts when
 * analyze_import_file answers a sessionId, and that id ties the later preview, paging, commit and
 * cancel calls together. The preview applies the column mapping and sorts rows into new, duplicate
 * and invalid, and the commit then ends the session. The commands share one AppContext, whose
 * session count and local-data lock the tests use directly.
 */
#include "src/app/commands/import_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <shared_mutex>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "src/app/app_context.hpp"
#include "src/app/invoke.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

class ImportCommands : public testing::AppStoreTest {
 protected:
  commands::Answer call(std::string_view name, const json::Ordered& args) {
    return invoker.invoke(name, json::write(args));
  }
  // Drops the ok flag, so successes and refusals are compared the same way: a refusal shows up as
  // a quoted code such as "LOCAL_DATA_BUSY".
  std::string text(std::string_view name, const json::Ordered& args) { return json::write(call(name, args).value); }
  // Uses EXPECT because ASSERT cannot appear in a function that returns a value. A refusal is
  // therefore recorded as a failure and the caller still gets the parsed error value.
  json::Value ok(std::string_view name, const json::Ordered& args) {
    const commands::Answer answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << " " << json::write(answer.value);
    return json::parse(json::write(answer.value));
  }

  std::string analyze(std::string_view file_name, std::string_view bytes, std::string_view target = "snippets") {
    return ok("analyze_import_file",
              {{"target", target}, {"fileName", file_name}, {"dataBase64", base64::encode(bytes)}})["sessionId"];
  }

  // Members are built in declaration order, so the registry and app must stay above the invoker
  // that is constructed from them.
  const commands::CommandRegistry registry = commands::application_commands();
  AppContext app{app_parts()};
  commands::Invoker invoker{registry, &app};
};

// A header and three data rows. Rows are numbered by file line, so the first sig is row 2, its
// repeat is row 3 and addr, which has no content, is row 4.
constexpr std::string_view kSnippets = "触发短语,插入内容\nsig,Best\nsig,Best\naddr,\n";
// Numbers are zero-based column positions, and null marks a field that no column fills.
const json::Ordered kSnippetMapping = {{"original", nullptr}, {"correction", nullptr}, {"trigger", 0}, {"content", 1}};

TEST_F(ImportCommands, AnswersCarryTheirKeysInOrder) {
  const commands::Answer analysis =
      call("analyze_import_file",
           {{"target", "snippets"}, {"fileName", "s.csv"}, {"dataBase64", base64::encode(kSnippets)}});
  // Stops here on a refusal, because the next line needs a sessionId from the answer.
  ASSERT_TRUE(analysis.ok);
  const std::string id = analysis.value["sessionId"];
  // The header supplies the column names and is not counted, so four lines give a rowCount of 3.
  EXPECT_EQ(json::write(analysis.value),
            R"({"sessionId":")" + id +
                R"(","fileName":"s.csv","sources":[{"id":"csv-1","name":"CSV","columns":["触发短语","插入内容"],)"
                R"("rowCount":3,"suggestedMapping":{"original":null,"correction":null,"trigger":0,"content":1}}]})");

  // The three rows split into one new, one duplicate and one invalid, and these add up to the
  // total.
  EXPECT_EQ(text("preview_import",
                 {{"sessionId", id}, {"sourceId", "csv-1"}, {"mapping", kSnippetMapping}, {"duplicatePolicy", "skip"}}),
            R"({"total":3,"newCount":1,"updateCount":0,"duplicateCount":1,"invalidCount":1})");
  // Offset 1 skips row 2, and the limit of 5 is larger than the two rows left. The total still
  // counts all three rows because it describes the filtered list and not the page.
  EXPECT_EQ(text("list_import_preview_rows", {{"sessionId", id}, {"offset", 1}, {"limit", 5}, {"status", nullptr}}),
            R"({"total":3,"offset":1,"rows":[)"
            R"({"rowNumber":3,"original":null,"correction":null,"trigger":"sig","content":"Best",)"
            R"("status":"duplicate","message":"IMPORT_DUPLICATE_IN_FILE"},)"
            R"({"rowNumber":4,"original":null,"correction":null,"trigger":"addr","content":"",)"
            R"("status":"invalid","message":"IMPORT_INVALID_CONTENT"}]})");
  // With a status filter the total drops to 1, the number of matching rows.
  EXPECT_EQ(text("list_import_preview_rows", {{"sessionId", id}, {"offset", 0}, {"limit", 5}, {"status", "new"}}),
            R"({"total":1,"offset":0,"rows":[{"rowNumber":2,"original":null,"correction":null,"trigger":"sig",)"
            R"("content":"Best","status":"new","message":null}]})");
  EXPECT_EQ(text("commit_import", {{"sessionId", id}, {"duplicatePolicy", "skip"}}),
            R"({"inserted":1,"updated":0,"skipped":1,"invalid":1})");
  // The commit used the session up, so the same id is now answered as expired. Leaving status out
  // is accepted as well.
  EXPECT_EQ(text("list_import_preview_rows", {{"sessionId", id}, {"offset", 0}, {"limit", 5}}),
            R"("IMPORT_SESSION_EXPIRED")");
}

TEST_F(ImportCommands, SessionIdsAreUuidsInAnyForm) {
  const std::string id = analyze("s.csv", kSnippets);
  std::string upper = id;
  upper = quorvel::text::ascii_uppercase(upper);
  // Braces and capitals still find the session, so ids are matched as UUID values and not as text.
  // The overwrite policy leaves the counts unchanged: a repeat inside the file stays a duplicate
  // and does not become an update.
  EXPECT_EQ(text("preview_import", {{"sessionId", "{" + upper + "}"},
                                    {"sourceId", "csv-1"},
                                    {"mapping", kSnippetMapping},
                                    {"duplicatePolicy", "overwrite"}}),
            R"({"total":3,"newCount":1,"updateCount":0,"duplicateCount":1,"invalidCount":1})");
  // A malformed id is refused while the arguments are read, with a message that names both the
  // argument and the command.
  EXPECT_EQ(text("cancel_import_session", {{"sessionId", "not-a-session"}}),
            R"("invalid args `sessionId` for command `cancel_import_session`: UUID parsing failed: not-a-session")");
  EXPECT_EQ(text("cancel_import_session", {{"sessionId", upper}}), "null");
  // The session went with the previous call, and cancelling it again is still answered with null.
  EXPECT_EQ(text("cancel_import_session", {{"sessionId", id}}), "null");
  EXPECT_EQ(app.imports.session_count(), 0u);
  // Compares the value itself, since text() would escape the quotes inside the message.
  EXPECT_EQ(call("analyze_import_file", {{"target", "snippet"}, {"fileName", "s.csv"}, {"dataBase64", ""}}).value,
            R"(invalid args `target` for command `analyze_import_file`: unknown variant "snippet", expected one of )"
            R"(`vocabulary`, `snippets`)");
}

TEST_F(ImportCommands, ClearingLocalDataRefusesTheCommandsThatReadOrWriteEntries) {
  const std::string id = analyze("s.csv", kSnippets);
  // The session is previewed before the lock is taken, so the commit below has rows to work on and
  // its refusal comes from the lock.
  ok("preview_import",
     {{"sessionId", id}, {"sourceId", "csv-1"}, {"mapping", kSnippetMapping}, {"duplicatePolicy", "skip"}});
  // Holding the lock exclusively plays the part of a running cleanup. The commands have to answer
  // busy at once, because one that waited would hang this thread, which holds the lock itself.
  std::unique_lock clearing(app.local_data_lock);
  EXPECT_EQ(text("analyze_import_file",
                 {{"target", "snippets"}, {"fileName", "s.csv"}, {"dataBase64", base64::encode(kSnippets)}}),
            R"("LOCAL_DATA_BUSY")");
  EXPECT_EQ(text("preview_import",
                 {{"sessionId", id}, {"sourceId", "csv-1"}, {"mapping", kSnippetMapping}, {"duplicatePolicy", "skip"}}),
            R"("LOCAL_DATA_BUSY")");
  EXPECT_EQ(text("commit_import", {{"sessionId", id}, {"duplicatePolicy", "skip"}}), R"("LOCAL_DATA_BUSY")");
  // Paging and cancelling reach no entries and take no lock.
  EXPECT_EQ(ok("list_import_preview_rows", {{"sessionId", id}, {"offset", 0}, {"limit", 1}})["total"], 3);
  EXPECT_EQ(text("cancel_import_session", {{"sessionId", id}}), "null");
  clearing.unlock();
  // The local-data cleanup drops every import session.
  analyze("s.csv", kSnippets);
  EXPECT_EQ(ok("clear_local_data", json::Ordered::object())["completed"][1], "importCache");
  EXPECT_EQ(app.imports.session_count(), 0u);
}

TEST_F(ImportCommands, SaveTemplateThroughTheSaveDialog) {
  testing::TempDir folder;
  // The chosen path has no extension, so the answer shows the command adding it: mine becomes
  // mine.csv in both fileName and path.
  file_picker->answer_save(platform::SavePathChoice{(folder.path() / "mine").string()});
  EXPECT_EQ(text("save_import_template", {{"target", "vocabulary"}, {"format", "CSV"}, {"uiLanguage", "en-us"}}),
            R"({"status":"saved","fileName":"mine.csv","path":")" + (folder.path() / "mine.csv").string() + R"("})");
  // The picker records the dialog title, the suggested file name and the extension, in that order.
  EXPECT_EQ(file_picker->last_save,
            (std::vector<std::string>{"CSV template", "vocabulary-import-template.csv", "csv"}));
  // A choice without a path means the dialog was dismissed, which is a normal answer and not an
  // error.
  file_picker->answer_save(platform::SavePathChoice{});
  EXPECT_EQ(text("save_import_template", {{"target", "snippets"}, {"format", "xlsx"}, {"uiLanguage", "zh-CN"}}),
            R"({"status":"cancelled"})");
  // The dialog was still asked before it was dismissed, so the suggested name for this language
  // can be checked.
  EXPECT_EQ(file_picker->last_save[1], "片段导入模板.xlsx");
  EXPECT_EQ(text("save_import_template", {{"target", "snippets"}, {"format", "xls"}, {"uiLanguage", "zh-CN"}}),
            R"("IMPORT_TEMPLATE_FORMAT_UNSUPPORTED")");
}

}  // namespace
}  // namespace quorvel
