/*
 * Switches launch at login on or off by writing or deleting one desktop entry, and reads that file
 * back whenever the state is asked, so nothing about the state is cached in memory. Status and
 * request each hold the mutex from start to end, so a read through this object does not overlap
 * its own write or removal. Turning on builds the text from the quoted executable path and
 * replaces the entry whole.
 */
#include "src/platform/login_item.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/desktop_entry.hpp"
#include "base/log.hpp"
#include "base/posix_file.hpp"
#include "base/text.hpp"

namespace quorvel::platform {
namespace {

// The program as one quoted argument of an Exec line: backslash, quote, backtick and dollar escaped,
// and a percent sign doubled so it is no field code.
std::string exec_argument(const std::string& path) {
  // The quotes keep a path with spaces as one argument: /opt/my app/50% becomes "/opt/my
  // app/50%%".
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
  // Either key is enough, and values are compared exactly, so False with a capital letter does not
  // count as off.
  for (const auto& [key, value] : desktop_entry_keys(content))
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return true;
  return false;
}

bool write_whole(const std::filesystem::path& path, std::string_view content) {
  try {
    // A system error becomes false here; other exceptions still reach the caller.
    posix::replace_file(path, content, 0644);
    return true;
  } catch (const std::system_error&) { return false; }
}

}  // namespace

// The entry path is built from dir_, which works because dir_ is declared before entry_ in the
// class.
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
  MutexLock lock(mutex_);
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link in the entry's place counts as not
  // registered, just like a missing file.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(entry_, error))) return kNotRegistered;
  std::ifstream in(entry_);
  std::ostringstream content;
  content << in.rdbuf();
  // A failed open sets the fail bit without the end-of-file bit, so an unreadable entry is
  // answered as not registered.
  if (!in.good() && !in.eof()) return kNotRegistered;
  return switched_off(content.str()) ? kNotRegistered : kEnabled;
}

bool LoginItem::request(bool enabled) {
  MutexLock lock(mutex_);
  std::error_code error;
  if (!enabled) {
    // Removing a file that is not there sets no error, so turning off twice succeeds both times.
    std::filesystem::remove(entry_, error);
    if (error) log::warn("launch_at_login_remove_failed", {{"reason", error.message()}});
    return !error;
  }
  // An empty path, as current_executable answers on failure, is refused before the disk is
  // touched.
  if (executable_.empty() || !executable_.is_absolute()) return false;
  std::filesystem::create_directories(dir_, error);
  if (error || !write_whole(entry_, entry_text())) {
    log::warn("launch_at_login_write_failed", {{"reason", error ? error.message() : "write"}});
    return false;
  }
  return true;
}

}  // namespace quorvel::platform
