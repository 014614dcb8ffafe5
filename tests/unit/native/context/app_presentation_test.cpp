/*
 * Looks up display names and icons of applications in fixture data directories laid out like XDG
 * ones, with desktop entries and a hicolor icon theme. Every lookup goes through one helper that
 * turns a missing result into "null", so the expected values are plain JSON text. Later tests
 * cover the precedence between two data directories and decode the icon's data URL back to the
 * bytes of the PNG file.
 */
#include "native/context/app_presentation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.hpp"

namespace quorvel::native {
namespace {

const std::filesystem::path kFixtures = QUORVEL_FIXTURES;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Having no answer and answering with JSON null look the same through this helper.
std::string answer(std::string_view identity, const ApplicationDirs& dirs) {
  return app_presentation_json(identity, dirs).value_or("null");
}

TEST(AppPresentation, FindsInstalledApplicationsByDesktopIdOnly) {
  const ApplicationDirs dirs{{kFixtures / "xdg-data"}};
  struct Case {
    const char* identity;
    const char* expected;  // with ICON standing for the editor's data URL
  };
  // The first row must stay the editor, since its answer supplies the URL for ICON. A bundle path
  // is used only when the id is absent, null or empty: an id that is set but not found gives null
  // even beside a usable path. Ids and paths that climb or name folders find nothing.
  const Case cases[] = {
      {R"({"bundleId":"org.example.Editor","bundlePath":null,"processName":"x"})",
       R"({"displayName":"Example Editor","iconDataUrl":ICON})"},
      {R"({"bundleId":null,"bundlePath":"/Applications/Writer.app"})", R"({"displayName":"Writer"})"},
      {R"({"bundleId":"org.example.Large"})", R"({"displayName":"Large Icons Only"})"},  // no 32x32 icon
      {R"({"bundleId":"org.example.Removed"})", "null"},                                 // hidden entry
      {R"({"bundleId":"org.example.Link"})", "null"},                                    // not an application
      {R"({"bundleId":"org.example.Missing","bundlePath":"/Applications/Writer.app"})", "null"},
      {R"({"bundleId":"../xdg-data/applications/Writer"})", "null"},
      {R"({"bundleId":"applications/Writer"})", "null"},
      {R"({"bundlePath":"/x/../../applications/Writer"})", "null"},  // not a bundle path
      {R"({"bundlePath":"Writer.app"})", "null"},
      {R"({"bundlePath":"/no/such/folder/Writer.app"})", R"({"displayName":"Writer"})"},  // only its name counts
      {R"({"bundleId":"","bundlePath":"/Applications/Writer.app"})", R"({"displayName":"Writer"})"},
      {"not json", "null"},
      {"[]", "null"},
  };
  const std::string png = file_bytes(kFixtures / "xdg-data/icons/hicolor/32x32/apps/org.example.Editor.png");
  const std::string editor = answer(cases[0].identity, dirs);
  const std::string url = json::parse(editor)["iconDataUrl"].get<std::string>();
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  // The prefix is 22 characters long. Base64 writes 4 characters for every 3 bytes begun, so 4
  // bytes take (4 + 2) / 3 * 4 = 8.
  EXPECT_EQ(url.size() - 22, (png.size() + 2) / 3 * 4);
  for (const auto& c : cases) {
    std::string expected = c.expected;
    // The dumped value brings its own quotes, so ICON stands unquoted in the table.
    if (const auto at = expected.find("ICON"); at != std::string::npos)
      expected.replace(at, 4, json::Value(url).dump());
    EXPECT_EQ(answer(c.identity, dirs), expected) << c.identity;
  }
}

TEST(AppPresentation, TheUsersDataDirectoryComesFirst) {
  const ApplicationDirs dirs{{kFixtures / "xdg-data-local", kFixtures / "xdg-data"}};
  const json::Value found = json::parse(answer(R"({"bundleId":"org.example.Editor"})", dirs));
  EXPECT_EQ(found["displayName"], "My Editor");
  EXPECT_TRUE(found.contains("iconDataUrl"));  // the icon comes from the shared theme
}

TEST(AppPresentation, Base64OfTheIconIsTheFileItself) {
  const ApplicationDirs dirs{{kFixtures / "xdg-data"}};
  const std::string url =
      json::parse(answer(R"({"bundleId":"org.example.Editor"})", dirs))["iconDataUrl"].get<std::string>();
  const std::string png = file_bytes(kFixtures / "xdg-data/icons/hicolor/32x32/apps/org.example.Editor.png");
  // Decode by hand: the alphabet's index of every character.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string decoded;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : url.substr(22)) {
    // Padding ends the data; the 2 or 4 bits still waiting are filler and are dropped.
    if (c == '=') break;
    buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    // Bits pile up as 6, 12, 10, 8, so each group of four characters gives a byte on its second,
    // third and fourth. Older bits stay in the buffer, and the 0xFF mask cuts them off.
    if (bits >= 8) {
      bits -= 8;
      decoded += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  EXPECT_EQ(decoded, png);
}

}  // namespace
}  // namespace quorvel::native
