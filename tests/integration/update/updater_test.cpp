// The self-updater against a loopback update endpoint: packages signed with minisign by the build's
// throwaway key are downloaded, verified, unpacked into their version folder and switched to; every
// package that must be refused leaves the installed version as it was, starting as before.
#include "src/update/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "tests/fakes/fake_update_server.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_packages.hpp"

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeUpdateServer;
using testing::PackageShape;

// The first line the program under `link` prints.
std::string started_version(const fs::path& program) {
  const auto run = testing::run_tool({program.string(), {}, {}, {}, ""}, program.parent_path().parent_path());
  // A program that prints nothing yields an empty string, so the version comparison fails with a
  // readable message instead of reading a line that is not there.
  return run.lines.empty() ? "" : run.lines.front();
}

// Each helper builds a fresh Updater from `config`, so a test may change the configuration up to
// the moment it calls check or install. The progress records, `pieces` and `downloads_ended`, are
// never reset and add up over the installs of one test.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    // The updater fills in the placeholders: on Linux the request goes to /updates/linux/, then
    // the architecture, then 1.0.4.
    config.endpoint = server.origin() + "/updates/{{target}}/{{arch}}/{{current_version}}";
    config.public_key = testing::update_public_key();
    // Sets the version the updater takes itself to be, against which offers are compared. It has
    // to match the one given to install_current below.
    config.platform = this_machine("1.0.4");
    config.install_root = scratch.path() / "quorvel";
    config.download_folder = scratch.path() / "cache/updates";
    // The version the user runs now, installed as an update would have installed it.
    install_current("1.0.4");
  }

  std::string platform_key() const { return config.platform.target + "-" + config.platform.arch; }

  void install_current(const std::string& version) {
    const auto folder = config.install_root / "versions" / version;
    fs::create_directories(folder / "bin");
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before it is made executable and run. It prints its own version, which is how
    // started_version tells the installs apart.
    std::ofstream(folder / "bin/quorvel") << "#!/bin/sh\necho " << version << "\n";
    fs::permissions(folder / "bin/quorvel", fs::perms::owner_all);
    // Creating a link fails if the name is taken, so an old link goes first; removing one that
    // does not exist is no error.
    fs::remove(config.install_root / "current");
    // The target is relative and resolves from the install root, the same form the updater's own
    // link must have.
    fs::create_directory_symlink("versions/" + version, config.install_root / "current");
  }

  // Serves `bytes` as version 1.0.5, signed as given.
  void offer(const std::string& bytes, const std::string& signature,
             FakeUpdateServer::Delivery delivery = FakeUpdateServer::Delivery::WithLength) {
    server.set_package(bytes, delivery);
    server.set_manifest(testing::UpdatePackages::manifest("1.0.5", platform_key(), server.package_url(), signature));
  }

  std::optional<Offer> check() {
    const Updater updater(config);
    return fakes::run_sync(updater.check());
  }

  // Installs what the endpoint offers; the pieces' lengths and announced totals land in `pieces`.
  void install() {
    const Updater updater(config);
    InstallProgress progress;
    // Keeps each announced total beside its piece, so a test can check all of them and not just
    // the last.
    progress.received = [this](std::uint64_t length, std::optional<std::uint64_t> total) {
      pieces.emplace_back(length, total);
    };
    progress.downloaded = [this] { ++downloads_ended; };
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine's frame. Captures would live in the closure instead, and the coroutine would
    // depend on that object staying alive while suspended.
    fakes::run_sync([](Updater updater, InstallProgress progress) -> boost::asio::awaitable<void> {
      const auto offered = co_await updater.check();
      // Turns a missing offer into a failure with its own code, so a test that expects another
      // code, or success, cannot pass without an install having been tried.
      if (!offered) throw Failure("NOTHING_OFFERED");
      co_await updater.install(*offered, progress);
    }(updater, progress));
  }

  std::uint64_t received() const {
    std::uint64_t sum = 0;
    for (const auto& [length, total] : pieces) sum += length;
    return sum;
  }

  // Accepts both 1.0.4 and 1.0.5 as version folders, so a test of a refused package must check
  // separately that 1.0.5 is absent. A download folder that was never created counts as empty.
  bool leftovers() const {
    for (const auto& entry : fs::directory_iterator(config.install_root / "versions"))
      if (entry.path().filename() != "1.0.4" && entry.path().filename() != "1.0.5") return true;
    return fs::exists(config.download_folder) && !fs::is_empty(config.download_folder);
  }

  // Declared before `packages`, whose initialiser uses its path; members are initialised in the
  // order of declaration.
  testing::TempDir scratch;
  FakeUpdateServer server;
  UpdaterConfig config;
  testing::UpdatePackages packages{scratch.path() / "packages"};
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> pieces;
  int downloads_ended = 0;
};

