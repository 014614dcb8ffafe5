// The download task of LocalAsr: fetch the package into a staging folder, verify every file against
// the table and install the folder atomically. Runs on the asynchronous runtime (the archive
// extraction on the blocking pool); the status mutex is held only for short updates.
#include <cerrno>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <unistd.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/posix_file.hpp"
#include "src/local_asr/local_asr.hpp"
#include "src/platform/directory_handle.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/runtime/task.hpp"

namespace quorvel::local_asr {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

class OutputFile {
 public:
  // Truncates whatever the path held, so the bytes on disk are those of this transfer alone.
  explicit OutputFile(const fs::path& path) : file_(posix::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666)) {
    if (!file_.valid()) posix::throw_errno("create " + path.string());
  }

  void write(std::string_view piece) { posix::write_all(file_.get(), piece); }
  void sync_and_close() { posix::sync_and_close(file_); }

 private:
  posix::FileDescriptor file_;
};

// Runs `work` to a value or its exception, so that racing it against the cancel signal (the
// awaitable `||` waits for the first success) ends on a failure too.
template <class T>
asio::awaitable<std::variant<T, std::exception_ptr>> settled(asio::awaitable<T> work) {
  try {
    co_return co_await std::move(work);
  } catch (...) { co_return std::current_exception(); }
}

// The value of `work`, unless the cancel signal comes first.
template <class T>
asio::awaitable<T> unless_cancelled(asio::awaitable<T> work, const runtime::Notify& cancel_signal) {
  // The operator flattens the alternatives: the value, the exception, or the signal.
  auto first = co_await (settled(std::move(work)) || cancel_signal.wait());
  if (first.index() == 2) throw Failure("MODEL_DOWNLOAD_CANCELLED");
  // Rethrowing the stored exception keeps its type and code, so the task's log line names the real
  // failure rather than a cancellation.
  if (first.index() == 1) std::rethrow_exception(std::get<1>(first));
  co_return std::move(std::get<0>(first));
}

}  // namespace

void LocalAsr::check_cancel() const {
  if (shared_->cancel_requested.load(std::memory_order_acquire)) throw Failure("MODEL_DOWNLOAD_CANCELLED");
}

void LocalAsr::cancel_download() const {
  // The flag goes up before the signal: a download woken by the signal ends in finish_download,
  // which reads the flag to report NotInstalled instead of Error.
  shared_->cancel_requested.store(true, std::memory_order_release);
  shared_->cancel_signal.notify_one();
}

void LocalAsr::start_download(const asio::any_io_executor& executor) const {
  if (!shared_->table) {
    // Without the published sizes and digests nothing fetched could be checked: ask nobody, and
    // say that the download failed.
    log::warn("model_download_unavailable", {{"reason", "no_published_table"}}, "MODEL_DOWNLOAD_FAILED");
    MutexLock lock(shared_->status_mutex);
    shared_->status = {ModelState::Error, 0, std::nullopt, "MODEL_DOWNLOAD_FAILED"};
    return;
  }
  if (ready()) return;
  // The exchange lets one caller through: a second start arriving meanwhile sees true and leaves
  // before it can reset the running download's flags or byte counts.
  if (shared_->downloading.exchange(true, std::memory_order_acq_rel)) return;
  // Left in place, it would end the new download's first network wait as cancelled although nobody
  // had asked for that.
  shared_->cancel_signal.try_take();  // a wake-up left by an earlier cancel
  shared_->cancel_requested.store(false, std::memory_order_release);
  {
    MutexLock lock(shared_->status_mutex);
    shared_->status = {ModelState::Downloading, 0, local_asr::download_bytes(*shared_->table), std::nullopt};
  }
  // The task captures a copy of the handle, which keeps the shared state alive even if the
  // caller's LocalAsr goes away first.
  runtime::spawn(executor, [asr = *this]() -> asio::awaitable<void> {
    bool installed = false;
    try {
      co_await asr.download();
      installed = true;
    } catch (const std::exception& error) { log::warn("model_download_failed", {}, failure_code(error)); }
    asr.finish_download(installed);
  });
}

// Success is tested first, so a cancel that arrives after the install still reports Ready. With
// the flag raised, any failure counts as the cancellation. The byte counts stay as the download
// left them.
void LocalAsr::finish_download(bool installed) const {
  {
    MutexLock lock(shared_->status_mutex);
    if (installed) {
      shared_->status.state = ModelState::Ready;
      shared_->status.error.reset();
    } else if (shared_->cancel_requested.load(std::memory_order_acquire)) {
      shared_->status.state = ModelState::NotInstalled;
      shared_->status.error.reset();
    } else {
      shared_->status.state = ModelState::Error;
      shared_->status.error = "MODEL_DOWNLOAD_FAILED";
    }
  }
  // Cleared last: until then status_request returns the stored status and no new start gets
  // through, so a fresh Downloading status cannot be overwritten by this outcome.
  shared_->downloading.store(false, std::memory_order_release);
}

