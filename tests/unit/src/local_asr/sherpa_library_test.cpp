// The recogniser's library is mapped on first use: a path that holds no usable library fails with
// the recogniser's code instead of ending the process, and the build's library resolves to the
// very functions the interface declares.
#include "src/local_asr/sherpa_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gnu/libc-version.h>

#include <fstream>

#include "base/failure.hpp"
#include "tests/support/package_fixture.hpp"

namespace quorvel::local_asr {
namespace {

using ::testing::HasSubstr;

std::string load_code(const std::filesystem::path& path) {
  try {
    (void)load_sherpa_onnx(path);
    return "";
  } catch (const Failure& failure) { return failure.code() + ": " + std::string(failure.detail()); }
}

// The C library's own file: loadable, but without any of the recogniser's functions.
std::filesystem::path libc_path() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &info) == 0) throw std::runtime_error("dladdr");
  return info.dli_fname;
}

TEST(SherpaOnnxLibrary, AnUnusableFileFailsWithTheLoadCode) {
  test_package::TempFolder folder;
  const auto not_a_library = folder.path() / "libsherpa-onnx-c-api.so";
  std::ofstream(not_a_library) << "not an ELF file\n";
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {"missing", folder.path() / "missing" / "libsherpa-onnx-c-api.so", "No such file"},
           {"relative", "libsherpa-onnx-c-api.so", "not absolute"},
           {"not a library", not_a_library, "libsherpa-onnx-c-api.so"},
           {"other library", libc_path(), "lacks SherpaOnnxCreateOnlineRecognizer"},
       }) {
    const std::string code = load_code(c.path);
    EXPECT_THAT(code, ::testing::StartsWith("LOCAL_MODEL_LOAD_FAILED: ")) << c.name;
    EXPECT_THAT(code, HasSubstr(c.detail)) << c.name;
  }
}

TEST(SherpaOnnxLibrary, TheBuildsLibraryResolvesToTheDeclaredFunctions) {
  const SherpaOnnx& lib = sherpa_onnx();
  EXPECT_EQ(lib.create_online_recognizer, &SherpaOnnxCreateOnlineRecognizer);
  EXPECT_EQ(lib.decode, &SherpaOnnxDecodeOnlineStream);
  EXPECT_EQ(lib.free_text, &SherpaOfflinePunctuationFreeText);
  EXPECT_EQ(&sherpa_onnx(), &lib) << "loaded once";
}

}  // namespace
}  // namespace quorvel::local_asr
