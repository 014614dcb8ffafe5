/*
 * Hands a folder's path to the native backup exclusion call, once it is known to fit a C string.
 */
#include "src/platform/backup_exclusion.hpp"

#include <string>

#include "base/text.hpp"
#include "native/qv.h"

namespace quorvel::platform {

void exclude_from_backup(const std::filesystem::path& dir) {
  const std::string& text = dir.native();
  if (!text::valid_utf8(text) || text.find('\0') != std::string::npos) return;
  (void)qv_exclude_from_backup(text.c_str());
}

}  // namespace quorvel::platform
