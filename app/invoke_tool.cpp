/*
 * Parses the command line into Options, answers help and the command list at once, and otherwise
 * opens the application in a data directory and passes commands to one Invoker. In run the order
 * matters: the platform and the login and keychain bindings are in place before the application
 * opens, and the account restore has ended before the first command. Answers to standard input and
 * the optional events share one OutputLines over standard output, while notices and failures go to
 * standard error. The exit status is 2 for a command line that is refused and 3 for an exception.
 */
#include "app/invoke_tool.hpp"

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "native/desktop/desktop.hpp"
#include "native/platform.hpp"
#include "native/qv.h"
#include "src/app/app_context.hpp"
#include "src/app/invoke.hpp"
#include "src/app/startup.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/login_item.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/platform/native_services.hpp"
#include "src/platform/process_setup.hpp"
#include "src/runtime/runtime.hpp"

namespace {

using namespace quorvel;

constexpr std::string_view kUsage =
    "usage: quorvel-invoke --list\n"
    "       quorvel-invoke --data-dir DIR [--keychain secret-service|memory] [--dictate] [--events] "
    "[COMMAND [JSON-ARGS]]\n"
    "  --list     print every command of the page with its kind (sync, async or async-blocking)\n"
    "  --keychain secret-service  keep the keys (the record key, the device identity, provider keys) in the\n"
    "             user's Secret Service keyring, as the program does (the default)\n"
    "  --keychain memory  keep them in this process only: what it seals in DIR cannot be read by any later\n"
    "             run (LOCAL_DECRYPTION_FAILED), so use it only for a folder thrown away afterwards\n"
    "  --dictate  also listen to the hold key and the shortcuts, and dictate into the focused application\n"
    "             while commands are read from the standard input\n"
    "  --events   write the page's events among the answers to the standard input's requests, one line\n"
    "             {\"event\":NAME,\"payload\":VALUE} each, in the order they are sent\n"
    "  --help     print this\n";

enum class KeychainChoice { Memory, SecretService };

struct Options {
  std::string data_dir;
  KeychainChoice keychain = KeychainChoice::SecretService;
  bool help = false;
  std::optional<std::string> command;
  std::string args = "{}";
  bool dictate = false;
  bool events = false;
  bool list = false;
};

// Options come first; the first word without a leading "--" ends them and is the command, the next
// is its arguments, and a further word makes the line invalid. For `--data-dir d ping {} --events`
// argc is 6 and the loop stops at 3, so i ends at 5 and the result is nullopt: the late --events
// is not read as an option.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  bool have_data_dir = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option that needs a value but is the last word fails this test, falls through to the "--"
    // branch and is refused, so argv is not read past its end.
    if (arg == "--data-dir" && i + 1 < argc) {
      options.data_dir = argv[++i];
      // An empty folder name counts as none given, and the last --data-dir decides.
      have_data_dir = !options.data_dir.empty();
    } else if (arg == "--keychain" && i + 1 < argc) {
      const std::string_view choice = argv[++i];
      if (choice == "memory") options.keychain = KeychainChoice::Memory;
      else if (choice == "secret-service") options.keychain = KeychainChoice::SecretService;
      else return std::nullopt;
    } else if (arg == "--dictate") {
      options.dictate = true;
    } else if (arg == "--events") {
      options.events = true;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--help") {
      // Returns before the checks below, so help needs no data directory and the words after it
      // are not looked at; a bad option before it has already been refused.
      options.help = true;
      return options;
    } else if (arg.starts_with("--")) {
      return std::nullopt;
    } else {
      break;
    }
  }
  if (i < argc) options.command = argv[i++];
  if (i < argc) options.args = argv[i++];
  if (options.list) {
    // The program name and --list make argc 2, so the list is given only when nothing else stands
    // on the line.
    if (argc != 2) return std::nullopt;
    return options;
  }
  // With a command, run makes one call and does not read standard input, so --dictate and
  // --events, which accompany the reading loop, cannot be combined with it.
  if (i < argc || !have_data_dir || ((options.dictate || options.events) && options.command)) return std::nullopt;
  return options;
}

// Launch at login is this user's XDG autostart entry for the application installed beside this tool.
std::shared_ptr<platform::LoginItem> login_item(const platform::AppDirs& dirs) {
  const auto tool = platform::LoginItem::current_executable();
  // Without the tool's own path there is no folder to look for the application in, and the login
  // binding gets a null item.
  if (tool.empty()) return nullptr;
  return std::make_shared<platform::LoginItem>(dirs.autostart, tool.parent_path() / "quorvel");
}

std::shared_ptr<platform::Keychain> keychain(KeychainChoice choice) {
  if (choice == KeychainChoice::Memory) return std::make_shared<platform::MemoryKeychain>();
  return platform::make_secret_service_keychain();
}

// Every folder of the application inside the data directory, so the tool never touches the
// user's own folders.
platform::AppDirs dirs_in(const std::filesystem::path& data_dir) {
  // The values are positional: their order must stay the one in which AppDirs takes its folders.
  return {data_dir, data_dir / "cache", data_dir / "logs", data_dir / "autostart"};
}