asio::awaitable<void> LocalAsr::download() const {
  const local_asr::PackageTable& table = *shared_->table;  // start_download checked it
  fs::create_directories(models_root_);
  if (auto code = validate_root(models_root_)) throw Failure(*code);
  // A random name keeps this run apart from a staging folder that an interrupted one left behind.
  const fs::path staging = models_root_ / (".download-" + boost::uuids::to_string(boost::uuids::random_generator()()));
  if (!fs::create_directory(staging)) throw Failure("MODEL_DOWNLOAD_FAILED", "staging folder exists");
  try {
    const net::HttpClient client(shared_->http);
    // Just the first five rows are fetched one by one; what the table lists beyond them has to
    // come out of the archive, and the verification loop below covers all rows.
    for (std::size_t i = 0; i < 5; ++i) {
      const local_asr::ModelFile& row = table.files[i];
      co_await download_file(client, local_asr::file_address(table, row), staging / row.name, row.size);
    }
    const fs::path archive = staging / local_asr::kArchive;
    co_await download_file(client, table.archive_source, archive, table.archive.size);
    // Checked before unpacking, so the extractor never reads an archive that differs from the
    // table.
    local_asr::verify(archive, table.archive);
    // Extraction does not race the cancel signal as the network waits do, so it is handed the flag
    // to watch.
    co_await runtime::spawn_blocking(
        [&] { local_asr::extract_punctuation(archive, staging, shared_->cancel_requested); });
    check_cancel();
    for (const local_asr::ModelFile& row : table.files) local_asr::verify(staging / row.name, row);
    // The last point where a cancel takes effect: past it the package is promoted and the run
    // counts as installed.
    check_cancel();
    // The archive has served its purpose and must not end up in the installed folder.
    fs::remove(archive);
    local_asr::promote(models_root_, staging);
  } catch (...) {
    std::error_code ignored;
    // The error_code overload does not throw on a file system error, so a failed clean-up cannot
    // replace the exception being passed on.
    fs::remove_all(staging, ignored);
    throw;
  }
  // Drops the stamps of the previous folder, so the next ready() checks the newly installed files
  // instead of relying on them.
  MutexLock lock(shared_->stamp_mutex);
  shared_->stamp_cache.reset();
}

// Cancellation is watched in two ways: the signal interrupts a wait on the network, and the flag
// is polled between pieces.
asio::awaitable<void> LocalAsr::download_file(const net::HttpClient& client, std::string url,
                                              const fs::path& destination, std::uint64_t expected) const {
  check_cancel();
  net::BodyReader reader = co_await unless_cancelled(net::BodyReader::open(client, std::move(url), shared_->timeouts),
                                                     shared_->cancel_signal);
  if (reader.status() >= 400 && reader.status() <= 599)
    throw Failure("MODEL_DOWNLOAD_FAILED", "status " + std::to_string(reader.status()));
  // The announced length is optional; without it the count kept in the loop below decides.
  if (reader.content_length() && *reader.content_length() != expected)
    throw Failure("MODEL_PACKAGE_INVALID", "announced length");

  OutputFile out(destination);
  std::uint64_t received = 0;
  for (;;) {
    check_cancel();
    const std::optional<std::string> piece = co_await unless_cancelled(reader.next_piece(), shared_->cancel_signal);
    if (!piece) break;
    const std::uint64_t n = piece->size();
    // Saturates instead of wrapping: at UINT64_MAX - 2 a piece of 5 bytes would wrap to 2 and slip
    // past the length check.
    received = received > UINT64_MAX - n ? UINT64_MAX : received + n;
    // Tested before the write: with 1000 expected and 900 received, a piece of 200 gives 1100 and
    // throws, and none of that piece reaches the disk.
    if (received > expected) throw Failure("MODEL_PACKAGE_INVALID", "body longer than expected");
    out.write(*piece);
    // The lock ends with each pass of the loop, so it is not held while the next piece is awaited.
    // The count runs on across files.
    MutexLock lock(shared_->status_mutex);
    shared_->status.downloaded_bytes += n;
  }
  // A connection that closes early also ends the loop, so a missing piece, not an error, may be
  // the sign of a truncated body.
  if (received != expected) throw Failure("MODEL_PACKAGE_INVALID", "body shorter than expected");
  out.sync_and_close();
}

}  // namespace quorvel::local_asr
