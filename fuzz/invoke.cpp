// quorvel-invoke's line mode over every registered command: each input line is one request line,
// answered against a context built the way app/quorvel_invoke.cpp builds it (the store on a data
// folder, the in-memory keychain, the login item in the data folder). Every run starts from a fresh
// data folder, and HOME and the XDG folders point inside the fuzzer's own temporary folder, so no
// command reaches the user's folders and no run sees what an earlier one stored.
// Contracts: every answer is one JSON object {"ok":...} or {"error":...}; an error is the shell's
// argument or not-found text, an object a command documents, or a documented upper-case code;
// nothing answers "INTERNAL" (an exception no command meant to throw).
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "fuzz/contract.hpp"
#include "fuzz/support.hpp"
#include "src/app/app_context.hpp"
#include "src/app/commands/shortcut_commands.hpp"
#include "src/app/invoke.hpp"
#include "src/app/startup.hpp"
#include "src/local_asr/package.hpp"
#include "src/platform/login_item.hpp"
#include "src/platform/native_services.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// Codes the registered commands document for their failures.
constexpr std::string_view kDocumentedCodes[] = {
    "INVOKE_REQUEST_INVALID",
    // entries
    "LOCAL_ENTRY_KIND_INVALID",
    "LOCAL_ENTRY_INVALID",
    "LOCAL_ENTRY_ID_INVALID",
    "LOCAL_VOCABULARY_INVALID",
    "LOCAL_SNIPPET_INVALID",
    "LOCAL_ENTRY_CONFLICT",
    "LOCAL_ENTRY_LIMIT_EXCEEDED",
    "LOCAL_ENTRIES_READ_FAILED",
    "LOCAL_DATA_BUSY",
    "LOCAL_STYLE_INVALID",
    "LOCAL_DATABASE_FAILED",
    "LOCAL_STORAGE_UNAVAILABLE",
    "LOCAL_CIPHERTEXT_INVALID",
    "LOCAL_DECRYPTION_FAILED",
    "LOCAL_PLAINTEXT_INVALID",
    "LOCAL_ENCRYPTION_FAILED",
    // settings
    "DICTATION_SETTINGS_READ_FAILED",
    "DICTATION_SETTINGS_SAVE_FAILED",
    "DICTATION_SETTINGS_INVALID",
    "SETTINGS_CHANGED",
    "SETTINGS_VERSION_UNSUPPORTED",
    "SETTINGS_REVISION_INVALID",
    "CONTEXT_MIGRATION_REQUIRED",
    "STYLE_MIGRATION_REQUIRED",
    "STYLE_MIGRATION_FAILED",
    "CONTEXT_MIGRATION_FAILED",
    "CONTEXT_VERSION_UNSUPPORTED",
    "STYLE_VERSION_UNSUPPORTED",
    "STYLE_SELECTION_INVALID",
    "STYLE_APP_ASSIGNMENT_INVALID",
    "SHORTCUT_CONFLICT",
    "TEXT_MODEL_DISABLED",
    "PROVIDER_URL_INVALID",
    "PROVIDER_CONFIG_INVALID",
    "PROVIDER_PROTOCOL_INVALID",
    "PROVIDER_NOT_FOUND",
    "LOCAL_MODEL_NOT_READY",
    "KEYCHAIN_ITEM_INVALID",
    "KEYCHAIN_UNAVAILABLE",
    "KEYCHAIN_INTERACTION_NOT_ALLOWED",
    "KEYCHAIN_AUTH_FAILED",
    "KEYCHAIN_AUTH_CANCELLED",
    // styles
    "STYLE_APP_PRESENTATION_FAILED",
    "STYLE_APPS_READ_FAILED",
    // shortcuts and launch at login
    "HOTKEY_CAPTURE_SESSION_INVALID",
    "HOTKEY_BINDING_INVALID",
    "RESERVED_SHORTCUT",
    "SESSION_BUSY",
    "ACCESSIBILITY_REQUIRED",
    "SHORTCUT_LISTENER_UNAVAILABLE",
    "HOTKEY_CAPTURE_IN_PROGRESS",
    "LAUNCH_AT_LOGIN_APPROVAL_REQUIRED",
    "LAUNCH_AT_LOGIN_UPDATE_FAILED",
    // the on-device model
    "MODEL_STATUS_UNAVAILABLE",
    // clearing local data
    "CLEANUP_CATEGORY_INVALID",
    "FILE_TASK_BUSY",
    "OWNERSHIP_UNVERIFIED",
    "LOCAL_DATA_CLEANUP_FAILED",
    "CONTROLLED_AUDIO_READ_FAILED",
    "CONTROLLED_AUDIO_DELETE_FAILED",
    "LOCAL_RECORD_DELETE_FAILED",
};

