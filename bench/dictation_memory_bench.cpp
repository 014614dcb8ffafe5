// The memory a dictation leaves behind: the application as the program wires it (the process set-up
// of main, the product's session seams, the history, the store on a temporary home), the simulated
// desktop with a focused field as the target, a file microphone playing speech four times faster
// than real time, and quorvel-fake-service in a process of its own (signed in), so that only the
// application's memory is measured. Each route dictates 10 times to warm up and then 100 times;
// `rss_growth_mb` is the resident size the system sees after the hundred less the size after the
// warm-up (goal: at most 2 MB), `per_dictation_kb` the same per dictation, and `rss_mb`, the size
// after the warm-up, the baseline it grows from.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/service_process.hpp"
#include "native/desktop/sim_desktop.hpp"
#include "native/platform.hpp"
#include "src/account/runtime.hpp"
#include "src/app/app_context.hpp"
#include "src/app/dictation.hpp"
#include "src/app/startup.hpp"
#include "src/platform/file_audio_host.hpp"
#include "src/platform/file_picker.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/platform/process_setup.hpp"
#include "src/runtime/runtime.hpp"
#include "src/session/session.hpp"
#include "src/settings/store.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/package_fixture.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tone_audio.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 10;

// The dictations measured after the warm-up: 100, or QUORVEL_BENCH_DICTATIONS (the test run's few).
int measured() {
  const char* value = std::getenv("QUORVEL_BENCH_DICTATIONS");
  return value ? std::max(1, std::atoi(value)) : 100;
}
constexpr std::int32_t kEditor = 42;

