/*
 * Builds small registries whose commands succeed or fail in known ways, invokes them through an
 * Invoker with JSON argument text, and compares the success flag and the compact JSON of each
 * Answer with tables. sample_registry() serves argument decoding, handler kinds and failures that
 * fit whole into the answer. detailed_failures() serves failures whose text must stay out of the
 * answer but appear in a single log line. Handlers report an error by throwing, and the tests
 * check what the caller gets for each type of exception.
 */
#include "src/commands/registry.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/failure.hpp"
#include "src/app/invoke.hpp"
#include "src/runtime/runtime.hpp"
#include "src/storage/sqlite.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::commands {
namespace {

struct Pair {
  std::string name;
  std::int32_t count = 0;
};

}  // namespace
}  // namespace quorvel::commands

// The specialization lives in quorvel::json, so the commands namespace is closed around it, and it
// has to come before sample_registry(), which decodes and encodes a Pair. The field order is also
// the output order and the meaning of the array form: ["a",2] reads as name a and count 2.
template <>
struct quorvel::json::Record<quorvel::commands::Pair> {
  static constexpr auto fields =
      std::make_tuple(field("name", &quorvel::commands::Pair::name), field("count", &quorvel::commands::Pair::count));
};

namespace quorvel::commands {
namespace {

CommandRegistry sample_registry() {
  CommandRegistry registry;
  registry.add_sync("copy_result", [](const Call& call) -> json::Ordered {
    const auto text = call.arg<std::string>("text");
    // Reached only with a present string. A missing, null or numeric text already fails inside
    // arg() with the "invalid args" message, so only "" answers EMPTY_RESULT.
    if (text.empty()) throw Failure("EMPTY_RESULT");
    return nullptr;
  });
  registry.add_sync("echo_pair",
                    [](const Call& call) -> json::Ordered { return json::encode(call.arg<Pair>("pairArg")); });
  registry.add_sync("maybe", [](const Call& call) -> json::Ordered {
    // An absent key and an explicit null both give no value and answer null, but a value of the
    // wrong type, such as 1, is still an error.
    const auto mode = call.optional_arg<std::string>("mode");
    return mode ? json::Ordered(*mode) : json::Ordered(nullptr);
  });
  // Both parts reach the caller here, joined by a colon. Free text behind the same code, as in
  // vocabulary_text further down, is kept out of the answer.
  registry.add_blocking("fail_detail", [](const Call&) -> json::Ordered {
    throw Failure("LOCAL_VOCABULARY_INVALID", "IMPORT_INVALID_CORRECTION");
  });
  registry.add_blocking("where", [](const Call&) -> json::Ordered { return runtime::on_runtime_worker(); });
  registry.add_sync("fail_object", [](const Call&) -> json::Ordered {
    // The JSON object given to CommandError becomes the answer as it is, so an error need not be a
    // string.
    throw CommandError(json::Ordered{{"code", "X"}, {"httpStatus", 503}});
  });
  // An exception that is neither a Failure nor a CommandError answers INTERNAL, and its text
  // "boom" does not reach the caller.
  registry.add_sync("fail_other", [](const Call&) -> json::Ordered { throw std::runtime_error("boom"); });
  // The throw happens inside a coroutine and must still answer like one from a sync handler: n of
  // 21 gives 42, n of -1 gives NEGATIVE.
  registry.add_async("later", [](const Call& call) -> boost::asio::awaitable<json::Ordered> {
    const auto n = call.arg<std::int32_t>("n");
    if (n < 0) throw Failure("NEGATIVE");
    co_return n * 2;
  });
  return registry;
}

// Each call gets its own Invoker with a null second argument. That is enough for handlers that
// never call app(); the last test shows what happens to one that does.
Answer call(const CommandRegistry& registry, std::string_view name, std::string_view args) {
  Invoker invoker(registry, nullptr);
  return invoker.invoke(name, args);
}

struct CallCase {
  std::string_view name;
  std::string_view args;
  bool ok;
  // An error string keeps its JSON quotes here, so EMPTY_RESULT is written with them.
  std::string_view answer;  // the answer value as compact JSON
};
// Names match exactly, case included, so Copy_result and copy_results are both unknown. A key
// repeated inside pairArg keeps its last value: name a followed by name b reads as b.
constexpr CallCase kCallCases[] = {
    {"copy_result", R"({"text":"hi"})", true, "null"},
    {"copy_result", R"({"text":"hi","extra":1})", true, "null"},  // keys a command does not read are ignored
    {"copy_result", R"({"text":""})", false, R"("EMPTY_RESULT")"},
    {"copy_result", "{}", false,
     R"("invalid args `text` for command `copy_result`: command copy_result missing required key text")"},
    {"copy_result", R"({"text":null})", false,
     R"("invalid args `text` for command `copy_result`: invalid type: null, expected a string")"},
    {"copy_result", R"({"text":5})", false,
     R"("invalid args `text` for command `copy_result`: invalid type: integer, expected a string")"},
    {"Copy_result", "{}", false, R"("Command Copy_result not found")"},
    {"copy_results", "{}", false, R"("Command copy_results not found")"},
    {"echo_pair", R"({"pairArg":{"count":2,"name":"a"}})", true, R"({"name":"a","count":2})"},
    {"echo_pair", R"({"pairArg":["a",2]})", true, R"({"name":"a","count":2})"},
    {"echo_pair", R"({"pairArg":{"name":"a","name":"b","count":1}})", true, R"({"name":"b","count":1})"},
    {"echo_pair", R"({"pairArg":{"name":"a"}})", false,
     R"("invalid args `pairArg` for command `echo_pair`: missing field `count`")"},
    {"maybe", "{}", true, "null"},
    {"maybe", R"({"mode":null})", true, "null"},
    {"maybe", R"({"mode":"x"})", true, R"("x")"},
    {"maybe", R"({"mode":1})", false,
     R"("invalid args `mode` for command `maybe`: invalid type: integer, expected a string")"},
    {"fail_detail", "{}", false, R"("LOCAL_VOCABULARY_INVALID: IMPORT_INVALID_CORRECTION")"},
    {"fail_object", "{}", false, R"({"code":"X","httpStatus":503})"},
    {"fail_other", "{}", false, R"("INTERNAL")"},
    {"where", "{}", true, "false"},  // blocking work runs on the pool, not on a runtime worker
    {"later", R"({"n":21})", true, "42"},
    {"later", R"({"n":-1})", false, R"("NEGATIVE")"},
    {"later", R"({})", false, R"("invalid args `n` for command `later`: command later missing required key n")"},
};

TEST(CommandRegistry, AnswersEveryCallWithAValueOrAnError) {
  const CommandRegistry registry = sample_registry();
  for (const auto& c : kCallCases) {
    const Answer answer = call(registry, c.name, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(json::write(answer.value), c.answer) << c.name << " " << c.args;
  }
}

// Commands failing the way the modules fail, with the texts SQLite, the file system and a stream
// put into their failures, and paths under `dir`.
CommandRegistry detailed_failures(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  // A regular file where a folder is needed makes creating "sub" below it fail with "Not a
  // directory".
  const fs::path file = dir / "plain-file";
  std::ofstream(file) << "x";
  CommandRegistry registry;
  // Captures the path by value because the handlers holding this lambda run after the function has
  // returned. The misspelt keyword makes SQLite itself supply the error text.
  const auto bad_statement = [dir] {
    auto db = storage::Connection::open(dir / "store.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.execute("SELEC 1");
  };
  registry.add_blocking("sqlite_statement", [bad_statement](const Call&) -> json::Ordered {
    bad_statement();
    return nullptr;
  });
  // The new code replaces the inner one in the answer, while the log line keeps both, linked by
  // "caused by".
  registry.add_blocking("nested_sqlite", [bad_statement](const Call&) -> json::Ordered {
    try {
      bad_statement();
    } catch (const Failure&) { rethrow_as("HISTORY_SAVE_FAILED"); }
    return nullptr;
  });
  registry.add_sync("folder_path", [file](const Call&) -> json::Ordered {
    std::error_code error;
    // The error_code overload does not throw, so the handler builds its own Failure with path and
    // message. filesystem_throw uses the throwing overload instead, and its exception carries no
    // code, hence INTERNAL.
    fs::create_directories(file / "sub", error);
    throw Failure("TEMP_AUDIO_DIRECTORY_CREATE_FAILED", (file / "sub").string() + ": " + error.message());
  });
  registry.add_sync("filesystem_throw", [file](const Call&) -> json::Ordered {
    fs::create_directories(file / "sub");
    return nullptr;
  });
  registry.add_async("code_with_text", [](const Call&) -> boost::asio::awaitable<json::Ordered> {
    // Code and text arrive in one string; only the part before the colon may be answered.
    throw Failure(std::string("ASR_STREAM_FAILED: the socket closed"));
    // Never reached, but without a co_return the lambda would be an ordinary function that throws
    // when called, not a coroutine that throws when awaited.
    co_return nullptr;
  });
  registry.add_sync("vocabulary_text", [file](const Call&) -> json::Ordered {
    throw Failure("LOCAL_VOCABULARY_INVALID", "cannot read " + file.string());
  });
  registry.add_sync("library_text_as_code", [dir](const Call&) -> json::Ordered {
    // The first argument is a sentence and not a code, so the caller gets INTERNAL and the
    // sentence goes to the log.
    throw Failure("unable to open database file " + (dir / "store.db").string());
  });
  // A detail shaped like a code is not enough to be answered: after this outer code it is only
  // logged, unlike the correction detail of fail_detail.
  registry.add_sync("inner_code_elsewhere", [](const Call&) -> json::Ordered {
    throw Failure("LOCAL_ENTRIES_READ_FAILED", "LOCAL_DATABASE_FAILED");
  });
  return registry;
}

struct DetailCase {
  std::string_view command;
  std::string_view answer;               // compact JSON
  std::vector<std::string_view> logged;  // texts the log line keeps
  bool with_path;                        // the detail names a path under the test folder
};

TEST(CommandRegistry, AFailureAnswersItsCodeAndLogsItsDetail) {
  // The folder has to outlive the calls, since the handlers open a database and touch paths in it.
  testing::TempDir dir;
  const CommandRegistry registry = detailed_failures(dir.path());
  const DetailCase cases[] = {
      {"sqlite_statement", R"("LOCAL_DATABASE_FAILED")", {"LOCAL_DATABASE_FAILED: near", "syntax error"}, false},
      {"nested_sqlite",
       R"("HISTORY_SAVE_FAILED")",
       {"HISTORY_SAVE_FAILED; caused by LOCAL_DATABASE_FAILED", "syntax error"},
       false},
      {"folder_path", R"("TEMP_AUDIO_DIRECTORY_CREATE_FAILED")", {"Not a directory"}, true},
      {"filesystem_throw", R"("INTERNAL")", {"Not a directory"}, true},
      {"code_with_text", R"("ASR_STREAM_FAILED")", {"the socket closed"}, false},
      {"vocabulary_text", R"("LOCAL_VOCABULARY_INVALID")", {"cannot read"}, true},
      {"library_text_as_code", R"("INTERNAL")", {"unable to open database file"}, true},
      {"inner_code_elsewhere",
       R"("LOCAL_ENTRIES_READ_FAILED")",
       {"LOCAL_ENTRIES_READ_FAILED: LOCAL_DATABASE_FAILED"},
       false},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that the line count below covers one call only.
    testing::LogCapture logs;
    const Answer answer = call(registry, c.command, "{}");
    const std::string text = json::write(answer.value);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(text, c.answer) << c.command;
    // Checked for every case, not just those with_path, since no answer may reveal where the files
    // lie.
    EXPECT_EQ(text.find(dir.path().string()), std::string::npos) << c.command;

    const std::string line = logs.text();
    // Strips the two JSON quotes: the quoted INTERNAL has 10 characters, and substr(1, 8) leaves
    // the bare code.
    const std::string code(c.answer.substr(1, c.answer.size() - 2));
    // One line feed means one record, so a nested cause or a library message must not spread over
    // several lines.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.command << ": " << line;
    EXPECT_NE(line.find(" command_failure_detail command=" + std::string(c.command) + " detail="), std::string::npos)
        << line;
    EXPECT_NE(line.find(" code=" + code), std::string::npos) << line;
    for (const auto logged : c.logged) EXPECT_NE(line.find(logged), std::string::npos) << c.command << ": " << line;
    if (c.with_path) EXPECT_NE(line.find(dir.path().string()), std::string::npos) << line;
  }
}

TEST(CommandRegistry, AnAnswerThatDropsNothingLogsNothing) {
  const CommandRegistry registry = sample_registry();
  // These failures fit whole into their answers, the second part of fail_detail included, so a
  // detail line would add nothing.
  for (const auto& [name, args] : {std::pair{"copy_result", R"({"text":""})"}, std::pair{"fail_detail", "{}"},
                                   std::pair{"later", R"({"n":-1})"}, std::pair{"copy_result", "{}"}}) {
    testing::LogCapture logs;
    EXPECT_FALSE(call(registry, name, args).ok) << name;
    EXPECT_EQ(logs.text(), "") << name << " " << args;
  }
}

TEST(CommandRegistry, KindsAndOrderAreKept) {
  const CommandRegistry registry = sample_registry();
  EXPECT_EQ(registry.find("copy_result")->kind, HandlerKind::Sync);
  EXPECT_EQ(registry.find("fail_detail")->kind, HandlerKind::AsyncBlocking);
  EXPECT_EQ(registry.find("later")->kind, HandlerKind::Async);
  // The first command registered must come first, so commands() does not sort by name or kind.
  EXPECT_EQ(registry.commands().front().name, "copy_result");
}

TEST(CommandRegistry, ANameIsRegisteredOnce) {
  CommandRegistry registry = sample_registry();
  // The duplicate is refused even though its kind is the same as that of the first "maybe".
  EXPECT_THROW(registry.add_sync("maybe", [](const Call&) -> json::Ordered { return nullptr; }), std::logic_error);
}

TEST(CommandRegistry, CommandsWithoutStateRefuseToReachIt) {
  CommandRegistry registry;
  registry.add_sync("needs_state", [](const Call& call) -> json::Ordered {
    // Has to throw, because call() hands the Invoker no state. Were it to return, the answer would
    // be null and the comparison below would fail.
    call.app();
    return nullptr;
  });
  EXPECT_EQ(json::write(call(registry, "needs_state", "{}").value), R"("INTERNAL")");
}

}  // namespace
}  // namespace quorvel::commands
