// Test support: QR images read back with zbarimg (Debian's zbar-tools), as a phone would read them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace quorvel::testing {

// The text of the QR code in the image file `png` (its bytes as they are), or "<unreadable>" when
// zbarimg finds none.
inline std::string read_qr(const std::filesystem::path& png) {
  const std::string out = png.string() + ".txt";
  const std::string command = "zbarimg --raw -q -Sbinary '" + png.string() + "' > '" + out + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return "<unreadable>";
  std::ifstream in(out, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The same for image bytes, written to the file `png` first.
inline std::string read_qr(std::string_view bytes, const std::filesystem::path& png) {
  std::ofstream(png, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return read_qr(png);
}

}  // namespace quorvel::testing
