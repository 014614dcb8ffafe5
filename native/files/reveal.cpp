// qv_reveal_path over the current file browser.
#include <string>

#include "native/desktop/file_browser.hpp"
#include "native/qv.h"

extern "C" bool qv_reveal_path(const char* path) {
  if (!path) return false;
  return quorvel::native::current_file_browser()->show(path);
}
