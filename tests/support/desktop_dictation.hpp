// Test support: the application on the real Linux desktop, as the program starts it. Xvfb with
// openbox, a private session bus and accessibility bus (X11Session), a private PulseAudio server
// with a virtual microphone fed by what `pacat` plays (PulseServer), the fake service on loopback
// (signed in, its bootstrap fetched: a session start checks the account), the trained digit model
// installed in the data folder, and the start-up's own code: open_application with the PulseAudio
// host, the X11 desktop the program chooses and the InputPath that quorvel-invoke --dictate uses.
// A dictation is driven as a user makes one: the hold key held with XTest while speech plays into
// the microphone, then released. Failures throw; nothing here needs gtest, so the benchmark uses it
// too. One per process at a time (the desktop, the keychain binding and PULSE_SERVER are global).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "native/context/capture_desktop.hpp"
#include "native/desktop/desktop.hpp"
#include "native/desktop/utf16.hpp"
#include "native/input/native_input.hpp"
#include "native/insertion/delivery.hpp"
#include "native/platform.hpp"
#include "native/qv.h"
#include "src/app/app_context.hpp"
#include "src/app/dictation.hpp"
#include "src/app/startup.hpp"
#include "src/history/storage.hpp"
#include "src/insertion/owned_target.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/runtime/runtime.hpp"
#include "src/session/session.hpp"
#include "src/settings/store.hpp"
#include "src/storage/local_store.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/package_fixture.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/scoped_desktop.hpp"
#include "tests/support/tone_audio.hpp"
// X11 last: its macros (None, Bool, Status) clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "tests/support/x11_session.hpp"

