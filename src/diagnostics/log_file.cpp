#include "src/diagnostics/log_file.hpp"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <system_error>

#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/log_sinks.hpp"
#include "base/posix_file.hpp"

namespace quorvel::diagnostics {
namespace {

// Creates the folder (and its parents) and narrows the folder itself to 0700 without following a
// link in its place.
void prepare_folder(const std::filesystem::path& folder) {
  try {
    posix::make_private_directory(folder);
  } catch (const std::system_error& error) { throw Failure("LOG_FOLDER_UNAVAILABLE", error.what()); }
}

// The rotating file behind a cut on over-long records. The mutex is spdlog's own, around its sink
// calls; its compiled library is built for std::mutex.
class BoundedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  BoundedFileSink(const std::filesystem::path& file, const LogFileLimits& limits)
      : max_record_(limits.max_record_bytes), file_(file.string(), limits.max_bytes, 0, false, narrow_on_open()) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::details::log_msg record = msg;
    if (record.payload.size() > max_record_) record.payload = spdlog::string_view_t(record.payload.data(), max_record_);
    file_.log(record);
  }
  void flush_() override { file_.flush(); }
  void set_pattern_(const std::string& pattern) override { file_.set_pattern(pattern); }
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override {
    file_.set_formatter(std::move(formatter));
  }

 private:
  // Every (re)opened file is the user's alone, whatever the umask.
  static spdlog::file_event_handlers narrow_on_open() {
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
      if (stream) ::fchmod(::fileno(stream), 0600);
    };
    return handlers;
  }

  std::size_t max_record_;
  spdlog::sinks::rotating_file_sink<spdlog::details::null_mutex> file_;
};

}  // namespace

void open_log_file(const std::filesystem::path& folder, const LogFileLimits& limits) {
  prepare_folder(folder);
  std::shared_ptr<spdlog::sinks::sink> sink;
  try {
    sink = std::make_shared<BoundedFileSink>(folder / kLogFileName, limits);
  } catch (const std::exception& error) { throw Failure("LOG_FILE_UNAVAILABLE", error.what()); }
  // UTC time stamp, the target (the logger's name) and the level, then the record.
  sink->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ [%n][%l] %v", spdlog::pattern_time_type::utc));
  log::set_formatted_sinks({std::move(sink)});
}

}  // namespace quorvel::diagnostics