// What the dictation listens to, said plainly: no display, a hold key that names no key, a chord
// another program holds, a tap that is not running.
std::string listening_notice(native::Desktop* desktop, std::uint32_t status) {
  std::string out = "quorvel-invoke: input status " + std::to_string(status);
  if (!desktop) {
    return out +
           "; no X display ($DISPLAY is unset or cannot be opened): neither the hold key nor the shortcuts "
           "can be heard, only commands\n";
  }
  // Notes are collected apart from the status line and put before it, so the reader sees the
  // causes first and the outcome last.
  const std::optional<native::HoldKey> hold = desktop->hold_key();
  std::string notes;
  if (hold && hold->refused)
    notes += "quorvel-invoke: QUORVEL_HOLD_KEY=" + *hold->refused + " names no key of this keyboard; " + hold->name +
             " is the hold key\n";
  if (status & QV_INPUT_MONITORING_START_FAILED)
    notes +=
        "quorvel-invoke: another program (the window manager) holds a shortcut chord; that chord does not "
        "dictate\n";
  // The two status bits are tested independently: with both set, the text is the note on the chord
  // followed by a status line that still names the key to hold.
  if (!(status & QV_INPUT_MONITORING_TAP_RUNNING)) return notes + out + "; the keys are not heard\n";
  return notes + out + "; hold " + (hold ? hold->name : std::string("the dictation key")) + " to dictate\n";
}

// The order of the locals matters, since they are destroyed in reverse: the input path goes before
// the application it was built on, the application before the runtime whose executor it was given,
// and the login and keychain bindings after all of these.
int run(const Options& options, const std::optional<local_asr::PackageTable>& model_table, const ServiceConfig& service,
        const InvokePreparation& prepare) {
  // The native layer as the application opens it: the real desktop when a display exists.
  const std::shared_ptr<native::Platform> platform =
      native::Platform::open(native::PlatformOptions::from_environment());
  native::install_platform(platform);
  // The start-up target probe, when asked for, is all this run does.
  if (qv_target_probe()) return 0;
  const platform::AppDirs dirs = dirs_in(std::filesystem::absolute(options.data_dir));
  const platform::NativeLoginBinding login_binding(login_item(dirs));
  const platform::NativeKeychainBinding keychain_binding(keychain(options.keychain));
  const commands::CommandRegistry registry = commands::application_commands();
  const auto lines = std::make_shared<commands::OutputLines>(std::cout);
  runtime::Runtime background;
  ShellSurfaces surfaces;
  // Events go through the same `lines` object as the answers, so both have one writer; without
  // --events the pointer stays null.
  if (options.events) surfaces.events = std::make_unique<commands::EventLines>(lines);
  const std::unique_ptr<AppContext> context =
      open_application(dirs, background.executor(), model_table, service, std::move(surfaces));
  AppContext* app = context.get();
  if (prepare) prepare(*app);
  // Waited for on this thread, so that no command runs while the restore is still under way.
  start_account_restore(*app).join_blocking();
  commands::Invoker invoker(registry, app);
  if (options.command) {
    const commands::Answer answer = invoker.invoke(*options.command, options.args);
    // Written straight to the stream and not through `lines`: parse_options refuses --events
    // beside a command, so no event line can come between.
    std::cout << json::write(answer.value) << '\n' << std::flush;
    qv_hand_over_clipboard();
    return answer.ok ? 0 : 1;
  }
  // Optional so that the input path exists only with --dictate and can be ended by hand before the
  // clipboard is handed over.
  std::optional<InputPath> input;
  if (options.dictate) {
    input.emplace(*app);
    // On standard error, so that a program reading the answers does not meet it among them.
    std::cerr << listening_notice(platform->desktop(), input->status());
  }
  std::string line;
  // Requests are taken one at a time: the next line is read only after the answer to the last has
  // been written, and the end of the input ends the loop.
  while (std::getline(std::cin, line)) {
    // Blank lines get no answer. The carriage return is in the set because an empty line with a
    // CRLF ending arrives here as "\r".
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    lines->write(invoker.answer_line(line));
  }
  // A clean end: the keys are let go, and the clipboard this program serves goes to the clipboard
  // manager (X11 keeps none once its owner is gone).
  input.reset();
  qv_hand_over_clipboard();
  return 0;
}

}  // namespace

namespace quorvel {

int run_invoke_tool(int argc, char** argv, const std::optional<local_asr::PackageTable>& model_table,
                    const ServiceConfig& service) {
  // The empty braces make an InvokePreparation that holds no function; run tests for that before
  // calling it.
  return run_invoke_tool(argc, argv, model_table, service, {});
}

int run_invoke_tool(int argc, char** argv, const std::optional<local_asr::PackageTable>& model_table,
                    const ServiceConfig& service, const InvokePreparation& prepare) {
  platform::prepare_process();
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  if (options->help) {
    std::cout << kUsage;
    return 0;
  }
  if (options->list) {
    std::cout << commands::command_list(commands::application_commands()) << std::flush;
    return 0;
  }
  try {
    return run(*options, model_table, service, prepare);
  } catch (const std::exception& error) {
    // Only the code is printed: the detail of a Failure is left out, and an exception of another
    // type reads INTERNAL.
    std::cerr << "quorvel-invoke: " << failure_code(error) << '\n';
    return 3;
  }
}

}  // namespace quorvel
