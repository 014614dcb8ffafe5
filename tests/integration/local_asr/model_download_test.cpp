// The model package download against the fake service over loopback: what gets installed, what a
// misbehaving server or a cancel leaves behind, and the status each outcome reports.
#include <gtest/gtest.h>

#include <map>

#include "src/local_asr/local_asr.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/support/kit_test_support.hpp"
#include "tests/support/package_fixture.hpp"
#include "tests/support/tone_audio.hpp"

namespace quorvel::local_asr {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;
using namespace std::chrono_literals;

Reply file_reply(std::string bytes) {
  Reply reply;
  reply.body = std::move(bytes);
  reply.content_type = "application/octet-stream";
  return reply;
}

class ModelDownload : public ::testing::Test {
 protected:
  ModelDownload() {
    table =
        test_package::table_for(test_audio::kTonePackage, test_audio::kPunctuationArchive, fake.origin() + "/models");
    for (const auto& row : table.files)
      if (row.name != local_asr::kPunctuation)
        served["/models/" + row.name] = test_package::file_bytes(test_audio::kTonePackage / row.name);
    served["/models/punct.tar.bz2"] = test_package::file_bytes(test_audio::kPunctuationArchive);
    asr = make_asr();
  }

  // The product's limits (minutes per file) unless a test of a stalled server shortens them.
  LocalAsr make_asr(net::DownloadTimeouts timeouts = {}) const {
    return LocalAsr(temp.path() / "models", table, timeouts);
  }

  // Serves every file (or its replacement), starts the download and waits for its end.
  ModelStatus download(const std::map<std::string, Reply>& replacements = {}) {
    for (const auto& [path, bytes] : served) {
      const auto found = replacements.find(path);
      fake.script("GET", path, found != replacements.end() ? found->second : file_reply(bytes));
    }
    asr.start_download(runtime.executor());
    EXPECT_TRUE(runtime::testing::eventually([&] { return !asr.downloading(); }));
    return asr.stored_status();
  }

  // The bytes of the files a download fetches, as served.
  std::uint64_t served_bytes(bool with_archive = true) const {
    std::uint64_t total = 0;
    for (const auto& [path, bytes] : served)
      if (with_archive || path != "/models/punct.tar.bz2") total += bytes.size();
    return total;
  }

