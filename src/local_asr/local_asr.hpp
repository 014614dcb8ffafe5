// LocalAsr: the one handle on on-device recognition and its model package. Copies share the stamp
// cache, the model status and the download flags. `ready` serialises on the stamp-cache mutex and
// may hash the whole package; the status mutex is held only for short updates. Callable from any
// thread; the blocking calls (ready, the status request) belong on the blocking pool, and each
// recognition holds one blocking-pool thread for its whole duration.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/mutex.hpp"
#include "src/audio/stream_command.hpp"
#include "src/local_asr/package.hpp"
#include "src/net/http.hpp"
#include "src/runtime/channel.hpp"
#include "src/runtime/notify.hpp"

namespace quorvel::local_asr {

enum class ModelState { NotInstalled, Downloading, Ready, Error };

struct ModelStatus {
  ModelState state = ModelState::NotInstalled;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error;

  bool operator==(const ModelStatus&) const = default;
};

class LocalAsr {
 public:
  // Without a table (a build that names no published one) no package can be checked or fetched:
  // nothing is ever ready, and a download fails at once ("MODEL_DOWNLOAD_FAILED") fetching nothing.
  explicit LocalAsr(std::filesystem::path models_root,
                    std::optional<local_asr::PackageTable> table = local_asr::built_in_table(),
                    net::DownloadTimeouts timeouts = {}, net::HttpOptions http = {});

  const std::filesystem::path& models_root() const { return models_root_; }
  // models_root/bilingual-v1
  std::filesystem::path package_dir() const;
  const std::optional<local_asr::PackageTable>& table() const { return shared_->table; }

  // Is the installed package complete and intact? Unchanged stamps answer from the cache. False
  // without a table.
  bool ready() const;

  // Recognises one live stream on the installed package and returns the punctuated final text;
  // partial texts go to `partials` as they change. "LOCAL_MODEL_NOT_READY" when the package fails
  // the readiness check. Giving up the wait (an abort) stops the recognition at its next check.
  boost::asio::awaitable<std::string> recognize_stream(std::vector<std::string> terms,
                                                       runtime::Receiver<StreamCommand> commands,
                                                       runtime::Sender<PartialText> partials) const;
  // Recognises a whole recording of 16 kHz mono 16-bit PCM without a header; partials are dropped.
  boost::asio::awaitable<std::string> recognize_wav(std::vector<std::string> terms,
                                                    std::vector<std::uint8_t> pcm) const;

  // Starts downloading, verifying and installing the package on `executor` and returns at once;
  // nothing happens when the package is ready or a download runs. The outcome lands in the status,
  // whose byte counts cover the whole download (the five model files and the archive).
  void start_download(const boost::asio::any_io_executor& executor) const;
  // Asks a running download to stop; a request made while none runs is forgotten by the next start.
  void cancel_download() const;
  bool downloading() const { return shared_->downloading.load(std::memory_order_acquire); }

  // The status the model-status command reports, computed afresh (blocking; see ready); without a
  // table the stored one.
  ModelStatus status_request() const;
  // The stored status, as the download last left it.
  ModelStatus stored_status() const;

 private:
  struct Shared {
    Shared(std::optional<local_asr::PackageTable> t, net::DownloadTimeouts d, net::HttpOptions h)
        : table(std::move(t)), timeouts(d), http(std::move(h)) {}
    const std::optional<local_asr::PackageTable> table;
    const net::DownloadTimeouts timeouts;
    const net::HttpOptions http;
    mutable Mutex stamp_mutex;
    std::optional<std::vector<local_asr::Stamp>> stamp_cache QV_GUARDED_BY(stamp_mutex);
    mutable Mutex status_mutex;
    ModelStatus status QV_GUARDED_BY(status_mutex);
    std::atomic<bool> downloading{false};
    std::atomic<bool> cancel_requested{false};
    runtime::Notify cancel_signal;
  };

  boost::asio::awaitable<void> download() const;
  boost::asio::awaitable<void> download_file(const net::HttpClient& client, std::string url,
                                             const std::filesystem::path& destination, std::uint64_t expected) const;
  void finish_download(bool installed) const;
  void check_cancel() const;

  std::filesystem::path models_root_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel::local_asr

namespace quorvel::json {
template <>
struct EnumNames<local_asr::ModelState> {
  static constexpr std::array<std::string_view, 4> names{"notInstalled", "downloading", "ready", "error"};
};
template <>
struct Record<local_asr::ModelStatus> {
  static constexpr auto fields = std::make_tuple(field("state", &local_asr::ModelStatus::state),
                                                 field("downloadedBytes", &local_asr::ModelStatus::downloaded_bytes),
                                                 field("totalBytes", &local_asr::ModelStatus::total_bytes),
                                                 field("error", &local_asr::ModelStatus::error));
};
}  // namespace quorvel::json
