// Test support: an application context with the real dictation session on a temporary store, a
// fake service on loopback (signed in, its bootstrap fetched), a file audio host whose microphone
// plays the fake's word-coded PCM in real time, scriptable native checks, a presentation that
// records what it was shown, a main thread the test runs by hand and the test clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "src/app/dictation.hpp"
#include "src/long_tasks/rows.hpp"
#include "src/session/session.hpp"
#include "src/storage/local_data_lock.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/support/app_fakes.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/gateway_fixture.hpp"

namespace quorvel::testing {

class FakeNativeChecks final : public session::NativeChecks {
 public:
  void commit_fn_hold() override { ++commits; }
  bool secure_input_active() override { return secure; }
  bool input_monitoring() override { return monitoring; }
  bool accessibility() override { return trusted; }
  std::int32_t microphone_status() override { return microphone; }

  std::atomic<int> commits{0};
  std::atomic<bool> secure{false};
  std::atomic<bool> monitoring{true};
  std::atomic<bool> trusted{true};
  std::atomic<std::int32_t> microphone{1};
};

class RecordingPresentation final : public session::Presentation {
 public:
  struct Level {
    std::uint64_t task;
    std::chrono::steady_clock::time_point at;
  };
  void overlay_state(std::int32_t state, std::uint64_t task_id) override {
    std::lock_guard lock(mutex);
    states.emplace_back(state, task_id);
  }
  void overlay_level(std::uint64_t task_id, float) override {
    std::lock_guard lock(mutex);
    levels.push_back({task_id, std::chrono::steady_clock::now()});
  }
  void overlay_target(std::int32_t pid, const void*) override {
    std::lock_guard lock(mutex);
    targets.push_back(pid);
  }
  void capsule_hide() override {
    std::lock_guard lock(mutex);
    ++capsule_hides;
  }
  void capsule_update(const std::string& content_json) override {
    std::lock_guard lock(mutex);
    capsules.push_back(content_json);
  }
  void play_sound(std::span<const std::uint8_t> wav) override {
    std::lock_guard lock(mutex);
    sounds.push_back(wav.size());
  }
  void tooltip(const std::string& text) override {
    std::lock_guard lock(mutex);
    tooltips.push_back(text);
  }
  std::vector<Level> levels_of(std::uint64_t task) {
    std::lock_guard lock(mutex);
    std::vector<Level> out;
    for (const auto& level : levels)
      if (level.task == task) out.push_back(level);
    return out;
  }

  std::mutex mutex;
  std::vector<std::pair<std::int32_t, std::uint64_t>> states;
  std::vector<Level> levels;
  std::vector<std::int32_t> targets;
  int capsule_hides = 0;
  std::vector<std::string> capsules;
  std::vector<std::size_t> sounds;
  std::vector<std::string> tooltips;
};

// The microphone's PCM: `words` word chunks of the fake (100 ms each), then silence.
inline std::vector<std::uint8_t> word_pcm(std::uint32_t words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t i = 0; i < words; ++i) {
    const auto chunk = fakes::word_chunk(i);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// Holds a history recording's write after its first chunk while armed, until opened.
class HeldWavWrite {
 public:
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    reached_ = false;
  }
  // Lets the held write go on; later writes pass.
  void open() {
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
    }
    changed_.notify_all();
  }
  // Whether a write reached the hold (waits generously).
  bool reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reached_; });
  }
  // The hook: called after each chunk, on the blocking pool.
  void after_chunk(std::uint64_t) {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !armed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool reached_ = false;
};

class SessionTest : public AppStoreTest {
 public:
  using Clock = std::chrono::steady_clock;