TEST_F(UpdaterTest, ASignedPackageIsInstalledInItsVersionFolderAndTheLinkStartsIt) {
  const std::string bytes = packages.package("1.0.5");
  offer(bytes, packages.signature(bytes));
  install();
  // The path comes from the updater, so this runs what a user would start after the switch, not
  // the new folder directly.
  EXPECT_EQ(started_version(Updater(config).program()), "1.0.5");
  EXPECT_EQ(fs::read_symlink(config.install_root / "current"), "versions/1.0.5");
  EXPECT_EQ(started_version(config.install_root / "versions/1.0.4/bin/quorvel"), "1.0.4") << "the old one is kept";
  EXPECT_EQ(received(), bytes.size());
  // More than one piece shows that progress is reported while the download runs, not once at its
  // end.
  ASSERT_GT(pieces.size(), 1u);
  for (const auto& [length, total] : pieces) EXPECT_EQ(total, bytes.size());
  EXPECT_EQ(downloads_ended, 1);
  EXPECT_FALSE(leftovers()) << "no temporary package or staging folder stays";

  const std::vector<std::string> expected{"/updates/linux/" + config.platform.arch + "/1.0.4"};
  EXPECT_EQ(server.manifest_targets(), expected);
  // Stays false if the header is missing, so both its presence and its value are checked.
  bool agent = false;
  for (const auto& [name, value] : server.last_manifest_headers())
    if (name == "User-Agent") agent = value == "quorvel-updater/1.0.4";
  EXPECT_TRUE(agent);
}

TEST_F(UpdaterTest, APackageWithoutALengthReportsNoTotal) {
  const std::string bytes = packages.package("1.0.5");
  offer(bytes, packages.signature(bytes), FakeUpdateServer::Delivery::WithoutLength);
  install();
  EXPECT_EQ(started_version(Updater(config).program()), "1.0.5");
  EXPECT_EQ(received(), bytes.size());
  // Without an announced length the pieces still arrive and add up to the package size, but none
  // carries a total.
  for (const auto& [length, total] : pieces) EXPECT_FALSE(total.has_value());
}

TEST_F(UpdaterTest, EveryRefusedPackageLeavesTheInstalledVersionStarting) {
  const std::string sound = packages.package("1.0.5");
  struct Case {
    const char* name;
    std::string bytes;
    std::string signature;
    FakeUpdateServer::Delivery delivery;
    const char* code;
  };
  const auto signed_by = [&](const std::string& bytes) { return packages.signature(bytes); };
  // These packages have bad contents but valid signatures, so they get past the signature check
  // and must be refused while unpacking.
  const std::string parent = packages.package("1.0.5", PackageShape::ParentStep);
  const std::string absolute = packages.package("1.0.5", PackageShape::AbsolutePath);
  const std::string symbolic = packages.package("1.0.5", PackageShape::SymbolicLink);
  const std::string hard = packages.package("1.0.5", PackageShape::HardLink);
  const std::string empty = packages.package("1.0.5", PackageShape::NoProgram);
  // Flips the lowest bit of the last byte. The length stays the same, so the download itself
  // succeeds and only the signature reveals the change.
  const std::string tampered = sound.substr(0, sound.size() - 1) + std::string(1, static_cast<char>(sound.back() ^ 1));
  using Delivery = FakeUpdateServer::Delivery;
  // The code shows which stage refuses: a wrong signature before the contents are judged, a short
  // body already at the download although its signature fits the whole package, and bad entries or
  // a missing program after both.
  const Case cases[] = {
      {"another package's signature", sound, signed_by(parent), Delivery::WithLength, "UPDATE_SIGNATURE_INVALID"},
      {"a changed byte", tampered, signed_by(sound), Delivery::WithLength, "UPDATE_SIGNATURE_INVALID"},
      {"another key", sound, packages.signature(sound, "other"), Delivery::WithLength, "UPDATE_SIGNATURE_INVALID"},
      {"no signature at all", sound, "bm90IGEgc2lnbmF0dXJl", Delivery::WithLength, "UPDATE_SIGNATURE_INVALID"},
      {"cut short", sound, signed_by(sound), Delivery::Truncated, "UPDATE_DOWNLOAD_FAILED"},
      {"a path with ..", parent, signed_by(parent), Delivery::WithLength, "UPDATE_PACKAGE_INVALID"},
      {"an absolute path", absolute, signed_by(absolute), Delivery::WithLength, "UPDATE_PACKAGE_INVALID"},
      {"a symbolic link", symbolic, signed_by(symbolic), Delivery::WithLength, "UPDATE_PACKAGE_INVALID"},
      {"a hard link", hard, signed_by(hard), Delivery::WithLength, "UPDATE_PACKAGE_INVALID"},
      {"no program", empty, signed_by(empty), Delivery::WithLength, "UPDATE_PACKAGE_INVALID"},
  };
  // The cases share one install root. Each can start from 1.0.4 only because the one before left
  // it untouched, which the checks in the loop confirm.
  for (const auto& c : cases) {
    offer(c.bytes, c.signature, c.delivery);
    EXPECT_EQ(testing::code_of([&] { install(); }), c.code) << c.name;
    EXPECT_EQ(started_version(Updater(config).program()), "1.0.4") << c.name;
    EXPECT_FALSE(fs::exists(config.install_root / "versions/1.0.5")) << c.name;
    // Lies outside the install root, so a file here would mean that a package entry was written
    // beyond its version folder.
    EXPECT_FALSE(fs::exists(scratch.path() / "escaped")) << c.name;
    EXPECT_FALSE(leftovers()) << c.name;
  }
}

