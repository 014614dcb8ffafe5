#include "src/local_asr/local_asr.hpp"

#include <exception>
#include <variant>

#include <sys/stat.h>

#include "base/failure.hpp"
#include "src/local_asr/native.hpp"
#include "src/runtime/blocking_pool.hpp"
#include "src/runtime/oneshot.hpp"
#include "src/runtime/task.hpp"

namespace quorvel::local_asr {

namespace {

namespace asio = boost::asio;

// A recording handed to recognize_wav travels in chunks of this size through a channel this big.
constexpr std::size_t kWavChunkBytes = 960;
constexpr std::size_t kWavChannelCapacity = 100;
// The feeder waits for room for this many chunks at a time, so that it wakes once per batch rather
// than once per chunk the recogniser takes (fifty times for 30 s instead of a thousand). The channel
// never holds less than the other 80 chunks (2.4 s of audio): a feeder that is woken late on a busy
// machine still refills it before the recogniser finds it empty and sleeps a whole poll interval,
// which half a channel (taken by a small model in 5 ms) did not always leave time for.
constexpr std::size_t kWavRefillChunks = 20;

class ChannelCommands final : public native::CommandSource {
 public:
  explicit ChannelCommands(runtime::Receiver<StreamCommand> receiver) : receiver_(std::move(receiver)) {}
  Poll try_receive(StreamCommand& out) override {
    if (take(out)) return Poll::Received;
    if (!receiver_.is_closed()) return Poll::Empty;
    return take(out) ? Poll::Received : Poll::Closed;  // what was queued before the close still counts
  }

 private:
  bool take(StreamCommand& out) {
    auto next = receiver_.try_receive();
    if (!next) return false;
    out = std::move(*next);
    return true;
  }
  runtime::Receiver<StreamCommand> receiver_;
};

class ChannelPartials final : public native::PartialSink {
 public:
  explicit ChannelPartials(runtime::Sender<PartialText> sender) : sender_(std::move(sender)) {}
  // A listener that is gone loses the text; recognition goes on.
  void send(PartialText partial) override { (void)sender_.try_send(std::move(partial)); }

 private:
  runtime::Sender<PartialText> sender_;
};

using Outcome = std::variant<std::string, std::exception_ptr>;

// Raises the recognition's cancel flag when the waiting side is done, normally or not.
struct CancelOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~CancelOnExit() { flag->store(true, std::memory_order_release); }
};

}  // namespace

LocalAsr::LocalAsr(std::filesystem::path models_root, std::optional<local_asr::PackageTable> table,
                   net::DownloadTimeouts timeouts, net::HttpOptions http)
    : models_root_(std::move(models_root)),
      shared_(std::make_shared<Shared>(std::move(table), timeouts, std::move(http))) {}

std::filesystem::path LocalAsr::package_dir() const { return models_root_ / local_asr::kPackageName; }

bool LocalAsr::ready() const {
  if (!shared_->table) return false;
  MutexLock lock(shared_->stamp_mutex);
  return local_asr::check_ready(package_dir(), *shared_->table, shared_->stamp_cache);
}

asio::awaitable<std::string> LocalAsr::recognize_stream(std::vector<std::string> terms,
                                                        runtime::Receiver<StreamCommand> commands,
                                                        runtime::Sender<PartialText> partials) const {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const CancelOnExit stop_on_exit{cancel};
  auto [done, outcome] = runtime::oneshot<Outcome>();
  auto job = [asr = *this, terms = std::move(terms), commands = std::make_shared<ChannelCommands>(std::move(commands)),
              partials = std::make_shared<ChannelPartials>(std::move(partials)), cancel,
              done = std::make_shared<runtime::OneshotSender<Outcome>>(std::move(done))]() mutable {
    Outcome result;
    try {
      if (!asr.ready()) throw Failure("LOCAL_MODEL_NOT_READY");
      // Only a package that just passed the readiness check reaches the recogniser.
      result = native::recognize(asr.package_dir(), terms, *commands, *partials, *cancel);
    } catch (...) { result = std::current_exception(); }
    commands.reset();  // the senders see the channel closed
    partials.reset();
    done->send(std::move(result));
  };
  runtime::blocking_pool_of(co_await asio::this_coro::executor).submit(std::move(job));
  Outcome result = co_await outcome.receive();
  if (auto* error = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*error);
  co_return std::move(std::get<std::string>(result));
}

asio::awaitable<std::string> LocalAsr::recognize_wav(std::vector<std::string> terms,
                                                     std::vector<std::uint8_t> pcm) const {
  auto [command_sender, command_receiver] = runtime::channel<StreamCommand>(kWavChannelCapacity);
  auto [partial_sender, partial_receiver] = runtime::unbounded_channel<PartialText>();
  { const auto unheard = std::move(partial_receiver); }
  const auto feeder = runtime::spawn(
      co_await asio::this_coro::executor,
      [sender = std::move(command_sender), pcm = std::move(pcm)]() -> asio::awaitable<void> {
        try {
          for (std::size_t at = 0, chunk = 0; at < pcm.size(); at += kWavChunkBytes, ++chunk) {
            if (chunk % kWavRefillChunks == 0) co_await sender.wait_for_room(kWavRefillChunks);
            const auto begin = pcm.begin() + static_cast<std::ptrdiff_t>(at);
            const auto end = pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), at + kWavChunkBytes));
            co_await sender.send({StreamCommand::Audio{std::vector<std::uint8_t>(begin, end)}});
          }
          co_await sender.send({StreamCommand::Finish{}});
        } catch (const Failure&) {
          // the recognition ended early and closed the channel: nothing more to feed
        }
      });
  struct AbortOnExit {
    const runtime::Task<void>& task;
    ~AbortOnExit() { task.abort(); }
  } const abort_feeder{feeder};
  co_return co_await recognize_stream(std::move(terms), std::move(command_receiver), std::move(partial_sender));
}

ModelStatus LocalAsr::stored_status() const {
  MutexLock lock(shared_->status_mutex);
  return shared_->status;
}

ModelStatus LocalAsr::status_request() const {
  ModelStatus status = stored_status();
  if (shared_->downloading.load(std::memory_order_acquire)) return status;
  // A build without a table cannot tell what a folder on disk is: nothing it holds counts.
  if (!shared_->table) return status;
  if (ready()) {
    status.state = ModelState::Ready;
    status.error.reset();
    return status;
  }
  struct stat info {};
  if (::stat(package_dir().c_str(), &info) != 0) {
    if (status.state == ModelState::Ready) status.state = ModelState::NotInstalled;
    return status;
  }
  status.state = ModelState::Error;
  status.error = "MODEL_INTEGRITY_FAILED";
  return status;
}

}  // namespace quorvel::local_asr
