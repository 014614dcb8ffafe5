/*
 * Turns an application's identity into a small JSON answer by a chain of lookups, each of which
 * can end it with nothing. app_presentation_json takes an id from the JSON and admits it through
 * usable_id before find_entry builds a file name from it. The entry found then supplies the name
 * and tells icon_data_url where to look. The directory list, built once by from_variables, sets
 * the precedence for entries and icons alike.
 */
#include "native/context/app_presentation.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/base64.hpp"
#include "base/desktop_entry.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "native/bridge.hpp"
#include "native/platform.hpp"
#include "native/qv.h"

namespace quorvel::native {
namespace {

struct DesktopEntry {
  std::string name;
  std::string icon;
};

// A desktop-file id we can turn into a file name: letters, digits, '.', '_' and '-', not starting
// with '.'. Anything else matches no installed application.
bool usable_id(std::string_view id) {
  // With no '/' and no leading '.', the text stays one plain file name, so joining it to a
  // directory cannot lead out of that directory. Icon names pass the same check.
  if (id.empty() || id.front() == '.' || id.size() > 255) return false;
  for (const char c : id)
    if (!text::is_ascii_alphanumeric(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// The id of a bundle path: its last component without ".app" (the path itself is never opened).
std::optional<std::string> id_of_path(std::string_view path) {
  // "/Applications/Notes.app" gives "Notes"; a trailing slash gives nothing. The leading '/'
  // guarantees that rfind below finds one. "/.app" gives an empty id, which usable_id refuses
  // later.
  if (!path.starts_with('/') || !path.ends_with(".app")) return std::nullopt;
  path.remove_suffix(4);
  const auto slash = path.rfind('/');
  return std::string(path.substr(slash + 1));
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  std::error_code error;
  // The error_code overloads make a missing or unreadable path an ordinary "nothing" instead of an
  // exception. The size is checked before reading, and a file of exactly `limit` bytes is still
  // accepted.
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The unlocalised Name and Icon of the [Desktop Entry] group of an application that is not hidden.
std::optional<DesktopEntry> parse_entry(std::string_view content) {
  DesktopEntry entry;
  bool application = false;
  for (const auto& [key, value] : desktop_entry_keys(content)) {
    // Keys may come in any order, so the type is only judged after the loop; if a key repeats, its
    // last value counts.
    if (key == "Type") application = value == "Application";
    else if (key == "Hidden" && value == "true") return std::nullopt;
    else if (key == "Name") entry.name = std::string(value);
    else if (key == "Icon") entry.icon = std::string(value);
  }
  if (!application) return std::nullopt;
  return entry;
}

std::optional<DesktopEntry> find_entry(std::string_view id, const ApplicationDirs& dirs,
                                       const PresentationLimits& limits) {
  const std::string file = std::string(id) + ".desktop";
  for (const auto& dir : dirs.data) {
    // The first directory with a readable file decides, even when parse_entry refuses it: a hidden
    // entry in the user's directory masks the system's one. A file over the limit is passed over
    // and the next directory is tried.
    if (auto content = read_small_file(dir / "applications" / file, limits.entry_bytes)) return parse_entry(*content);
  }
  return std::nullopt;
}

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended over the higher bits. Bytes 00 00
  // 00 20 give 32. The caller makes sure four bytes exist at `at`.
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A PNG whose header says it is exactly the wanted size.
bool png_of_size(std::string_view bytes, unsigned pixels) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // 24 bytes cover the signature (8), the chunk's length and type (4 each), and the width and
  // height at 16 and 20. Testing the size first keeps the later reads in range.
  if (bytes.size() < 24 || !bytes.starts_with(kSignature) || bytes.substr(12, 4) != "IHDR") return false;
  return big_endian(bytes, 16) == pixels && big_endian(bytes, 20) == pixels;
}

// The icon as a data URL: an absolute PNG named by the entry, else the theme's 32x32 icon of that name.
std::optional<std::string> icon_data_url(std::string_view icon, const ApplicationDirs& dirs,
                                         const PresentationLimits& limits) {
  std::vector<std::filesystem::path> candidates;
  if (icon.starts_with('/')) {
    if (icon.ends_with(".png")) candidates.emplace_back(icon);
  } else if (usable_id(icon)) {
    const std::string size = std::to_string(limits.icon_pixels) + "x" + std::to_string(limits.icon_pixels);
    // Two separate loops put every theme directory ahead of every pixmaps directory, whatever the
    // order of the data directories.
    for (const auto& dir : dirs.data)
      candidates.push_back(dir / "icons" / "hicolor" / size / "apps" / (std::string(icon) + ".png"));
    for (const auto& dir : dirs.data) candidates.push_back(dir / "pixmaps" / (std::string(icon) + ".png"));
  }
  for (const auto& path : candidates) {
    const auto bytes = read_small_file(path, limits.icon_bytes);
    // An unsuitable candidate does not end the search; the next one gets its turn.
    if (!bytes || bytes->empty() || !png_of_size(*bytes, limits.icon_pixels)) continue;
    return "data:image/png;base64," + base64::encode(*bytes);
  }
  return std::nullopt;
}

std::optional<std::string> text_member(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void add_dirs(std::vector<std::filesystem::path>& out, std::string_view list) {
  std::size_t start = 0;
  // "/a::/b" gives "/a", "" and "/b"; the empty part is not absolute and is dropped. After the
  // last part start is size + 1, which ends the loop before substr could throw.
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    const std::filesystem::path dir(list.substr(start, end - start));
    if (dir.is_absolute()) out.push_back(dir);
    start = end + 1;
  }
}

}  // namespace

ApplicationDirs ApplicationDirs::from_variables(const std::function<std::optional<std::string>(const char*)>& lookup) {
  ApplicationDirs dirs;
  const auto data_home = lookup("XDG_DATA_HOME");
  const auto home = lookup("HOME");
  // A relative XDG_DATA_HOME counts as unset, so HOME is used instead.
  if (data_home && std::filesystem::path(*data_home).is_absolute()) dirs.data.emplace_back(*data_home);
  else if (home && std::filesystem::path(*home).is_absolute())
    dirs.data.push_back(std::filesystem::path(*home) / ".local/share");
  const auto data_dirs = lookup("XDG_DATA_DIRS");
  add_dirs(dirs.data, data_dirs && !data_dirs->empty() ? *data_dirs : "/usr/local/share:/usr/share");
  return dirs;
}

std::optional<std::string> app_presentation_json(std::string_view identity_json, const ApplicationDirs& dirs,
                                                 const PresentationLimits& limits) {
  json::Value identity;
  try {
    identity = json::parse(identity_json);
  } catch (const Failure&) { return std::nullopt; }
  if (!identity.is_object()) return std::nullopt;
  std::optional<std::string> id = text_member(identity, "bundleId");
  // An empty bundleId counts as missing and lets bundlePath supply the id. A non-empty id that
  // usable_id refuses does not fall back to the path.
  if (id && id->empty()) id.reset();
  if (!id) {
    const auto path = text_member(identity, "bundlePath");
    if (path) id = id_of_path(*path);
  }
  if (!id || !usable_id(*id)) return std::nullopt;
  const auto entry = find_entry(*id, dirs, limits);
  if (!entry) return std::nullopt;

  json::Ordered answer = json::Ordered::object();
  // Both members are optional: a matched application without a name or a fitting icon still
  // answers an empty object, unlike no match.
  if (!entry->name.empty()) answer["displayName"] = entry->name;
  if (auto icon = icon_data_url(entry->icon, dirs, limits)) answer["iconDataUrl"] = *icon;
  try {
    return json::write(answer);
  } catch (const Failure&) { return std::nullopt; }
}

}  // namespace quorvel::native

extern "C" char* qv_style_app_presentation(const char* identity_json) {
  if (!identity_json) return nullptr;
  return quorvel::native::on_platform(static_cast<char*>(nullptr), [&](quorvel::native::Platform& platform) -> char* {
    // Null stands for a refused identity, no match or a failed copy alike, so the caller cannot
    // tell them apart.
    const auto answer = quorvel::native::app_presentation_json(identity_json, platform.options().applications);
    return answer ? quorvel::native::copy_out(*answer) : nullptr;
  });
}