bool documented(std::string_view code) {
  for (const std::string_view known : kDocumentedCodes)
    if (code == known) return true;
  return false;
}

void check_error(const json::Value& error, const std::string& line) {
  if (error.is_object() || error.is_array()) return;  // a command's own error value
  fuzz::require(error.is_string(), "an error is a text or a command's value", line);
  const std::string& text = error.get_ref<const std::string&>();
  if (text.starts_with("invalid args `") || (text.starts_with("Command ") && text.ends_with(" not found"))) return;
  fuzz::require(text != "INTERNAL", "no command fails with an exception it did not mean", line);
  fuzz::require(documented(text), "an error is a documented code", text + " for " + line);
}

struct Home {
  fs::path root = fuzz::temporary_folder("invoke");
  fs::path run = root / "run";
  fs::path data = run / "data";
  fs::path home = run / "home";
  commands::CommandRegistry registry =
      commands::application_commands(shortcut_commands::CaptureDurations{std::chrono::milliseconds(1)});
};

Home& home() {
  static Home instance;
  return instance;
}

// quorvel-invoke's folders: every folder of the application inside the data directory.
platform::AppDirs dirs_in(const fs::path& data_dir) {
  return {data_dir, data_dir / "cache", data_dir / "logs", data_dir / "autostart"};
}

void answer_lines(std::string_view input) {
  Home& h = home();
  fs::remove_all(h.run);
  fs::create_directories(h.home);
  const platform::NativeLoginBinding login(
      std::make_shared<platform::LoginItem>(dirs_in(h.data).autostart, h.root / "bin" / "quorvel"));
  // Background work (a model download) is queued on an executor that never runs: no network.
  boost::asio::io_context background;
  // The service client points at a loopback port nobody listens on: a refused connection, no network.
  GatewayConfig service;
  service.origin = "http://127.0.0.1:9";
  const auto app =
      open_application(dirs_in(h.data), background.get_executor(), local_asr::built_in_table(), std::move(service));
  commands::Invoker invoker(h.registry, app.get());
  std::size_t begin = 0;
  while (begin <= input.size()) {
    std::size_t end = input.find('\n', begin);
    if (end == std::string_view::npos) end = input.size();
    const std::string line(input.substr(begin, end - begin));
    begin = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const std::string answer = invoker.answer_line(line);
    json::Value value;
    fuzz::require(fuzz::only_codes({}, "reading an answer line", [&] { value = json::parse(answer); }),
                  "an answer is one JSON text", answer);
    fuzz::require(value.is_object() && value.size() == 1 && (value.contains("ok") || value.contains("error")),
                  "an answer is {\"ok\":...} or {\"error\":...}", answer);
    if (value.contains("error")) check_error(value["error"], line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  const Home& h = home();
  // Whatever a command takes from the environment stays inside the temporary folder.
  setenv("HOME", h.home.c_str(), 1);
  setenv("XDG_DATA_HOME", (h.home / ".local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (h.home / ".cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (h.home / ".local/state").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (h.home / ".config").c_str(), 1);
  setenv("XDG_DATA_DIRS", (h.home / "share").c_str(), 1);
  unsetenv("QUORVEL_P0_DIAGNOSTICS");
  quorvel::testing::bind_keychain(std::make_shared<platform::MemoryKeychain>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;  // a handful of requests is enough to reach every command
  answer_lines(fuzz::as_text(data, size));
  return 0;
}
