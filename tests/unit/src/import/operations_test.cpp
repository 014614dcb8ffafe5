/*
 * Drives the import operations end to end: reading a file by its extension, the flow of analysis,
 * preview and commit, and making and saving templates. An analysis opens a session in the
 * ImportManager and hands out its id; a preview keeps a plan under that id; a commit plans again
 * against the local store, writes the entries and ends the session. A commit has to follow a
 * preview with the same policy. Templates are checked by reading their own bytes back, and the
 * saving tests script the answers of the file dialog. Failures are compared by their code.
 */
#include "src/import/operations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/base64.hpp"
#include "base/uuid.hpp"
#include "src/entries/entries.hpp"
#include "src/import/templates.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/scripted_file_picker.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::import {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::code_of;
namespace fs = std::filesystem;

TEST(ReadImportFile, TheExtensionChoosesTheReader) {
  const std::string csv = "Trigger,Content\nsig,Best\n";
  const std::string markdown = "| Trigger | Content |\n| --- | --- |\n| sig | Best |\n";
  struct Case {
    const char* name;
    // The string literals in the table below become temporaries bound to this reference. Braced
    // initialization of the array keeps them alive as long as the array; a Case built with
    // parentheses or returned from a function would be left dangling.
    const std::string& bytes;
    const char* id;  // of the first table, or the failure's code
  };
  // The extension is what follows the last dot, in any letter case. A name without a dot counts as
  // a whole, so "csv" is read as CSV, while "terms." has an empty extension and is refused. The
  // content does not help choose: CSV bytes named .xlsx fail as a broken workbook.
  const Case cases[] = {
      {"terms.csv", csv, "csv-1"},
      {"TERMS.CSV", csv, "csv-1"},
      {"csv", csv, "csv-1"},
      {"a.b.Md", markdown, "table-1"},
      {"notes.markdown", markdown, "table-1"},
      {"terms.", csv, "IMPORT_FILE_UNSUPPORTED"},
      {"terms.txt", csv, "IMPORT_FILE_UNSUPPORTED"},
      {"terms.xls", csv, "IMPORT_FILE_UNSUPPORTED"},
      {"terms.csv", "", "IMPORT_FILE_EMPTY"},
      {"terms.md", "no table here\n", "IMPORT_NO_TABLE_FOUND"},
      {"terms.xlsx", csv, "IMPORT_XLSX_INVALID"},
      {"terms.csv", "h\n\xFF", "IMPORT_TEXT_ENCODING_UNSUPPORTED"},
  };
  for (const auto& c : cases) {
    std::string got;
    // code_of gives "none" when nothing failed, so the one expected column can hold either a table
    // id or a failure code.
    const std::string code = code_of([&] { got = read_import_file(c.name, c.bytes).front().id; });
    EXPECT_EQ(code == "none" ? got : code, c.id) << c.name;
  }
}

TEST(ReadImportFile, TenMebibytesIsTheLargestFile) {
  // The header line takes 2 bytes, so the filler brings the file exactly to the limit, which still
  // passes. One more byte is refused.
  std::string bytes = "h\n" + std::string(kFileLimits.file_bytes - 2, 'x');
  EXPECT_EQ(read_import_file("big.csv", bytes).front().rows.size(), 1u);
  bytes.push_back('x');
  EXPECT_EQ(code_of([&] { read_import_file("big.csv", bytes); }), "IMPORT_FILE_TOO_LARGE");
}

// One store, one session manager and a manual clock that no test here moves, so the times of
// written entries are exact and no session runs out by age.
class ImportFlow : public testing::StoreTest {
 protected:
  ImportFlow() : store(open_store()) {}

  // Encodes the bytes as Base64, the form the analysis takes, and keeps just the session id that
  // the later steps need.
  std::string analyzed(ImportTarget target, std::string_view file_name, std::string_view bytes) {
    return analyze_import_file(imports, target, std::string(file_name), base64::encode(bytes)).session_id;
  }

  std::vector<storage::LocalEntry> entries(std::string_view kind) {
    // The lock ends with the function, so a commit called afterwards can take the store itself.
    const auto locked = store.lock();
    return storage::read_entries_from(locked.db(), locked.key(), kind);
  }

  // The default time of 50 lies far before the clock's, so entries added by hand sort after
  // imported ones when the newest come first.
  void add_entry(std::string id, std::string kind, std::string title, std::string body, std::int64_t created = 50) {
    const auto locked = store.lock();
    storage::write_entry(locked.db(), locked.key(), id, created, {id, kind, title, body, kind == "snippet", created});
  }

