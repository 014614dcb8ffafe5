/*
 * Answers the help screen's questions and gets the diagnostics report out of the program. Copying
 * and exporting both start from full_report, which combines the Snapshot's state with the
 * gateway's bootstrap diagnostics, and then hand text or a path to the native layer. Paths and
 * text are checked before they cross into C strings. Most failures are answered as fixed codes,
 * but an error in writing the report file carries the system's own message.
 */
#include "src/app/commands/diagnostics_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "base/failure.hpp"
#include "base/posix_file.hpp"
#include "base/text.hpp"
#include "native/qv.h"
#include "src/app/app_context.hpp"
#include "src/commands/registry.hpp"
#include "src/diagnostics/report.hpp"
#include "src/gateway/request_errors.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/native_text.hpp"
#include "src/platform/user_dirs.hpp"
#include "src/runtime/clock.hpp"

namespace quorvel::diagnostics_commands {
namespace {

using commands::Call;

// Fixed when the build was configured.
constexpr std::string_view kBuildCommit = QUORVEL_BUILD_COMMIT;
constexpr std::string_view kProductName = QUORVEL_PRODUCT_NAME;
constexpr std::string_view kVersion = QUORVEL_APP_VERSION;

// The origin passes through public_origin before it is shown; the client's own form of it is not
// put in the answer directly.
json::Ordered app_info(AppContext& app) {
  json::Ordered info = json::Ordered::object();
  info["buildCommit"] = kBuildCommit;
  info["gatewayOrigin"] = gateway::public_origin(app.gateway.origin());
  info["name"] = kProductName;
  info["version"] = kVersion;
  return info;
}

// Nothing is probed: the values are constants, so the answer is the same on each call and says
// nothing of permissions or of whether a desktop is listening.
json::Ordered client_capabilities() {
  json::Ordered capabilities = json::Ordered::object();
  capabilities["platform"] = "macos";
  capabilities["distribution"] = "direct";
  for (const char* name : {"globalHotkey", "holdToTalk", "directInsertion", "offlineAsr"}) capabilities[name] = true;
  capabilities["contextCapture"] = false;
  for (const char* name : {"voiceAssistant", "audioHistory", "appleLogin", "wechatLogin", "wechatNativeBilling"})
    capabilities[name] = true;
  return capabilities;
}

// The X keysym name the desktop listens to as the hold key, or null when no desktop listens.
json::Ordered hold_key() {
  const std::optional<std::string> keysym = platform::take_native_text(qv_hold_key());
  if (!keysym) return nullptr;
  return *keysym;
}

// The full report: the session's part read under the session lock, the service's after it.
json::Value full_report(AppContext& app) {
  diagnostics::ReportState state;
  {
    // The block limits the lock to copying these fields. Building the payload and asking the
    // gateway happen after it is released, so other users of the session state do not wait for
    // them.
    MutexLock lock(app.session_state.mutex);
    const Snapshot& snapshot = app.session_state.snapshot;
    state.stage = session::stage_name(snapshot.stage);
    state.error_code = snapshot.error_code;
    state.accessibility = snapshot.accessibility;
    state.input_monitoring = snapshot.input_monitoring;
    state.microphone = session::microphone_name(snapshot.microphone);
  }
  json::Value report = diagnostics::diagnostics_payload(state);
  report["bootstrap"] = json::Value(app.gateway.bootstrap_diagnostics());
  return report;
}

// A path the native layer can take: valid UTF-8 without NUL.
bool passable(const std::string& text) { return text.find('\0') == std::string::npos && text::valid_utf8(text); }

json::Ordered copy_diagnostics(AppContext& app) {
  const std::string text = diagnostics::report_text(full_report(app));
  // The check comes first because c_str() ends at the first NUL for its reader: a text of "ab",
  // NUL, "cd" would be copied as "ab" and still count as a success.
  if (!passable(text) || !qv_copy_text(text.c_str())) throw Failure("COPY_FAILED");
  return nullptr;
}

std::filesystem::path export_folder() {
  const auto home = platform::home_folder();
  if (!home) throw Failure("DIAGNOSTIC_DIRECTORY_UNAVAILABLE");
  // Downloads is tried first and Documents only when that gives no folder. When neither does, the
  // export fails and does not fall back to the home folder itself.
  for (const char* kind : {"DOWNLOAD", "DOCUMENTS"})
    if (auto folder = platform::user_folder(kind, *home)) return *folder;
  throw Failure("DIAGNOSTIC_DIRECTORY_UNAVAILABLE");
}

// Writes the file with the default permissions of a new file; the error answer is the system's text.
void write_report(const std::filesystem::path& path, const std::string& text) {
  try {
    // An existing file of the same name is emptied and overwritten. The process's umask still
    // applies to 0666: with a umask of 022 the new file gets 0644.
    posix::FileDescriptor file = posix::open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // errno is read straight after the failed open, before another call can change it. The throw
    // is caught below and turned into the system's message.
    if (!file.valid()) throw std::system_error(errno, std::system_category());
    posix::write_all(file.get(), text);
    // Closed explicitly inside the try, so that a system_error raised by closing also becomes the
    // command's error answer.
    file.close();
  } catch (const std::system_error& error) { throw commands::CommandError(error.code().message()); }
}

// The report's state is gathered before the folder is looked up or the file opened, so it
// describes the moment of the request.
json::Ordered export_diagnostics(AppContext& app) {
  json::Value report = full_report(app);
  const std::filesystem::path path =
      export_folder() / diagnostics::export_file_name(runtime::Clock::system().wall_now());
  write_report(path, diagnostics::report_text(report));
  // The file is written; whether the file manager could be told is not the export's outcome.
  if (passable(path.string())) static_cast<void>(qv_reveal_path(path.c_str()));
  return path.string();
}

json::Ordered open_logs_directory(AppContext& app) {
  const std::filesystem::path& folder = app.dirs.logs;
  // A relative path would depend on the current directory, so it is refused before anything is
  // created.
  if (folder.empty() || !folder.is_absolute()) throw Failure("LOG_DIRECTORY_UNAVAILABLE");
  try {
    // An existing folder is not an error here. The mode is set on each call, so a folder that was
    // already there is also narrowed to its owner.
    std::filesystem::create_directories(folder);
    if (!posix::set_file_mode(folder, 0700)) throw Failure("DIAGNOSTIC_DIRECTORY_UNAVAILABLE");
  } catch (const std::system_error&) { throw Failure("DIAGNOSTIC_DIRECTORY_UNAVAILABLE"); }
  // By now the folder exists with its mode set; this failure means only that it could not be
  // shown.
  if (!passable(folder.string()) || !qv_reveal_path(folder.c_str())) throw Failure("LOG_DIRECTORY_OPEN_FAILED");
  return nullptr;
}

}  // namespace

void register_diagnostics_commands(commands::CommandRegistry& registry) {
  registry.add_sync("get_app_info", [](const Call& call) { return app_info(call.app()); });
  registry.add_sync("get_client_capabilities", [](const Call&) { return client_capabilities(); });
  registry.add_sync("get_hold_key", [](const Call&) { return hold_key(); });
  registry.add_sync("open_logs_directory", [](const Call& call) { return open_logs_directory(call.app()); });
  registry.add_sync("copy_diagnostics", [](const Call& call) { return copy_diagnostics(call.app()); });
  registry.add_sync("export_diagnostics", [](const Call& call) { return export_diagnostics(call.app()); });
}

}  // namespace quorvel::diagnostics_commands
