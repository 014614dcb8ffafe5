// The program's log file: "quorvel.log" in the application's log folder (made 0700), written 0600,
// emptied and begun again whenever a record would take it past 40,000 bytes. It receives every
// record of the program's own logger (base/log) at every level, each with its UTC time stamp, the
// logger's target and the level; records of libraries (GLib, GTK, WebKit, sherpa-onnx) never reach
// it. Call once at start-up on the main thread; the sink is thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>

namespace quorvel::diagnostics {

struct LogFileLimits {
  std::size_t max_bytes = 40000;
  std::size_t max_record_bytes = 4096;  // a longer record is cut, so one record cannot pass the bound
};

inline constexpr const char* kLogFileName = "quorvel.log";

// Makes the program's logger write to the file in `folder` instead of standard error. Throws
// "LOG_FOLDER_UNAVAILABLE" when the folder cannot be made or narrowed, "LOG_FILE_UNAVAILABLE" when the
// file cannot be opened.
void open_log_file(const std::filesystem::path& folder, const LogFileLimits& limits = {});

}  // namespace quorvel::diagnostics
