/*
 * Lists microphones and records from them through a PulseAudio server, turning the library's
 * asynchronous calls into blocking ones. The host keeps one shared connection and replaces it once
 * it has failed. A query starts an operation with the loop locked, then waits until a callback on
 * the loop thread fills a result on the caller's stack and signals. Streams share ownership of
 * their connection, so it outlives its replacement in the host. Audio and stream errors reach the
 * user's callbacks on the loop thread, while host and stream calls that take the loop lock must
 * come from other threads.
 */
#include "src/platform/pulse_audio_host.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <functional>
#include <string_view>
#include <utility>

#include "base/failure.hpp"
#include "base/mutex.hpp"

namespace quorvel::platform {
namespace {

// Connection, query, start and stop failures carry this code; failures while building a stream
// carry the next one.
constexpr const char* kHostFailed = "PULSEAUDIO_FAILED";
constexpr const char* kStreamFailed = "MICROPHONE_STREAM_FAILED";

// Holds the main loop's lock for a scope, exceptions included. PulseAudio forbids taking it on the
// loop thread, so callbacks must not create one.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }

 private:
  pa_threaded_mainloop* loop_;
};

// One connection to the server with its own main-loop thread. Callbacks run on that thread with
// the loop locked; every other use takes the lock (LoopLock) first.
class Connection {
 public:
  // A constructor that throws gets no destructor call, so each failure path below frees what
  // exists so far.
  explicit Connection(const PulseAudioOptions& options) : options_(options) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw Failure(kHostFailed, "no main loop");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), options.client_name.c_str());
    if (!context_) {
      pa_threaded_mainloop_free(loop_);
      throw Failure(kHostFailed, "no context");
    }
    // Set before connecting so no state change is missed; the loop thread is not running yet, so
    // no lock is needed.
    pa_context_set_state_callback(context_, &Connection::on_context_state, this);
    // A null server name lets the library pick its default, and the flag keeps it from launching a
    // server when none is running.
    if (pa_context_connect(context_, options.server ? options.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
      // The text is taken first because release() drops the context it is read from.
      const std::string reason = error_text();
      release();
      throw Failure(kHostFailed, reason);
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      release();
      throw Failure(kHostFailed, "main loop did not start");
    }
    std::string reason;
    {
      // This scope gives the lock back before release() below, which stops the loop thread;
      // stopping it with the lock held would deadlock.
      LoopLock lock(loop_);
      if (wait([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, options.connect_timeout)) return;
      // A context still in a good state means only the time ran out; otherwise the server's own
      // error is given.
      reason = PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ? "connection timed out" : error_text();
    }
    release();
    throw Failure(kHostFailed, reason);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { release(); }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  const PulseAudioOptions& options() const { return options_; }

  // Also true while the connection is still being set up, so it means not failed or ended rather
  // than ready. Call it with the loop locked.
  bool alive() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

  // With the loop locked: waits until `done()`, the connection failing or the timeout; answers done().
  template <class Done>
  bool wait(Done done, std::chrono::milliseconds timeout) {
    // The flag and the timer live on this stack frame. pa_threaded_mainloop_wait gives up the lock
    // while it sleeps and may wake for an unrelated signal, so the loop checks all its conditions
    // again after each wake-up.
    bool expired = false;
    Timer timer{this, &expired};
    // PulseAudio counts in microseconds: a timeout of 250 ms becomes 250000, added to the current
    // clock value to make a deadline.
    const auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    pa_time_event* event = pa_context_rttime_new(context_, pa_rtclock_now() + usec, &Connection::on_timer, &timer);
    while (!done() && !expired && alive()) pa_threaded_mainloop_wait(loop_);
    // Freed under the lock before returning, or a late timer would write into a stack frame that
    // is gone.
    if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    // Asked once more, so a result that arrives together with the timeout still counts as success.
    return done();
  }

  // With the loop locked: waits for `operation` to end (its callbacks set `done`); cancels it on a
  // time-out. Throws when the operation could not start or did not end.
  void await(pa_operation* operation, const bool& done, std::string_view what) {
    // A null operation means the request could not even be sent.
    if (!operation) throw Failure(kHostFailed, std::string(what) + ": " + error_text());
    const bool ended = wait([&done] { return done; }, options_.operation_timeout);
    // After the cancel no callback comes for this operation, so the caller may destroy the query
    // object whose address was passed as user data.
    if (!ended) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!ended) throw Failure(kHostFailed, std::string(what) + ": " + (alive() ? "timed out" : error_text()));
  }

  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  struct Timer {
    Connection* connection;
    bool* expired;
  };

  static void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* timer = static_cast<Timer*>(userdata);
    *timer->expired = true;
    timer->connection->signal();
  }

  // Only wakes the waiter, which reads the new state itself.
  static void on_context_state(pa_context*, void* userdata) { static_cast<Connection*>(userdata)->signal(); }

  // Safe to repeat, since a null loop_ ends it at once. The order matters: the context is taken
  // down under the lock, the thread is then stopped without the lock, and the loop is freed last.
  void release() {
    if (!loop_) return;
    {
      LoopLock lock(loop_);
      if (context_) {
        // Disconnecting changes the state, so the callback is removed first to keep it from being
        // called during teardown.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
      }
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  PulseAudioOptions options_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Maps native-endian formats only; any other gives nothing, and default_input_config then falls
// back to F32.
std::optional<SampleFormat> format_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16NE: return SampleFormat::I16;
    case PA_SAMPLE_S32NE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32NE: return SampleFormat::F32;
    default: return std::nullopt;
  }
}