TEST_F(UpdaterTest, AStalledDownloadFailsAfterTheInactivityLimit) {
  // Shortens the limit so the test need not wait long; it takes effect because install builds its
  // Updater afterwards.
  config.timeouts.inactivity = 500ms;
  const std::string bytes = packages.package("1.0.5");
  offer(bytes, packages.signature(bytes), FakeUpdateServer::Delivery::Stalled);
  EXPECT_EQ(testing::code_of([&] { install(); }), "UPDATE_DOWNLOAD_STALLED");
  // The end of the download is not reported when it fails.
  EXPECT_EQ(downloads_ended, 0);
  EXPECT_EQ(started_version(Updater(config).program()), "1.0.4");
  EXPECT_FALSE(leftovers());
}

TEST_F(UpdaterTest, NothingIsOfferedWithoutAManifestOrWithoutANewerVersion) {
  server.set_manifest(std::nullopt);
  EXPECT_FALSE(check());
  // The same version, an older one, and a pre-release, which ranks below its release: 1.0.4-beta.1
  // comes before 1.0.4.
  for (const char* version : {"1.0.4", "1.0.3", "1.0.4-beta.1"}) {
    server.set_manifest(testing::UpdatePackages::manifest(version, platform_key(), server.package_url(), "x"));
    EXPECT_FALSE(check()) << version;
  }
  // A newer version with no package for this platform is a failure, not an empty offer.
  server.set_manifest(testing::UpdatePackages::manifest("1.0.5", "plan9-mips", server.package_url(), "x"));
  EXPECT_EQ(testing::code_of([&] { check(); }), "UPDATE_MANIFEST_INVALID") << "no package for this machine";
  // "sig" is no real signature, yet the offer is returned: check reads only the manifest, and the
  // signature matters once install has the package.
  server.set_manifest(testing::UpdatePackages::manifest("1.0.5", platform_key(), server.package_url(), "sig"));
  const auto offered = check();
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->version, "1.0.5");
  EXPECT_EQ(offered->notes, "Faster start");
  EXPECT_EQ(offered->url, server.package_url());
}

TEST(UpdaterConfigTest, AnUnconfiguredOrMalformedKeyHasNoUpdater) {
  UpdaterConfig config;
  config.endpoint = "http://127.0.0.1:9/updates";
  config.install_root = "/nonexistent/quorvel";
  config.download_folder = "/nonexistent/cache";
  // The constructor itself fails, so no updater exists to make a request. A key that was never set
  // and one that cannot be read have different codes.
  EXPECT_EQ(testing::code_of([&] { Updater{config}; }), "UPDATE_UNAVAILABLE");
  config.public_key = "RWQ-not-base64";
  EXPECT_EQ(testing::code_of([&] { Updater{config}; }), "UPDATE_PUBLIC_KEY_INVALID");
}

}  // namespace
}  // namespace quorvel::update