// The resident size as the system sees it: memory the allocator holds but no longer uses counts.
double resident_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The application as the start-up makes it, with a file microphone and the simulated desktop.
class Application {
 public:
  Application(const std::string& origin, const std::string& account_token, bool on_device) {
    testing::bind_keychain(keychain_);
    desktop_ = std::make_shared<native::SimDesktop>();
    native::PlatformParts platform;
    platform.desktop = desktop_;
    previous_ = native::install_platform(
        std::make_shared<native::Platform>(native::PlatformOptions::from_environment(), std::move(platform)));
    desktop_->set_accessibility_trusted(true);
    desktop_->set_frontmost(native::SimApplication::named(kEditor, "org.example.editor"));
    window_ = desktop_->add_element(native::SimElement::of(kEditor, "AXWindow"));
    field_ = desktop_->add_element(native::SimElement::of(kEditor, "AXTextField", native::TextRange{0, 0}, window_));
    desktop_->set_application_focus(kEditor, field_, window_);

    std::vector<std::uint8_t> speech;
    for (std::uint32_t word = 0; word < 8; ++word) {
      const auto chunk = fakes::word_chunk(word);
      speech.insert(speech.end(), chunk.begin(), chunk.end());
    }
    if (on_device) speech = local_asr::test_audio::bursts({local_asr::test_audio::kOne, local_asr::test_audio::kTwo});
    audio_host_->add(platform::FileInput{.key = "mic",
                                         .uid = "mic",
                                         .name = "Mic",
                                         .config = {16'000, 1, platform::SampleFormat::I16},
                                         .samples = speech,
                                         .frames_per_buffer = 1600,
                                         .speed = 4.0,
                                         .at_end = platform::FileInput::AtEnd::Silence});
    audio_host_->set_default("mic");

    const platform::AppDirs dirs{home_.path() / "data", home_.path() / "cache", home_.path() / "logs",
                                 home_.path() / "autostart"};
    const auto table = local_asr::test_package::table_for(
        local_asr::test_audio::kTonePackage,
        std::filesystem::path(QUORVEL_FIXTURES) / "local_asr" / "tones-punct.tar.bz2");
    AppParts parts = stand_in_parts();
    parts.credentials = std::make_shared<CredentialCache>();
    parts.store.emplace(storage::LocalStore::open(dirs, *parts.credentials));
    parts.dirs = dirs;
    parts.local_asr = std::make_shared<const local_asr::LocalAsr>(dirs.data / "models", table);
    parts.executor = runtime_.executor();
    parts.audio_host = audio_host_;
    parts.imports.emplace();
    parts.file_picker = platform::make_desktop_file_picker();
    GatewayConfig service;
    service.origin = origin;
    parts.gateway.emplace(std::move(service), parts.credentials, GatewayClient::load_credentials(*parts.credentials),
                          std::make_shared<account::AccountRuntime>());
    parts.providers.emplace(providers::ProviderKeys(parts.credentials), providers::ProviderTransport{});
    app_ = std::make_unique<AppContext>(std::move(parts));
    install_history(*app_);
    install_session(*app_, product_session_seams(*app_));
    if (on_device) {
      std::filesystem::create_directories(app_->local_asr->models_root());
      std::filesystem::copy(local_asr::test_audio::kTonePackage, app_->local_asr->package_dir());
    }
    settings::DictationSettings settings = settings::dictation_settings(app_->store);
    if (on_device) settings.asr_model = "localZipformer";
    // The simulated desktop has no screen to read: the text stage would wait out the capture.
    settings.context_awareness_enabled = false;
    settings::save_dictation_settings(app_->store, settings);

    fakes::run_sync(app_->gateway.refresh_bootstrap());
    AccountTokenResponse account;
    account.accessToken = "stale-account-token";
    account.refreshToken = account_token;
    account.user.displayName = "Bench User";
    app_->gateway.store_account(account);
    fakes::run_sync(app_->gateway.refresh_account(std::string("stale-account-token")));
  }

  ~Application() {
    app_.reset();
    runtime_.shutdown();
    native::install_platform(std::move(previous_));
    testing::bind_keychain(nullptr);
  }

  // One dictation from the start to its settled end: the words play, the recording stops, the text
  // is pasted into the field and proven, the history entry and its recording are written.
  void dictate() {
    session::DictationSession& session = *app_->dictation;
    const auto stage = [&] {
      session::SessionLock lock(app_->session_state.mutex);
      return app_->session_state.snapshot.stage;
    };
    session::StartArgs args;
    args.source = session::TargetSource::CaptureNow;
    session.start_recording_for_session(std::move(args));
    std::uint64_t id = 0;
    {
      session::SessionLock lock(app_->session_state.mutex);
      id = session.controller(lock).session;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a second of speech at four times the pace
    session.finalize_recording(id, std::nullopt);
    if (!wait_for([&] { return stage() == session::kCompleted || stage() == session::kError; }))
      throw std::runtime_error("the dictation did not end");
    desktop_->settle_pastes();
    if (!session.wait_settled(std::chrono::seconds(60))) throw std::runtime_error("the dictation did not settle");
    // The field the text went into is emptied again, as the user would go on elsewhere.
    desktop_->update_element(field_, [](native::SimElement& field) {
      field.value = u"";
      field.selection = native::TextRange{0, 0};
    });
  }

 private:
  testing::TempDir home_;
  std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
  std::shared_ptr<native::SimDesktop> desktop_;
  std::shared_ptr<native::Platform> previous_;
  int window_ = 0;
  int field_ = 0;
  std::shared_ptr<platform::FileAudioHost> audio_host_ = std::make_shared<platform::FileAudioHost>();
  runtime::Runtime runtime_{runtime::RuntimeLimits{.worker_threads = 2}};
  std::unique_ptr<AppContext> app_;
};

void run_route(benchmark::State& state, bool on_device) {
  platform::prepare_process();  // as the program's main does, before its threads
  testing::TempDir scratch;
  const bench::ServiceProcess service(scratch.path(), true);
  Application application(service.origin(), service.token(), on_device);
  const int warm_up = std::min(kWarmUp, measured());
  for (int i = 0; i < warm_up; ++i) application.dictate();
  const double warm = resident_mb();
  for (auto _ : state) {
    for (int i = 0; i < measured(); ++i) application.dictate();
  }
  const double growth = resident_mb() - warm;
  const double dictations = static_cast<double>(state.iterations()) * measured();
  state.counters["rss_mb"] = warm;
  state.counters["rss_growth_mb"] = growth;
  state.counters["per_dictation_kb"] = growth * 1024.0 / dictations;
}

void BM_HundredDictationsOnTheServiceRoute(benchmark::State& state) { run_route(state, false); }
BENCHMARK(BM_HundredDictationsOnTheServiceRoute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HundredDictationsOnTheDevice(benchmark::State& state) { run_route(state, true); }
BENCHMARK(BM_HundredDictationsOnTheDevice)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