  // `system_clock`: the machine's clock (gestures through the input path), else the test clock.
  explicit SessionTest(session::SessionTimings timings = {}, bool system_clock = false) : timings_(timings) {
    audio_host->add(platform::FileInput{.key = "mic",
                                        .uid = "mic",
                                        .name = "Mic",
                                        .config = {16'000, 1, platform::SampleFormat::I16},
                                        .samples = word_pcm(10),
                                        .frames_per_buffer = 1600,
                                        .speed = 1.0,
                                        .at_end = platform::FileInput::AtEnd::Silence});
    audio_host->set_default("mic");
    AppParts parts = app_parts();
    parts.executor = runtime.executor();
    parts.audio_host = audio_host;
    app = std::make_unique<AppContext>(std::move(parts));
    events = AppTest::install(app->events, std::make_unique<RecordingEvents>());
    file_tasks = AppTest::install(app->file_tasks, std::make_unique<FakeFileTasks>());
    client.emplace(patient_config(service.origin()), app->credentials,
                   GatewayClient::load_credentials(*app->credentials), new_account_runtime());
    fakes::run_sync(client->refresh_bootstrap());
    sign_in();
    SessionSeams seams;
    seams.native = native;
    seams.presentation = presentation;
    seams.service = std::make_shared<GatewayServiceState>(*client);
    seams.recognition = std::make_shared<session::StreamRecognition>(
        recognition::Recognizer(*client, app->providers, app->local_asr), app->store, runtime.executor());
    seams.text_routes = std::make_shared<session::ServiceTextRoutes>(text_routes::TextRoutes(*client, app->providers));
    if (system_clock) seams.clock = runtime::Clock::shared_system();
    else seams.clock = clock;
    seams.main_thread = main;
    seams.timings = timings_;
    seams.history_hooks.write.after_chunk = [held = held_wav](std::uint64_t bytes) { held->after_chunk(bytes); };
    install_session(*app, std::move(seams));
  }

  ~SessionTest() override {
    held_wav->open();
    app.reset();
    runtime.shutdown();
  }

  void sign_in() {
    AccountTokenResponse account;
    account.accessToken = "stale-account-token";
    account.refreshToken = service.create_account_session();
    account.user.displayName = "Test User";
    client->store_account(account);
    fakes::run_sync(client->refresh_account(std::string("stale-account-token")));
  }

  session::DictationSession& dictation() { return *app->dictation; }

  // Reads the controller and its Snapshot under the session mutex.
  template <class F>
  auto read(F reader) {
    session::SessionLock lock(app->session_state.mutex);
    return reader(dictation().controller(lock), app->session_state.snapshot);
  }
  session::Snapshot snapshot() {
    return read([](session::Controller&, const session::Snapshot& s) { return s; });
  }
  std::uint8_t stage() { return snapshot().stage; }

  // Polls (generously) until `done` holds for the controller and Snapshot.
  template <class F>
  bool wait_until(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (read(done)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool wait_stage(std::uint8_t wanted) {
    return wait_until([wanted](session::Controller&, const session::Snapshot& s) { return s.stage == wanted; });
  }
  // Waits until every clean-up ran and the controller holds nothing.
  bool settle() {
    if (!dictation().wait_settled(std::chrono::seconds(30))) return false;
    return wait_until([](session::Controller& c, const session::Snapshot&) {
      return c.cleanup_pending == 0 && !c.recorder && !c.stream && c.tasks.empty();
    });
  }

  // A dictation start from the page: no arm, no target, no guide epoch.
  std::string start(session::StartArgs args = {}) {
    try {
      dictation().start_recording_for_session(std::move(args));
      return "OK";
    } catch (const Failure& failure) { return failure.code(); }
  }

  // Starts a recording with `args` and waits until the service heard `frames` frames of it;
  // answers the session's id.
  std::uint64_t record(session::StartArgs args, std::size_t frames = 4) {
    const std::size_t before = service.streams().size();
    EXPECT_EQ(start(std::move(args)), "OK");
    const std::uint64_t id = read([](session::Controller& c, const session::Snapshot&) { return c.session; });
    EXPECT_TRUE(wait_until([&](session::Controller&, const session::Snapshot&) {
      const auto streams = service.streams();
      return streams.size() > before && streams.back().frames.size() >= frames;
    }));
    return id;
  }
  // record, then the stop.
  std::uint64_t record_and_stop(session::StartArgs args, std::size_t frames = 4) {
    const std::uint64_t id = record(std::move(args), frames);
    dictation().finalize_recording(id, std::nullopt);
    return id;
  }

  std::size_t journal_rows() { return long_tasks::read_long_tasks(app->store).size(); }
  std::size_t temporary_recordings() {
    const auto folder = dirs().cache / "protected-audio";
    if (!std::filesystem::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
  }
  // True once no temporary recording is left. Its last owner may be a job that is still ending
  // when the session settles, so this waits for the file to go.
  bool temporary_recordings_gone() {
    return wait_until([this](session::Controller&, const session::Snapshot&) { return temporary_recordings() == 0; });
  }

  session::SessionTimings timings_;
  std::shared_ptr<HeldWavWrite> held_wav = std::make_shared<HeldWavWrite>();
  runtime::Runtime runtime{runtime::RuntimeLimits{.worker_threads = 2}};
  fakes::FakeService service;
  std::shared_ptr<platform::FileAudioHost> audio_host = std::make_shared<platform::FileAudioHost>();
  std::shared_ptr<FakeNativeChecks> native = std::make_shared<FakeNativeChecks>();
  std::shared_ptr<RecordingPresentation> presentation = std::make_shared<RecordingPresentation>();
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<runtime::QueuedMainThread> main = std::make_shared<runtime::QueuedMainThread>();
  std::unique_ptr<AppContext> app;
  std::optional<GatewayClient> client;
  RecordingEvents* events = nullptr;
  FakeFileTasks* file_tasks = nullptr;
};

}  // namespace quorvel::testing
