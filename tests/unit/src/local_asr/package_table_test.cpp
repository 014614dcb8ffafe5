// The package tables: the tests' fixture table as the build's table reader writes it, and a handle
// without any table (a build that names no published one).
#include <gtest/gtest.h>

#include "src/app/app_context.hpp"
#include "src/app/invoke.hpp"
#include "src/local_asr/local_asr.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/answer_text.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/kit_test_support.hpp"
#include "tests/support/package_fixture.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/tone_audio.hpp"

namespace quorvel::local_asr {
namespace {

namespace fs = std::filesystem;
using local_asr::PackageTable;
using runtime::testing::failure_code_of;

namespace fixture {
#include "tests/tones_package_table.inc"
}  // namespace fixture

TEST(PackageTable, TheFixtureTableDescribesTheFixtureFiles) {
  ASSERT_TRUE(fixture::kTonesTable);
  EXPECT_EQ(*fixture::kTonesTable, test_package::table_for(test_audio::kTonePackage, test_audio::kPunctuationArchive));
  // The build's own table never carries the test package's rows.
  if (const auto& built_in = local_asr::built_in_table()) EXPECT_NE(built_in->files, fixture::kTonesTable->files);
}

TEST(PackageTable, AHandleOnTheFixtureTableTrustsTheInstalledFixturePackage) {
  test_package::TempFolder temp;
  const LocalAsr asr(temp.path() / "models", fixture::kTonesTable);
  test_audio::install_tone_package(asr);
  EXPECT_TRUE(asr.ready());
  EXPECT_EQ(asr.status_request().state, ModelState::Ready);
}

// Without a table nothing can be checked: no package is trusted and nothing is fetched, also with the
// files of a package in place. The install reads as one without a model (it used to answer
// "MODEL_STATUS_UNAVAILABLE", which the page shows as a broken model), and a download fails.
class NoPackageTable : public quorvel::testing::AppStoreTest {
 protected:
  NoPackageTable() : app(app_parts()) {
    app.local_asr = std::make_shared<const LocalAsr>(models.path() / "models", std::nullopt);
    app.executor = runtime.executor();
    test_audio::install_tone_package(*app.local_asr);
  }

  std::string answer(std::string_view name) {
    return testing::answer_text(commands::Invoker(registry, &app).invoke(name, "{}"));
  }

  test_package::TempFolder models;
  runtime::Runtime runtime;
  const commands::CommandRegistry registry = commands::application_commands();
  AppContext app;
};

TEST_F(NoPackageTable, TheModelIsNeverReadyAndReadsAsNotInstalled) {
  const LocalAsr& asr = *app.local_asr;
  EXPECT_FALSE(asr.ready());
  EXPECT_EQ(asr.status_request(), ModelStatus{});
  EXPECT_EQ(answer("get_local_model_status"),
            R"(ok {"state":"notInstalled","downloadedBytes":0,"totalBytes":null,"error":null})");
  EXPECT_EQ(failure_code_of([&] {
              runtime::testing::run(runtime, [&]() -> boost::asio::awaitable<std::string> {
                co_return co_await asr.recognize_wav({}, test_audio::bursts({test_audio::kOne}));
              });
            }),
            "LOCAL_MODEL_NOT_READY");
}

TEST_F(NoPackageTable, ADownloadFailsAtOnceAndFetchesNothing) {
  EXPECT_EQ(answer("download_model"), "ok null");
  EXPECT_FALSE(app.local_asr->downloading());
  const ModelStatus failed{ModelState::Error, 0, std::nullopt, "MODEL_DOWNLOAD_FAILED"};
  EXPECT_EQ(app.local_asr->stored_status(), failed);
  EXPECT_EQ(answer("get_local_model_status"),
            R"(ok {"state":"error","downloadedBytes":0,"totalBytes":null,"error":"MODEL_DOWNLOAD_FAILED"})");
  EXPECT_EQ(answer("cancel_model_download"), "ok null");
  EXPECT_TRUE(fs::exists(app.local_asr->package_dir() / local_asr::kTokens)) << "the files are left alone";
}

}  // namespace
}  // namespace quorvel::local_asr
