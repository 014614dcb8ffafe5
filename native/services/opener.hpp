// Opening web addresses and revealing files: the checks of the flat interface (https only, absolute
// paths) in front of an opener seam. The desktop opener starts `xdg-open` without a shell and reveals
// through the file manager's D-Bus interface (org.freedesktop.FileManager1.ShowItems), falling back to
// `xdg-open` of the folder. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::native {

// An address the opener may be given: scheme exactly "https", a host, no spaces or control characters.
bool openable_https_url(std::string_view address);

// Starts `program` with `argument` found on PATH, without a shell: false when it cannot start or ends
// with a failure within five seconds, true when it succeeded or still runs (then it is reaped in the
// background).
bool start_detached(const std::string& program, const std::string& argument);

}  // namespace quorvel::native