  std::vector<std::string> models_root_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(asr.models_root()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  test_package::TempFolder temp;
  fakes::FakeService fake;
  local_asr::PackageTable table;
  std::map<std::string, std::string> served;
  runtime::Runtime runtime;
  LocalAsr asr{fs::path()};
};

TEST_F(ModelDownload, InstallsTheVerifiedPackageAndRecognisesWithIt) {
  const ModelStatus status = download();
  EXPECT_EQ(status.state, ModelState::Ready);
  EXPECT_EQ(status.error, std::nullopt);
  // The counts are the whole package's, not the last file's (which used to read "505 of 505").
  EXPECT_EQ(status.total_bytes, served_bytes());
  EXPECT_EQ(status.downloaded_bytes, served_bytes());
  EXPECT_EQ(models_root_entries(), std::vector<std::string>{"bilingual-v1"});
  std::vector<std::string> installed;
  for (const auto& entry : fs::directory_iterator(asr.package_dir()))
    installed.push_back(entry.path().filename().string());
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(installed.size(), 6u);  // the six files, no archive
  EXPECT_TRUE(asr.ready());
  EXPECT_EQ(fake.requests().front().query, "download=true");
  const std::string text = runtime
                               .spawn([&]() -> boost::asio::awaitable<std::string> {
                                 co_return co_await asr.recognize_wav({}, test_audio::bursts({test_audio::kThree}));
                               })
                               .join_blocking();
  EXPECT_EQ(text, "三。");
}

TEST_F(ModelDownload, ABadTransferLeavesNothingInstalled) {
  const std::string tokens = served["/models/tokens.txt"];
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  struct Case {
    const char* name;
    std::string path;
    Reply reply;
    net::DownloadTimeouts timeouts;
  };
  // The stalled server is the only one raced against a short limit; it stalls the first file, so
  // that no transfer expected to succeed runs under that limit.
  net::DownloadTimeouts impatient;
  impatient.total = 300ms;
  const Case cases[] = {
      {"announced length differs",
       "/models/tokens.txt",
       Reply::raw(head + "Content-Length: " + std::to_string(tokens.size() + 1) + "\r\n\r\n" + tokens + "x"),
       {}},
      {"no length, one byte too many",
       "/models/tokens.txt",
       Reply::raw(head + "Connection: close\r\n\r\n" + tokens + "x"),
       {}},
      {"truncated",
       "/models/tokens.txt",
       Reply::raw(head + "Content-Length: " + std::to_string(tokens.size()) + "\r\n\r\n" +
                  tokens.substr(0, tokens.size() - 5)),
       {}},
      {"same size, other content", "/models/tokens.txt", file_reply(std::string(tokens.size(), 'x')), {}},
      {"error status", "/models/tokens.txt", Reply::json(404, "{}"), {}},
      {"stalled server", "/models/" + std::string(local_asr::kEncoder), Reply::stall(), impatient},
  };
  for (const auto& [name, path, reply, timeouts] : cases) {
    asr = make_asr(timeouts);
    const ModelStatus status = download({{path, reply}});
    EXPECT_EQ(status.state, ModelState::Error) << name;
    EXPECT_EQ(status.error, "MODEL_DOWNLOAD_FAILED") << name;
    EXPECT_TRUE(models_root_entries().empty()) << name;                // no package, no staging folder
    EXPECT_EQ(asr.status_request().state, ModelState::Error) << name;  // the stored outcome
  }
}

TEST_F(ModelDownload, ACancelDuringTheArchiveLeavesNothingAndReportsNotInstalled) {
  fake.script("GET", "/models/punct.tar.bz2", Reply::stall());
  for (const auto& [path, bytes] : served)
    if (path != "/models/punct.tar.bz2") fake.script("GET", path, file_reply(bytes));
  asr = LocalAsr(temp.path() / "models", table);  // product timeouts: only the cancel ends the wait
  asr.start_download(runtime.executor());
  ASSERT_TRUE(runtime::testing::eventually([&] { return fake.count("GET", "/models/punct.tar.bz2") == 1; }));
  // Waiting for the archive, the progress counts the five files fetched so far of the whole package.
  EXPECT_EQ(asr.stored_status().state, ModelState::Downloading);
  EXPECT_EQ(asr.stored_status().downloaded_bytes, served_bytes(false));
  EXPECT_EQ(asr.stored_status().total_bytes, served_bytes());
  asr.cancel_download();
  ASSERT_TRUE(runtime::testing::eventually([&] { return !asr.downloading(); }));
  EXPECT_EQ(asr.stored_status().state, ModelState::NotInstalled);
  EXPECT_EQ(asr.stored_status().error, std::nullopt);
  EXPECT_TRUE(models_root_entries().empty());
}

TEST_F(ModelDownload, AnEarlierCancelIsForgottenByTheNextStart) {
  asr.cancel_download();
  EXPECT_EQ(download().state, ModelState::Ready);
}

TEST_F(ModelDownload, AReadyPackageIsNeverDownloadedAgain) {
  EXPECT_EQ(download().state, ModelState::Ready);
  const std::size_t requests = fake.requests().size();
  asr.start_download(runtime.executor());
  EXPECT_FALSE(asr.downloading());
  EXPECT_EQ(fake.requests().size(), requests);
}

TEST_F(ModelDownload, AFailedDownloadKeepsThePreviousPackage) {
  fs::create_directories(asr.package_dir());
  std::ofstream(asr.package_dir() / "old") << "previous";  // installed, but not ready
  download({{"/models/bpe.vocab", file_reply(std::string(served["/models/bpe.vocab"].size(), '?'))}});
  EXPECT_EQ(test_package::file_bytes(asr.package_dir() / "old"), "previous");
}

}  // namespace
}  // namespace quorvel::local_asr
