#include "src/local_asr/local_asr.hpp"

#include <gtest/gtest.h>

#include "tests/unit/src/local_asr/package_fixture.hpp"
#include "tests/unit/src/local_asr/tone_audio.hpp"

namespace quorvel::local_asr {
namespace {

namespace fs = std::filesystem;
using test_package::TempFolder;

const fs::path kArchiveFixture = fs::path(QUORVEL_FIXTURES) / "local_asr" / "tones-punct.tar.bz2";

LocalAsr tone_asr(const fs::path& models_root) {
  return LocalAsr(models_root, test_package::table_for(test_audio::kTonePackage, kArchiveFixture));
}

void install_tones(const LocalAsr& asr) {
  fs::create_directories(asr.models_root());
  fs::copy(test_audio::kTonePackage, asr.package_dir());
}

TEST(LocalAsr, StatusRequestFollowsTheInstalledPackage) {
  TempFolder temp;
  const LocalAsr asr = tone_asr(temp.path() / "models");
  EXPECT_EQ(asr.status_request().state, ModelState::NotInstalled);

  install_tones(asr);
  EXPECT_TRUE(asr.ready());
  EXPECT_EQ(asr.status_request(), (ModelStatus{ModelState::Ready, 0, std::nullopt, std::nullopt}));

  fs::remove(asr.package_dir() / local_model::kTokens);
  EXPECT_FALSE(asr.ready());
  EXPECT_EQ(asr.status_request(), (ModelStatus{ModelState::Error, 0, std::nullopt, "MODEL_INTEGRITY_FAILED"}));

  fs::remove_all(asr.package_dir());
  EXPECT_EQ(asr.status_request().state, ModelState::NotInstalled);
  EXPECT_EQ(asr.stored_status(), ModelStatus{});  // a status request never writes the stored status
}

TEST(LocalAsr, ClonesShareTheStampCache) {
  TempFolder temp;
  const LocalAsr asr = tone_asr(temp.path() / "models");
  install_tones(asr);
  const LocalAsr clone = asr;
  EXPECT_TRUE(asr.ready());
  // The clone answers from the shared cache: a damaged file with the old stamps goes unnoticed.
  const fs::path tokens = clone.package_dir() / local_model::kTokens;
  const auto mtime = fs::last_write_time(tokens);
  std::string bytes = test_package::file_bytes(tokens);
  bytes[0] ^= 1;
  std::ofstream(tokens, std::ios::binary | std::ios::trunc) << bytes;
  fs::last_write_time(tokens, mtime);
  EXPECT_TRUE(clone.ready());
  EXPECT_FALSE(LocalAsr(clone.models_root(), clone.table()).ready());  // a fresh handle hashes
}

TEST(LocalAsr, StatusJsonKeepsTheKeyOrder) {
  EXPECT_EQ(json::to_text(ModelStatus{}), R"({"state":"notInstalled","downloadedBytes":0,"totalBytes":null,"error":null})");
  EXPECT_EQ(json::to_text(ModelStatus{ModelState::Error, 12, 40, "MODEL_DOWNLOAD_FAILED"}),
            R"({"state":"error","downloadedBytes":12,"totalBytes":40,"error":"MODEL_DOWNLOAD_FAILED"})");
}

}  // namespace
}  // namespace quorvel::local_asr