  // Must stay above imports: members are initialized in order of declaration, and the manager is
  // built from this clock.
  runtime::ManualClock clock{std::chrono::system_clock::time_point(1'700'000'000s)};
  ImportManager imports{clock, SessionTimes{}};
  storage::LocalStore store;
};

constexpr std::string_view kSnippetCsv = "Trigger,Content\nsig,Best regards\naddr,Street 1\n";
const ImportFieldMapping kSnippetColumns{{}, {}, 0, 1};

TEST_F(ImportFlow, AnalysisOpensASessionWithSuggestedMappings) {
  const ImportAnalysis analysis =
      analyze_import_file(imports, ImportTarget::Snippets, "Snippets.CSV", base64::encode(kSnippetCsv));
  EXPECT_EQ(analysis.file_name, "Snippets.CSV");
  ASSERT_EQ(analysis.sources.size(), 1u);
  EXPECT_EQ(analysis.sources[0]->rows.size(), 2u);
  // One suggestion per source, at the same index.
  EXPECT_EQ(analysis.suggested[0], kSnippetColumns);
  EXPECT_EQ(imports.session_count(), 1u);

  // A failed analysis opens none.
  EXPECT_EQ(code_of([&] { analyze_import_file(imports, ImportTarget::Snippets, "a.csv", "U2lnLEJlc3Q"); }),
            "IMPORT_FILE_INVALID");
  EXPECT_EQ(code_of([&] { analyze_import_file(imports, ImportTarget::Snippets, "a.doc", base64::encode("x")); }),
            "IMPORT_FILE_UNSUPPORTED");
  // Still the session of the first analysis. Neither the Base64 text, 11 characters without the
  // padding that would make 12, nor the .doc extension opened another.
  EXPECT_EQ(imports.session_count(), 1u);
}

TEST_F(ImportFlow, CommitWritesWhatThePreviewPlannedAndEndsTheSession) {
  // Shares its key with the file's "sig", since keys ignore case.
  add_entry("0b7d4d0e-5f43-4a8e-9d52-3f0b1c7e9a11", "snippet", "SIG", "Old", 50);
  const std::string id = analyzed(ImportTarget::Snippets, "s.csv", kSnippetCsv);
  // The counts are total, new, update, duplicate and invalid. Of the two rows, addr is new and sig
  // is a duplicate under Skip.
  EXPECT_EQ(preview_import(imports, store, id, "csv-1", kSnippetColumns, DuplicatePolicy::Skip),
            (PlanCounts{2, 1, 0, 1, 0}));
  // The policy of the commit must be the preview's.
  EXPECT_EQ(code_of([&] { commit_import(imports, store, id, DuplicatePolicy::Overwrite, clock); }),
            "IMPORT_PREVIEW_STALE");
  // A new preview replaces the earlier plan of the session, and sig moves from duplicate to
  // update.
  EXPECT_EQ(preview_import(imports, store, id, "csv-1", kSnippetColumns, DuplicatePolicy::Overwrite),
            (PlanCounts{2, 1, 1, 0, 0}));
  EXPECT_EQ(commit_import(imports, store, id, DuplicatePolicy::Overwrite, clock), (PlanCounts{2, 1, 1, 0, 0}));

  const auto stored = entries("snippet");
  ASSERT_EQ(stored.size(), 2u);
  // Newest first: the new entry at the clock's time, the update with its own time and title.
  EXPECT_EQ(stored[0].title, "addr");
  EXPECT_EQ(stored[0].body, "Street 1");
  EXPECT_EQ(stored[0].created_at_unix, 1'700'000'000);
  EXPECT_TRUE(stored[0].keyboard_enabled);
  EXPECT_TRUE(uuid::parse(stored[0].id));
  EXPECT_EQ(stored[1].id, "0b7d4d0e-5f43-4a8e-9d52-3f0b1c7e9a11");
  EXPECT_EQ(stored[1].title, "SIG");
  EXPECT_EQ(stored[1].body, "Best regards");
  EXPECT_EQ(stored[1].created_at_unix, 50);

  // The session is gone once its commit succeeds, so the same plan cannot be written twice.
  EXPECT_EQ(code_of([&] { imports.page(id, 0, 10, std::nullopt); }), "IMPORT_SESSION_EXPIRED");
  EXPECT_EQ(code_of([&] { commit_import(imports, store, id, DuplicatePolicy::Overwrite, clock); }),
            "IMPORT_SESSION_EXPIRED");
}

TEST_F(ImportFlow, CommitPlansAgainstTheStoreAsItIsThen) {
  const std::string id = analyzed(ImportTarget::Vocabulary, "v.csv", "Original,Correct to\nk8s,Kubernetes\ngpu,GPU\n");
  const ImportFieldMapping columns{0, 1, {}, {}};
  EXPECT_EQ(preview_import(imports, store, id, "csv-1", columns, DuplicatePolicy::Skip), (PlanCounts{2, 2, 0, 0, 0}));
  // Added by hand between the preview and the commit.
  add_entry("5d2c1b0a-9e8f-4a7b-8c6d-1e2f3a4b5c6d", "vocabulary", "K8S", "k8s.io");
  // The preview counted two new rows, but k8s now meets the stored K8S and is skipped. The commit
  // reports what it really did, and a changed store alone does not make the preview stale.
  EXPECT_EQ(commit_import(imports, store, id, DuplicatePolicy::Skip, clock), (PlanCounts{2, 1, 0, 1, 0}));
  const auto stored = entries("vocabulary");
  ASSERT_EQ(stored.size(), 2u);
  // gpu comes first because it carries the clock's time and the entry added by hand has 50.
  EXPECT_EQ(stored[0].title, "gpu");
  EXPECT_EQ(stored[1].body, "k8s.io");
}

TEST_F(ImportFlow, AFailedWriteRollsTheCommitBackAndKeepsThePreview) {
  const std::string id = analyzed(ImportTarget::Snippets, "s.csv", "Trigger,Content\none,1\ntwo,2\nthree,3\nfour,4\n");
  preview_import(imports, store, id, "csv-1", kSnippetColumns, DuplicatePolicy::Skip);
  {
    // The block gives the connection back before the commit needs it.
    const auto locked = store.lock();
    // The trigger counts the rows present before each insert: 0 and 1 let the first two through,
    // and 2 aborts the third. Being TEMP, it exists only on the connection that creates it, so it
    // has to be made on the store's own.
    locked.db().execute(
        "CREATE TEMP TRIGGER third_write BEFORE INSERT ON local_entries "
        "WHEN (SELECT COUNT(*) FROM local_entries WHERE kind='snippet') >= 2 "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  EXPECT_EQ(code_of([&] { commit_import(imports, store, id, DuplicatePolicy::Skip, clock); }), "LOCAL_DATABASE_FAILED");
  // Two inserts had already succeeded, so an empty result shows that all the writes share one
  // transaction.
  EXPECT_TRUE(entries("snippet").empty());
  EXPECT_EQ(imports.page(id, 0, 10, std::nullopt).total, 4u);  // still previewed

  // The temporary lock lasts until the end of this statement, which leaves the store free for the
  // next commit.
  store.lock().db().execute("DROP TRIGGER third_write");
  // The same session commits without another preview, because the failure left its plan in place.
  EXPECT_EQ(commit_import(imports, store, id, DuplicatePolicy::Skip, clock), (PlanCounts{4, 4, 0, 0, 0}));
  EXPECT_EQ(entries("snippet").size(), 4u);
}

TEST_F(ImportFlow, ASecondCommitWhileTheFirstRunsIsBusy) {
  const std::string id = analyzed(ImportTarget::Snippets, "s.csv", kSnippetCsv);
  preview_import(imports, store, id, "csv-1", kSnippetColumns, DuplicatePolicy::Skip);
  std::optional<PlanCounts> first;
  // Declared outside the block so that the join comes after the lock is released. Joining while it
  // is held would wait forever, as the thread needs that lock to finish.
  std::thread committing;
  {
    const auto held = store.lock();  // the first commit waits for the connection
    committing = std::thread([&] { first = commit_import(imports, store, id, DuplicatePolicy::Skip, clock); });
    // A preview that would fail its mapping check tells busy apart without changing anything.
    const auto busy = [&] {
      return code_of([&] {
               // Column 9 does not exist in a file of two columns. Before the commit has marked
               // the session, this call therefore fails on the mapping and leaves the plan alone;
               // afterwards it fails as busy.
               imports.finish_preview(id, "csv-1", {{}, {}, 0, 9}, DuplicatePolicy::Skip, {}, 0);
             }) == "IMPORT_SESSION_BUSY";
    };
    // The new thread may not have reached the commit yet, so the check is repeated. It can succeed
    // while the store is held only because the session is marked busy before the commit asks for
    // the store.
    ASSERT_TRUE(testing::eventually(busy));
    // This thread holds the store's lock, so the second commit has to be refused before it tries
    // to take it.
    EXPECT_EQ(code_of([&] { commit_import(imports, store, id, DuplicatePolicy::Skip, clock); }), "IMPORT_SESSION_BUSY");
    // Reading pages of the plan still works while a commit runs.
    EXPECT_EQ(imports.page(id, 0, 1, std::nullopt).total, 2u);
  }
  committing.join();
  // Read only after the join, which guarantees that the thread's write to first is visible here.
  EXPECT_EQ(first, (PlanCounts{2, 2, 0, 0, 0}));
}

// ---- templates ------------------------------------------------------------------------------------

TEST(ImportTemplate, MarkdownAndCsvBytes) {
  // Format and language names match in any letter case. Markdown lines end in a plain newline; the
  // CSV below starts with a UTF-8 byte order mark and ends its lines with a carriage return and
  // newline.
  EXPECT_EQ(import_template(ImportTarget::Vocabulary, "MarkDown", "zh-CN").bytes,
            "| 原来的词（可选） | 纠正为 |\n| --- | --- |\n| brindle wave | Brindlewave |\n");
  EXPECT_EQ(import_template(ImportTarget::Snippets, "csv", "EN-us").bytes,
            "\xEF\xBB\xBFTrigger,Content\r\nmy email,me@example.com\r\n");
  // The language is matched as a whole and not by its prefix: en-GB here and en below both get the
  // Chinese texts.
  const ImportTemplate md = import_template(ImportTarget::Snippets, "MD", "en-GB");
  EXPECT_EQ(md.file_name, "片段导入模板.md");
  EXPECT_EQ(md.title, "Markdown 模板");
  const ImportTemplate xlsx = import_template(ImportTarget::Vocabulary, "XLSX", "en-US");
  EXPECT_EQ(xlsx.file_name, "vocabulary-import-template.xlsx");
  EXPECT_EQ(xlsx.title, "Excel template");
  EXPECT_EQ(import_template(ImportTarget::Vocabulary, "csv", "en").title, "CSV 模板");
  for (const char* format : {"xls", "txt", ""})
    EXPECT_EQ(code_of([&] { import_template(ImportTarget::Snippets, format, "en-US"); }),
              "IMPORT_TEMPLATE_FORMAT_UNSUPPORTED")
        << format;
}

TEST(ImportTemplate, EveryTemplateReadsBackWithBothColumnsSuggested) {
  for (const auto target : {ImportTarget::Vocabulary, ImportTarget::Snippets})
    for (const char* language : {"zh-CN", "en-US"})
      for (const char* format : {"md", "csv", "xlsx"}) {
        SCOPED_TRACE(std::string(format) + " " + language);
        const ImportTemplate made = import_template(target, format, language);
        const auto sources = read_import_file(made.file_name, made.bytes);
        ASSERT_EQ(sources.size(), 1u);
        ASSERT_EQ(sources[0].rows.size(), 1u);
        // The example row: after the separator line in Markdown, right after the header elsewhere.
        EXPECT_EQ(sources[0].rows[0].line, made.extension == "md" ? 3u : 2u);
        // Ties the template headers to the names the suggestion knows, so a header changed on one
        // side alone fails here. For CSV the byte order mark must also be dropped on the way, or
        // the first column would not match.
        const ImportFieldMapping suggested = suggested_mapping(target, sources[0].columns);
        if (target == ImportTarget::Vocabulary) EXPECT_EQ(suggested, (ImportFieldMapping{0, 1, {}, {}}));
        else EXPECT_EQ(suggested, (ImportFieldMapping{{}, {}, 0, 1}));
        if (made.extension == "xlsx") {
          EXPECT_EQ(sources[0].id, "sheet-1");
          EXPECT_EQ(sources[0].name, "Import");
        }
      }
}

TEST(ImportTemplate, TheWorksheetHasTwoTextColumns) {
  // The arguments fill A1, B1, A2 and B2 in that order. The texts are stored inline in the cells,
  // so the sheet refers to no shared string table, and the five XML special characters are all
  // escaped.
  EXPECT_EQ(xlsx_sheet_xml("a&b", "<c>", "\"q\"", "it's"),
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
            R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cols>)"
            R"(<col min="1" max="1" width="28" customWidth="1" style="1"/>)"
            R"(<col min="2" max="2" width="28" customWidth="1" style="1"/></cols><sheetData>)"
            R"(<row r="1"><c r="A1" s="1" t="inlineStr"><is><t>a&amp;b</t></is></c>)"
            R"(<c r="B1" s="1" t="inlineStr"><is><t>&lt;c&gt;</t></is></c></row>)"
            R"(<row r="2"><c r="A2" s="1" t="inlineStr"><is><t>&quot;q&quot;</t></is></c>)"
            R"(<c r="B2" s="1" t="inlineStr"><is><t>it&apos;s</t></is></c></row></sheetData></worksheet>)");
  // A comma or a quote puts the field in quotes, and quotes inside are doubled; other text stays
  // bare.
  EXPECT_EQ(csv_escape("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_escape("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csv_escape("plain"), "plain");
}

class SaveTemplate : public ::testing::Test {
 protected:
  std::string read(const fs::path& path) {
    // Binary mode keeps carriage returns as they are. A file that cannot be opened reads as an
    // empty string, which fails the comparison with a template's bytes.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  testing::TempDir folder;
  testing::ScriptedFilePicker picker;
};

TEST_F(SaveTemplate, TheChosenNameGetsTheTemplatesExtension) {
  const ImportTemplate made = import_template(ImportTarget::Vocabulary, "csv", "en-US");
  struct Case {
    const char* chosen;
    const char* written;
  };
  // A different extension is replaced, and a matching one keeps its letter case. A leading dot
  // does not begin an extension, so .hidden gets one added, while the bare dot of "dotted." counts
  // as an empty extension and is replaced.
  const Case cases[] = {{"terms", "terms.csv"},
                        {"notes.txt", "notes.csv"},
                        {"list.CSV", "list.CSV"},
                        {".hidden", ".hidden.csv"},
                        {"dotted.", "dotted.csv"}};
  for (const auto& c : cases) {
    picker.answer_save(platform::SavePathChoice{(folder.path() / c.chosen).string()});
    const SavedTemplate saved = save_import_template(picker, ImportTarget::Vocabulary, "csv", "en-US");
    EXPECT_TRUE(saved.saved) << c.chosen;
    EXPECT_EQ(saved.file_name, c.written);
    EXPECT_EQ(saved.path, (folder.path() / c.written).string());
    EXPECT_EQ(read(folder.path() / c.written), made.bytes) << c.chosen;
  }
  // The dialog got the title, the suggested file name and the extension, in that order.
  EXPECT_EQ(picker.last_save, (std::vector<std::string>{"CSV template", "vocabulary-import-template.csv", "csv"}));
}

TEST_F(SaveTemplate, AChangedNameNeverReplacesAFileButAChosenOneDoes) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // save runs.
  std::ofstream(folder.path() / "terms.md") << "mine";
  // The name becomes terms.md only after the dialog has closed, so the user was never asked about
  // replacing that file.
  picker.answer_save(platform::SavePathChoice{(folder.path() / "terms").string()});
  EXPECT_EQ(code_of([&] { save_import_template(picker, ImportTarget::Snippets, "md", "zh-CN"); }),
            "IMPORT_TEMPLATE_TARGET_EXISTS");
  EXPECT_EQ(read(folder.path() / "terms.md"), "mine");
  // The dialog itself asked before replacing a name the user chose.
  picker.answer_save(platform::SavePathChoice{(folder.path() / "terms.md").string()});
  EXPECT_TRUE(save_import_template(picker, ImportTarget::Snippets, "md", "zh-CN").saved);
  EXPECT_EQ(read(folder.path() / "terms.md"), import_template(ImportTarget::Snippets, "md", "zh-CN").bytes);
}

TEST_F(SaveTemplate, CancelFailureAndUnwritablePlaces) {
  // An empty choice means the user cancelled, which is a normal result with nothing saved. No
  // choice at all, as below, means the dialog itself failed.
  picker.answer_save(platform::SavePathChoice{});
  EXPECT_FALSE(save_import_template(picker, ImportTarget::Snippets, "xlsx", "en-US").saved);
  picker.answer_save(std::nullopt);
  EXPECT_EQ(code_of([&] { save_import_template(picker, ImportTarget::Snippets, "xlsx", "en-US"); }),
            "IMPORT_TEMPLATE_SAVE_FAILED");
  // The parent folder does not exist, and saving does not create it.
  picker.answer_save(platform::SavePathChoice{(folder.path() / "missing" / "t.xlsx").string()});
  EXPECT_EQ(code_of([&] { save_import_template(picker, ImportTarget::Snippets, "xlsx", "en-US"); }),
            "IMPORT_TEMPLATE_SAVE_FAILED");
  // An unknown format fails before any dialog.
  const int calls = picker.save_calls;
  EXPECT_EQ(code_of([&] { save_import_template(picker, ImportTarget::Snippets, "ods", "en-US"); }),
            "IMPORT_TEMPLATE_FORMAT_UNSUPPORTED");
  EXPECT_EQ(picker.save_calls, calls);
  // None of the failed attempts left a file or folder behind.
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace quorvel::import