std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

// A monitor source names the sink it listens to; an ordinary source has the invalid index here.
bool is_monitor(const pa_source_info& info) { return info.monitor_of_sink != PA_INVALID_INDEX; }

AudioDevice device_of(const pa_source_info& info) {
  AudioDevice device;
  // The name is the key later used to look the source up and to connect to it; the description is
  // for display.
  device.key = info.name ? info.name : "";
  if (info.name) device.uid = info.name;
  if (info.description) device.name = info.description;
  device.has_input = info.name != nullptr;
  return device;
}

// Result of a source list or of a single lookup, filled on the loop thread while the caller waits.
// It must stay at the same address until await returns.
struct SourceQuery {
  explicit SourceQuery(Connection* owner) : connection(owner) {}
  Connection* connection;
  bool done = false;
  bool missing = false;
  std::vector<AudioDevice> devices;
  std::optional<pa_sample_spec> sample_format;
  bool monitor = false;

  static void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    // The callback runs once per source and then a last time with eol set: positive for a normal
    // end, negative for an error such as an unknown name. Only that last call finishes the query.
    if (eol != 0) {
      query->missing = eol < 0;
      query->done = true;
      query->connection->signal();
      return;
    }
    if (!info) return;
    // These two fields keep the values of the latest source, so they are meaningful for a lookup
    // by name, not for a list.
    query->monitor = is_monitor(*info);
    query->sample_format = info->sample_spec;
    if (!query->monitor) query->devices.push_back(device_of(*info));
  }
};

struct ServerQuery {
  explicit ServerQuery(Connection* owner) : connection(owner) {}
  Connection* connection;
  bool done = false;
  std::optional<std::string> default_source;

  static void on_server(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<ServerQuery*>(userdata);
    // An empty name is treated like no default source.
    if (info && info->default_source_name && *info->default_source_name)
      query->default_source = info->default_source_name;
    query->done = true;
    query->connection->signal();
  }
};

// Receives the server's yes or no to a stream request; done tells that the answer came, success
// what it was.
struct SuccessWait {
  explicit SuccessWait(Connection* owner) : connection(owner) {}
  Connection* connection;
  bool done = false;
  bool success = false;

  static void on_success(pa_stream*, int success, void* userdata) {
    auto* wait = static_cast<SuccessWait*>(userdata);
    wait->success = success != 0;
    wait->done = true;
    wait->connection->signal();
  }
};

// Errors that mean the source or the server is gone become DeviceNotAvailable; the rest are passed
// on by their description.
StreamErrorKind kind_of(int error) {
  switch (error) {
    case PA_ERR_KILLED:
    case PA_ERR_NOENTITY:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_CONNECTIONREFUSED: return StreamErrorKind::DeviceNotAvailable;
    default: return StreamErrorKind::Described;
  }
}