namespace quorvel::testing {

// "one two three" as espeak-ng speaks it, 16 kHz mono 16-bit PCM made at build time.
inline std::vector<std::uint8_t> spoken_digits() {
  std::ifstream in(std::filesystem::path(QUORVEL_SPEECH) / "one_two_three.pcm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// When one dictation reached each step, on the monotonic clock.
struct DictationTimes {
  using Clock = std::chrono::steady_clock;
  Clock::time_point released;                   // the hold key went up
  std::optional<Clock::time_point> finalizing;  // the session was first seen finishing recognition
  std::optional<Clock::time_point> processing;  // the transcript was first seen accepted
  std::optional<Clock::time_point> ended;       // completed or failed
  std::optional<Clock::time_point> proven;      // the delivery was first seen confirmed
};

class DesktopDictation {
 public:
  using Clock = std::chrono::steady_clock;

  // `generous_delivery`: reads, proofs and clipboard leases get generous budgets (a test on busy
  // cores); otherwise the product's own durations hold (the benchmark).
  explicit DesktopDictation(bool generous_delivery) : pulse_(std::filesystem::path(x11_.runtime_dir()) / "pulse") {
    try {
      start(generous_delivery);
    } catch (...) {
      stop();
      throw;
    }
  }
  ~DesktopDictation() { stop(); }
  DesktopDictation(const DesktopDictation&) = delete;
  DesktopDictation& operator=(const DesktopDictation&) = delete;

  AppContext& app() { return *app_; }

  // Reads the Snapshot under the session mutex.
  template <class F>
  auto read(F reader) {
    session::SessionLock lock(app_->session_state.mutex);
    return reader(app_->session_state.snapshot);
  }

  fakes::FakeService& service() { return service_; }
  PulseServer& pulse() { return pulse_; }
  X11Session& x11() { return x11_; }
  const platform::AppDirs& dirs() const { return dirs_; }
  std::uint32_t input_status() const { return input_->status(); }
  pid_t fixture() const { return fixture_; }

  void change_settings(const std::function<void(settings::DictationSettings&)>& change) {
    settings::DictationSettings document = settings::dictation_settings(app_->store);
    change(document);
    settings::save_dictation_settings(app_->store, document);
  }

  // Starts the GTK fixture focused on its entry and waits until it is the active window and its
  // entry is readable through accessibility.
  void start_fixture() {
    fixture_ = x11_.start_fixture("entry");
    require(wait_for([&] {
              const auto front = platform_->desktop()->frontmost_application();
              return front && front->pid == fixture_;
            }),
            "the fixture's window becomes the active window");
    require(wait_for([&] { return insertion::capture_recording_target().element() != nullptr; }),
            "the fixture's focused entry is readable");
  }

  // The fixture's entry as accessibility reads it now.
  std::string entry_text() {
    const insertion::OwnedTarget target = insertion::capture_recording_target();
    if (!target.element()) return "<nothing focused>";
    native::AxStatus status = native::AxStatus::Failure;
    const auto value = static_cast<native::AxElement*>(target.element())->value(&status);
    return value ? native::to_utf8(*value) : "<unreadable>";
  }

  // The user copies `text` with another client (xclip), which then owns the clipboard.
  void user_copies(const std::string& text) {
    { std::ofstream(scratch(), std::ios::binary) << text; }
    if (x11_.run({"sh", "-c", "xclip -selection clipboard -i < '" + scratch().string() + "'"}) != 0)
      throw std::runtime_error("xclip could not copy");
    require(wait_for([&] { return clipboard_text() == text; }), "xclip owns the clipboard");
  }

  // What another client reads from the clipboard now.
  std::string clipboard_text() {
    const auto out = scratch().string() + ".out";
    x11_.run({"sh", "-c", "xclip -selection clipboard -o > '" + out + "' 2>/dev/null"});
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // One dictation: the hold key goes down over the focused entry, `pcm` plays into the microphone
  // (followed by half a second of silence, so that the speech has passed the microphone when the
  // player has drained), the key goes up, and the session ends. Answers when each step was seen; an
  // ended session whose delivery is not proven is given `late_proof` for its proof.
  DictationTimes dictate(const std::vector<std::uint8_t>& pcm,
                         std::chrono::seconds late_proof = std::chrono::seconds(30)) {
    return dictate_with(pcm, late_proof, false);
  }

  // The same, with `pcm` starting to play as the key goes down (a user who speaks as they press),
  // before the hold has started anything, and reaching the microphone with a device's latency.
  DictationTimes dictate_from_key_down(const std::vector<std::uint8_t>& pcm,
                                       std::chrono::seconds late_proof = std::chrono::seconds(0)) {
    return dictate_with(pcm, late_proof, true);
  }

  session::Snapshot snapshot() {
    return read([](const session::Snapshot& s) { return s; });
  }

  // Presses or releases the hold key with XTest.
  void hold_key(bool press) { key(XK_Control_R, press); }

  // A tap of the hold key (released after 50 ms, well inside the hold) while `pcm` plays into the
  // microphone; answers once the player has drained and the tap's arm is gone.
  void tap_hold_key_while_playing(const std::vector<std::uint8_t>& pcm) {
    const auto audio = scratch().string() + ".pcm";
    {
      std::ofstream out(audio, std::ios::binary);
      out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
    }
    // The player starts first: on a busy machine starting a process can take longer than the hold,
    // which would turn the tap into a hold.
    Child player = pulse_.play(audio);
    key(XK_Control_R, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    key(XK_Control_R, false);
    if (player.wait(std::chrono::seconds(60)) != 0) throw std::runtime_error("pacat did not play");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the hold's start has found its arm gone
    require(wait_snapshot([](const session::Snapshot& s) { return s.stage == session::kIdle; }),
            "the tap leaves the session idle: " + describe());
  }

 private:
  DictationTimes dictate_with(const std::vector<std::uint8_t>& pcm, std::chrono::seconds late_proof,
                              bool from_key_down) {
    DictationTimes times;
    times.released = speak_and_release(pcm, from_key_down);
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < deadline) {
      const auto [stage, evidence] =
          read([](const session::Snapshot& s) { return std::make_pair(s.stage, s.delivery_evidence); });
      const auto now = Clock::now();
      if (!times.finalizing && stage >= session::kFinalizingAsr) times.finalizing = now;
      if (!times.processing && stage >= session::kProcessing && stage != session::kError) times.processing = now;
      if (!times.ended && (stage == session::kCompleted || stage == session::kError)) times.ended = now;
      if (evidence == session::DeliveryEvidence::Confirmed) {
        times.proven = now;
        break;
      }
      // An ended session whose delivery is not proven: give a late proof its time, then stop.
      if (times.ended && (stage == session::kError || now - *times.ended >= late_proof)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return times;
  }

 public:
  // The first half of a dictation: the hold key goes down, a recording starts, `pcm` plays into the
  // microphone and the key goes up; answers at the release, without waiting for the session's end.
  Clock::time_point speak_and_release(const std::vector<std::uint8_t>& pcm, bool from_key_down = false) {
    const std::uint64_t before = read([](const session::Snapshot& s) { return s.task_version; });
    const auto audio = scratch().string() + ".pcm";
    {
      std::ofstream out(audio, std::ios::binary);
      out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
      const std::vector<char> silence(16'000, 0);
      out.write(silence.data(), static_cast<std::streamsize>(silence.size()));
    }
    key(XK_Control_R, true);
    Child player;
    if (from_key_down) player = pulse_.play(audio, PulseServer::kDeviceLatencyMs);
    require(wait_snapshot(
                [&](const session::Snapshot& s) { return s.task_version != before && s.stage == session::kRecording; }),
            "holding the key starts a recording: " + describe());
    if (!from_key_down) player = pulse_.play(audio);
    const auto played = player.wait(std::chrono::seconds(60));
    if (played != 0) throw std::runtime_error("pacat did not play the speech");
    const auto released = Clock::now();
    key(XK_Control_R, false);
    return released;
  }

  // The newest history entry, once its recording is written and its delivery recorded.
  std::optional<history::HistoryRecord> settled_history() {
    std::optional<history::HistoryRecord> found;
    wait_for([&] {
      const auto records = history::list_history(app_->store);
      if (records.empty() || !records[0].recording) return false;
      if (records[0].recording->asset_state != "ready" || records[0].recording->phase != "completed") return false;
      found = records[0];
      return true;
    });
    return found;
  }

  // The PCM of a history entry's recording (its WAV without the 44-byte header).
  std::vector<std::uint8_t> history_pcm(const history::HistoryRecord& record) {
    const auto path = dirs_.data / storage::kHistoryAudioFolder / record.recording->asset_name;
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() < 44) throw std::runtime_error("no recording at " + path.string());
    bytes.erase(bytes.begin(), bytes.begin() + 44);
    return bytes;
  }

  // What the on-device recogniser of the application yields for `pcm` as one whole recording.
  std::string recognise(std::vector<std::uint8_t> pcm) {
    return runtime_
        .spawn([asr = app_->local_asr, pcm = std::move(pcm)]() mutable -> boost::asio::awaitable<std::string> {
          co_return co_await asr->recognize_wav({}, std::move(pcm));
        })
        .join_blocking();
  }

  // Waits until every insertion's clipboard lease has ended.
  void wait_insertion_slot() { qv_wait_insertion_slot(); }

  template <class F>
  bool wait_snapshot(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return wait_for([&] { return read(done); }, limit);
  }

  static bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string describe() {
    const session::Snapshot s = snapshot();
    return "stage " + std::to_string(s.stage) + " code " + s.error_code.value_or("-") + " text " +
           s.final_text.value_or("-");
  }

 private:
  void start(bool generous_delivery) {
    // The application's PulseAudio host finds the private server; HOME and XDG_RUNTIME_DIR stay the
    // desktop session's (the accessibility bus lives there).
    for (const auto& entry : pulse_.environment()) {
      const auto eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      if (name.starts_with("PULSE_")) ::setenv(name.c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    pulse_.add_microphone("mic", "s16le", 48'000, 1, "Desk microphone");
    if (pulse_.pactl({"set-default-source", "mic"}) != 0) throw std::runtime_error("no default microphone");
    std::string sources;
    pulse_.pactl({"list", "short", "sources"}, &sources);
    if (sources.find("\tmic\t") == std::string::npos) throw std::runtime_error("the microphone is missing: " + sources);

    bind_keychain(keychain_);
    const auto data = std::filesystem::path(x11_.runtime_dir()) / "quorvel";
    dirs_ = {data, data / "cache", data / "logs", data / "autostart"};

    // The desktop as the program chooses it.
    native::PlatformParts parts;
    if (generous_delivery) native::give_generous_budgets(parts);
    const auto platform = native::Platform::open(native::PlatformOptions::from_environment(), std::move(parts));
    if (!platform->desktop()) throw std::runtime_error("no X11 desktop on " + x11_.display());
    platform_ = platform.get();
    previous_platform_ = native::install_platform(platform);
    installed_ = true;
    driver_ = XOpenDisplay(x11_.display().c_str());
    if (!driver_) throw std::runtime_error("no XTest connection");

    const auto table = local_asr::test_package::table_for(
        local_asr::test_audio::kDigitPackage,
        std::filesystem::path(QUORVEL_FIXTURES) / "local_asr" / "tones-punct.tar.bz2");
    // Generous service timings: a sanitizer build on busy cores must finish every exchange.
    GatewayConfig service;
    service.origin = service_.origin();
    service.timings.request_timeout = std::chrono::seconds(60);
    service.timings.renewal_wait = std::chrono::seconds(60);
    app_ = open_application(dirs_, runtime_.executor(), table, std::move(service));
    std::filesystem::create_directories(app_->local_asr->models_root());
    std::filesystem::copy(local_asr::test_audio::kDigitPackage, app_->local_asr->package_dir());
    if (!app_->local_asr->ready()) throw std::runtime_error("the digit model is not ready");

    // What the setup hook and a signed-in user leave: the bootstrap fetched, an account restored.
    fakes::run_sync(app_->gateway.refresh_bootstrap());
    AccountTokenResponse account;
    account.accessToken = "stale-account-token";
    account.refreshToken = service_.create_account_session();
    account.user.displayName = "Desktop User";
    app_->gateway.store_account(account);
    fakes::run_sync(app_->gateway.refresh_account(std::string("stale-account-token")));

    input_.emplace(*app_);
    if (!(input_->status() & QV_INPUT_MONITORING_TAP_RUNNING))
      throw std::runtime_error("the key tap is not running: " + std::to_string(input_->status()));
    if (installed_application() != app_.get())
      throw std::runtime_error("the native callbacks do not reach the application");
  }

  void stop() {
    input_.reset();
    if (app_) qv_wait_insertion_slot();
    app_.reset();
    runtime_.shutdown();
    if (installed_) {
      // The X11 desktop, its input and its delivery end with the platform.
      native::install_platform(std::move(previous_platform_));
      installed_ = false;
      platform_ = nullptr;
    }
    if (driver_) XCloseDisplay(driver_);
    driver_ = nullptr;
    bind_keychain(nullptr);
    for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"}) ::unsetenv(name);
  }

  // Presses or releases a key with XTest, as a user's keyboard would.
  void key(unsigned long keysym, bool press) {
    XTestFakeKeyEvent(driver_, XKeysymToKeycode(driver_, keysym), press ? True : False, CurrentTime);
    XFlush(driver_);
  }

  std::filesystem::path scratch() const { return std::filesystem::path(x11_.runtime_dir()) / "scratch"; }

  static void require(bool holds, const std::string& what) {
    if (!holds) throw std::runtime_error("timed out: " + what);
  }

  X11Session x11_;
  PulseServer pulse_;
  fakes::FakeService service_;
  std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
  platform::AppDirs dirs_;
  std::shared_ptr<native::Platform> previous_platform_;
  bool installed_ = false;
  native::Platform* platform_ = nullptr;  // the installed one, while installed
  Display* driver_ = nullptr;
  runtime::Runtime runtime_{runtime::RuntimeLimits{.worker_threads = 2}};
  std::unique_ptr<AppContext> app_;
  std::optional<InputPath> input_;
  pid_t fixture_ = 0;
};

}  // namespace quorvel::testing
