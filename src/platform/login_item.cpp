#include "src/platform/login_item.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.hpp"
#include "src/log.hpp"

namespace quorvel::platform {
namespace {

// The program as one quoted argument of an Exec line: backslash, quote, backtick and dollar escaped,
// and a percent sign doubled so it is no field code.
std::string exec_argument(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// Whether the [Desktop Entry] group hides the entry or switches its autostart off.
bool switched_off(std::string_view content) {
  bool in_main_group = false;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = text::trim(content.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, equals));
    const std::string_view value = text::trim(line.substr(equals + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return true;
  }
  return false;
}

bool write_whole(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool complete = written == content.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!complete || std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

LoginItem::LoginItem(std::filesystem::path autostart_dir, std::filesystem::path executable)
    : dir_(std::move(autostart_dir)), entry_(dir_ / kAutostartEntryName), executable_(std::move(executable)) {}

std::filesystem::path LoginItem::current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

std::string LoginItem::entry_text() const {
  return "[Desktop Entry]\nType=Application\nName=Quorvel\nExec=" + exec_argument(executable_.string()) +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

int LoginItem::status() {
  std::lock_guard lock(mutex_);
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(entry_, error))) return native::kNotRegistered;
  std::ifstream in(entry_);
  std::ostringstream content;
  content << in.rdbuf();
  if (!in.good() && !in.eof()) return native::kNotRegistered;
  return switched_off(content.str()) ? native::kNotRegistered : native::kEnabled;
}

bool LoginItem::request(bool enabled) {
  std::lock_guard lock(mutex_);
  std::error_code error;
  if (!enabled) {
    std::filesystem::remove(entry_, error);
    if (error) log::warn("launch_at_login_remove_failed", {{"reason", error.message()}});
    return !error;
  }
  if (executable_.empty() || !executable_.is_absolute()) return false;
  std::filesystem::create_directories(dir_, error);
  if (error || !write_whole(entry_, entry_text())) {
    log::warn("launch_at_login_write_failed", {{"reason", error ? error.message() : "write"}});
    return false;
  }
  return true;
}

}  // namespace quorvel::platform