// A record stream on the host's connection. When the connection ends, the stream fails with it and
// reports the loss through its own state.
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<Connection> connection, const AudioDevice& device, const InputConfig& config,
                   InputData data, InputError error)
      : data_(std::move(data)), error_(std::move(error)), connection_(std::move(connection)) {
    const auto format = pulse_format(config.format);
    if (!format)
      throw Failure(kStreamFailed,
                    "sample format " + std::string(sample_format_name(config.format)) + " not available");
    // The cast keeps only the low eight bits, so 258 channels would turn into 2 and look valid.
    // That is why the check below compares the uncast count with the maximum as well.
    const pa_sample_spec sample_format{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_format))
      throw Failure(kStreamFailed, "invalid sample format");

    try {
      connect(device, sample_format);
    } catch (...) {
      // The destructor does not run after a throw, so callbacks holding this pointer are detached
      // here. The lock taken in connect() was already released as the exception left it.
      LoopLock lock(connection_->loop());
      detach_stream();
      throw;
    }
  }

  PulseInputStream(const PulseInputStream&) = delete;
  PulseInputStream& operator=(const PulseInputStream&) = delete;

  ~PulseInputStream() override {
    // Callbacks run on the loop thread with the loop locked: once the stream is detached under the
    // lock, none runs any more.
    LoopLock lock(connection_->loop());
    // The lock is released at the end of this body, before the connection_ member is destroyed.
    // That order matters when this stream is the last owner, as the connection then stops its loop
    // thread and needs the lock free.
    closing_ = true;
    detach_stream();
  }

  void start() override { cork(false); }
  void stop() override { cork(true); }
  // Atomic, so it can be read without the loop lock.
  bool running() const override { return running_.load(std::memory_order_acquire); }

 private:
  void connect(const AudioDevice& device, const pa_sample_spec& sample_format) {
    const PulseAudioOptions& options = connection_->options();
    LoopLock lock(connection_->loop());
    stream_ = pa_stream_new(connection_->context(), "Dictation", &sample_format, nullptr);
    if (!stream_) throw Failure(kStreamFailed, connection_->error_text());
    // Both callbacks are in place before the connect request, so the change out of the creating
    // state cannot be missed.
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server; for recording, the fragment size set below is the
    // one that shapes delivery.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    const auto fragment = std::chrono::duration_cast<std::chrono::microseconds>(options.fragment).count();
    // Converts the fragment's duration to bytes: 20 ms of 16000 Hz mono 16-bit audio is 320
    // frames, or 640 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(fragment), &sample_format));
    // The stream starts paused, so no audio arrives before start(). It may not be moved to another
    // source, and the latency is adjusted to the fragment size.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, device.key.c_str(), &attr, flags) < 0)
      throw Failure(kStreamFailed, connection_->error_text());
    // Waits for any state other than creating, so a refused stream ends the wait at once instead
    // of using up the timeout.
    const bool ready =
        connection_->wait([this] { return stream_state() != PA_STREAM_CREATING; }, options.operation_timeout);
    if (!ready || stream_state() != PA_STREAM_READY)
      throw Failure(kStreamFailed, ready || !connection_->alive() ? connection_->error_text() : "timed out");
    // Set last: until here a failure is thrown to the caller, afterwards report() sends it to the
    // error callback.
    ready_ = true;
  }

  pa_stream_state_t stream_state() const { return pa_stream_get_state(stream_); }

  void detach_stream() {
    if (!stream_) return;
    // The callbacks go first, because disconnecting changes the state and would otherwise be
    // reported as a loss.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // Pausing keeps the stream connected, so start and stop can alternate. The call blocks until the
  // server answers and therefore must not be made from a stream callback.
  void cork(bool pause) {
    LoopLock lock(connection_->loop());
    SuccessWait wait{connection_.get()};
    connection_->await(pa_stream_cork(stream_, pause ? 1 : 0, &SuccessWait::on_success, &wait), wait.done,
                       pause ? "stop" : "start");
    if (!wait.success) throw Failure(kHostFailed, connection_->error_text());
    // Changed only after the server confirmed, so a failed request leaves the previous value.
    running_.store(!pause, std::memory_order_release);
  }

  // On the loop thread: the first failure after the stream was ready reaches the error callback.
  void report(StreamErrorKind kind, std::string description) {
    if (!ready_ || closing_ || reported_) return;
    reported_ = true;
    // Cleared before the callback, so a handler that asks running() already gets false.
    running_.store(false, std::memory_order_release);
    if (error_) error_(StreamError{kind, std::move(description)});
  }

  static void on_stream_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    switch (pa_stream_get_state(stream)) {
      case PA_STREAM_FAILED: {
        const int error = pa_context_errno(pa_stream_get_context(stream));
        self->report(kind_of(error), pa_strerror(error));
        break;
      }
      case PA_STREAM_TERMINATED: self->report(StreamErrorKind::DeviceNotAvailable, "stream ended"); break;
      default: break;
    }
    // Wakes connect(), which may be waiting for this change.
    self->connection_->signal();
  }

  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    // Several fragments may be queued, so they are all taken in one call.
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means the buffer is empty and there is nothing to drop.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (no data) is dropped like any other gap of the device.
      if (data && self->data_) self->data_(std::span(static_cast<const std::uint8_t*>(data), bytes));
      // Moves on to the next fragment and ends the life of the bytes just passed, so the data
      // callback must copy what it wants to keep. A hole needs this too, or the loop would meet it
      // again.
      pa_stream_drop(stream);
    }
  }

  InputData data_;
  InputError error_;
  std::shared_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  std::atomic<bool> running_{false};
  bool ready_ = false;     // loop thread or under the loop lock
  bool closing_ = false;   // under the loop lock
  bool reported_ = false;  // loop thread
};

