// quorvel-bridge-probe: the program's own start-up and run (quorvel::run, every command dispatched)
// in either window shell, as a harness for the bridge tests and benchmarks. Its keychain is in
// memory and its service origin a loopback port nobody listens on; HOME names its folders.
//   quorvel-bridge-probe --web-shell             prints the page's address, as quorvel --web-shell
//   quorvel-bridge-probe --script FILE OPTIONS   GtkShell: once the main view has loaded, runs the page
//                                                script FILE (an async function expression) with the
//                                                JSON OPTIONS in it and prints "result <json>"
// With QUORVEL_PROBE_SERVICE_ORIGIN=http://127.0.0.1:PORT its service is a fake there, whose stand-in
// sign-in pages the sign-in windows load. Standard output also says "ready" when the page sets its title to
// "quorvel-bench-ready"; a line "burst N" on standard input emits N "quorvel://update-state" events, downloaded 1 to N,
// through the shell, then prints "burst-sent". With QUORVEL_PROBE_RECORDING=FILE history holds one record whose
// retained recording is a copy of FILE, as a transcribed file leaves it.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/posix_file.hpp"
#include "base/uuid.hpp"
#include "native/platform.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/web_shell.hpp"
#include "src/app/app_context.hpp"
#include "src/app/run.hpp"
#include "src/history/storage.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/platform/native_services.hpp"
#include "src/platform/process_setup.hpp"
#include "tests/support/page_script.hpp"

namespace {

using namespace quorvel;

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the harness reads line by line
}

// Bursts asked for on standard input, sent from this thread as the back end sends its events.
void serve_bursts(AppContext& app) {
  std::thread([&app] {
    for (std::string line; std::getline(std::cin, line);) {
      if (!line.starts_with("burst ")) continue;
      const int count = std::stoi(line.substr(6));
      for (int i = 1; i <= count; ++i)
        app.events->emit("quorvel://update-state",
                         json::Ordered{{"phase", "downloading"}, {"downloaded", i}, {"total", count}});
      say("burst-sent");
    }
  }).detach();
}

// A completed record of an imported file, its audio the copy "<id>.<extension>" in history-audio.
void keep_recording(AppContext& app, const std::filesystem::path& source) {
  history::HistoryRecord record;
  record.id = uuid::hyphenated(uuid::random_v4());
  record.created_at = std::time(nullptr);
  record.final_text = "a kept recording";
  record.preview = record.final_text;
  record.event_type = "dictation";
  record.status = "completed";
  record.operation = "audio_import";
  const std::filesystem::path folder = app.store.history_audio_dir();
  posix::make_private_directory(folder);
  const std::filesystem::path audio = folder / (record.id + source.extension().string());
  std::filesystem::copy_file(source, audio);
  std::filesystem::permissions(audio, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  record.audio_path = audio.string();
  if (!history::save_history_record(app.store, record)) throw std::runtime_error("history is off");
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_process();
  const bool web = argc == 2 && std::string_view(argv[1]) == "--web-shell";
  const bool gtk = argc == 4 && std::string_view(argv[1]) == "--script";
  if (!web && !gtk) {
    std::cerr << "usage: quorvel-bridge-probe --web-shell | --script FILE OPTIONS\n";
    return 2;
  }
  native::install_platform(native::Platform::open(native::PlatformOptions::from_environment()));
  const platform::NativeKeychainBinding keychain(std::make_shared<platform::MemoryKeychain>());
  const char* fake = std::getenv("QUORVEL_PROBE_SERVICE_ORIGIN");
  if (fake && !std::string_view(fake).starts_with("http://127.0.0.1:")) {
    std::cerr << "quorvel-bridge-probe: QUORVEL_PROBE_SERVICE_ORIGIN must be http://127.0.0.1:PORT\n";
    return 2;
  }
  std::vector<std::string> sign_in_pages;
  if (fake) sign_in_pages.emplace_back(fake);
  std::unique_ptr<Shell> shell;
  if (web) shell = std::make_unique<shell::WebShell>(shell::WebShellOptions{0, {}});
  else shell = std::make_unique<shell::GtkShell>(std::move(sign_in_pages));

  RunConfig config;
  config.dirs = platform::AppDirs::from_environment();
  config.model_table = std::nullopt;
  config.service = GatewayConfig::product();
  config.service.origin = "http://127.0.0.1:9";
  if (fake) config.service.origin = config.service.wechat_page_origin = config.service.apple_page_origin = fake;
  config.prepare = [&](AppContext& app) {
    serve_bursts(app);
    if (const char* recording = std::getenv("QUORVEL_PROBE_RECORDING")) keep_recording(app, recording);
    if (gtk) testing::run_page_script(testing::read_page_script(argv[2]), argv[3]);
  };
  return run(*shell, std::move(config));
}
