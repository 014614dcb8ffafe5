/*
 * Checks DirectoryHandle on a small real tree holding a directory, a file and a symbolic link to
 * each. Opening must fail when a link stands anywhere in the path below the root, and listing and
 * removal must act on the link itself. Errors come back as std::error_code, so a false value means
 * success throughout.
 */
#include "src/platform/directory_handle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/store_fixture.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Entry = DirectoryHandle::Entry;
using Type = DirectoryHandle::EntryType;

MATCHER_P2(IsEntry, name, type, "") { return arg.name == name && arg.type == type; }

class DirectoryHandleTest : public ::testing::Test {
 protected:
  DirectoryHandleTest() {
    // Gives real/child, real/file, link pointing to real, and real/file-link pointing to
    // real/file.
    fs::create_directories(root / "real" / "child");
    std::ofstream(root / "real" / "file") << "x";
    fs::create_directory_symlink(root / "real", root / "link");
    fs::create_symlink(root / "real" / "file", root / "real" / "file-link");
  }
  testing::TempDir dir;
  // Declared after dir because it is initialised from it.
  fs::path root = dir.path();
};

TEST_F(DirectoryHandleTest, OpeningRefusesALinkAtAnyComponent) {
  // A link shows as one or the other, depending on the open flags the kernel checks first.
  const auto not_real = [](const std::error_code& e) {
    return e == std::errc::too_many_symbolic_link_levels || e == std::errc::not_a_directory;
  };
  // The second path has its link in the middle, which a check of the last component alone would
  // miss. The last path has no link but names a plain file.
  for (const fs::path& path :
       {root / "link", root / "link" / "child", root / "real" / "file-link", root / "real" / "file"}) {
    std::error_code error;
    EXPECT_FALSE(DirectoryHandle::open(path, error).is_open()) << path;
    EXPECT_TRUE(not_real(error)) << path << " " << error.message();
  }
  std::error_code missing;
  EXPECT_FALSE(DirectoryHandle::open(root / "real" / "missing", missing).is_open());
  EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
  std::error_code error;
  // Joining an empty path adds a trailing slash, which must not stop a real directory from
  // opening.
  EXPECT_TRUE(DirectoryHandle::open(root / "real" / "child" / "", error).is_open());
  EXPECT_FALSE(error);
}

TEST_F(DirectoryHandleTest, EntriesTellTheirOwnTypeAndRemovalNeverFollowsALink) {
  std::error_code error;
  const auto real = DirectoryHandle::open(root / "real", error);
  ASSERT_FALSE(error);
  EXPECT_THAT(real.entries(error),
              ::testing::UnorderedElementsAre(IsEntry("child", Type::Directory), IsEntry("file", Type::Regular),
                                              IsEntry("file-link", Type::SymbolicLink)));
  // No error here: the link is removed, and the next line shows that its target is still there.
  EXPECT_FALSE(real.remove_file("file-link"));
  EXPECT_TRUE(fs::exists(root / "real" / "file"));
  EXPECT_EQ(real.remove_directory("file"), std::errc::not_a_directory);
  EXPECT_EQ(real.remove_file("gone"), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(real.remove_directory("child"));
  EXPECT_FALSE(fs::exists(root / "real" / "child"));
}

}  // namespace
}  // namespace quorvel