class PulseAudioHost final : public AudioHost {
 public:
  explicit PulseAudioHost(PulseAudioOptions options) : options_(std::move(options)) {}

  void prepare() override {
    try {
      (void)connection();
    } catch (const std::exception&) {
      // The next query or stream tries again and reports the failure.
    }
  }

  std::vector<AudioDevice> devices() override {
    const auto connection = this->connection();
    LoopLock lock(connection->loop());
    SourceQuery query{connection.get()};
    connection->await(pa_context_get_source_info_list(connection->context(), &SourceQuery::on_source, &query),
                      query.done, "list sources");
    // Read with the loop still locked, since the error belongs to the shared context.
    if (query.missing) throw Failure(kHostFailed, "list sources: " + connection->error_text());
    return std::move(query.devices);
  }

  std::optional<AudioDevice> default_input_device() override {
    const auto connection = this->connection();
    LoopLock lock(connection->loop());
    ServerQuery server{connection.get()};
    connection->await(pa_context_get_server_info(connection->context(), &ServerQuery::on_server, &server), server.done,
                      "server information");
    if (!server.default_source) return std::nullopt;
    // The server gives only a name, so a second request fetches the source itself under the same
    // lock.
    SourceQuery source = query_source(*connection, *server.default_source);
    // A monitor records what the machine plays, not a microphone.
    if (source.missing || source.monitor || source.devices.empty()) return std::nullopt;
    return std::move(source.devices.front());
  }

  InputConfig default_input_config(const AudioDevice& device) override {
    const auto connection = this->connection();
    LoopLock lock(connection->loop());
    SourceQuery source = query_source(*connection, device.key);
    if (source.missing || !source.sample_format) throw Failure(kHostFailed, "no source " + device.key);
    const pa_sample_spec& sample_format = *source.sample_format;
    // For a format this program has no name for, such as packed 24-bit, F32 is proposed and the
    // server converts the samples.
    return InputConfig{sample_format.rate, sample_format.channels,
                       format_of(sample_format.format).value_or(SampleFormat::F32)};
  }

  std::unique_ptr<InputStream> build_input_stream(const AudioDevice& device, const InputConfig& config, InputData data,
                                                  InputError error) override {
    std::shared_ptr<Connection> connection;
    try {
      connection = this->connection();
    } catch (const Failure& failure) { throw Failure(kStreamFailed, failure.detail()); }
    return std::make_unique<PulseInputStream>(std::move(connection), device, config, std::move(data), std::move(error));
  }

 private:
  // The kept connection, or a new one when there is none or the server ended the last one.
  std::shared_ptr<Connection> connection() {
    // Held while connecting too, so simultaneous callers share one new connection instead of
    // opening several. The order is this mutex first, then the loop lock.
    MutexLock lock(mutex_);
    if (connection_) {
      LoopLock loop(connection_->loop());
      if (connection_->alive()) return connection_;
    }
    // The loop lock ended with the block above, as this may free the loop. Emptying the pointer
    // first also means that a failed attempt leaves none behind and the next call tries again.
    connection_.reset();
    connection_ = std::make_shared<Connection>(options_);
    return connection_;
  }

  static SourceQuery query_source(Connection& connection, const std::string& name) {
    SourceQuery query{&connection};
    connection.await(
        pa_context_get_source_info_by_name(connection.context(), name.c_str(), &SourceQuery::on_source, &query),
        query.done, "source information");
    // By now the operation has ended, so no callback still uses the local object's address and it
    // can be returned.
    return query;
  }

  const PulseAudioOptions options_;
  Mutex mutex_;
  std::shared_ptr<Connection> connection_ QV_GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<AudioHost> make_pulse_audio_host(PulseAudioOptions options) {
  // Opens no connection yet; that happens at prepare() or the first query or stream.
  return std::make_shared<PulseAudioHost>(std::move(options));
}

}  // namespace quorvel::platform
