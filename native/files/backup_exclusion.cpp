// Backup exclusion of application folders: the freedesktop.org extended attribute that backup tools
// read, "user.xdg.robots.backup" = "false". Any thread.
#include <sys/xattr.h>

#include <string_view>

#include "native/qv.h"

extern "C" bool qv_exclude_from_backup(const char* path) {
  if (!path) return false;
  constexpr std::string_view kName = "user.xdg.robots.backup";
  constexpr std::string_view kValue = "false";
  return ::setxattr(path, kName.data(), kValue.data(), kValue.size(), 0) == 0;
}
