#include "app/invoke_tool.hpp"

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "native/desktop/desktop.hpp"
#include "native/desktop/platform_desktop.hpp"
#include "native/qv.h"
#include "src/app/app_context.hpp"
#include "src/app/invoke.hpp"
#include "src/app/startup.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/login_item.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/platform/native_services.hpp"
#include "src/runtime/runtime.hpp"

namespace {

using namespace quorvel;

constexpr std::string_view kUsage =
    "usage: quorvel-invoke --data-dir DIR [--keychain memory|secret-service] [--dictate] [COMMAND [JSON-ARGS]]\n"
    "  --dictate  also listen to the hold key and the shortcuts, and dictate into the focused application\n"
    "             while commands are read from the standard input\n";

enum class KeychainChoice { Memory, SecretService };

struct Options {
  std::string data_dir;
  KeychainChoice keychain = KeychainChoice::Memory;
  std::optional<std::string> command;
  std::string args = "{}";
  bool dictate = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  bool have_data_dir = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) {
      options.data_dir = argv[++i];
      have_data_dir = !options.data_dir.empty();
    } else if (arg == "--keychain" && i + 1 < argc) {
      const std::string_view choice = argv[++i];
      if (choice == "memory") options.keychain = KeychainChoice::Memory;
      else if (choice == "secret-service") options.keychain = KeychainChoice::SecretService;
      else return std::nullopt;
    } else if (arg == "--dictate") {
      options.dictate = true;
    } else if (arg.starts_with("--")) {
      return std::nullopt;
    } else {
      break;
    }
  }
  if (i < argc) options.command = argv[i++];
  if (i < argc) options.args = argv[i++];
  if (i < argc || !have_data_dir || (options.dictate && options.command)) return std::nullopt;
  return options;
}

// Launch at login is this user's XDG autostart entry for the application installed beside this tool.
std::shared_ptr<platform::LoginItem> login_item(const platform::AppDirs& dirs) {
  const auto tool = platform::LoginItem::current_executable();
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
  const std::optional<native::HoldKey> hold = desktop->hold_key();
  std::string notes;
  if (hold && hold->refused)
    notes += "quorvel-invoke: QUORVEL_HOLD_KEY=" + *hold->refused + " names no key of this keyboard; " + hold->name +
             " is the hold key\n";
  if (status & QV_INPUT_MONITORING_START_FAILED)
    notes +=
        "quorvel-invoke: another program (the window manager) holds a shortcut chord; that chord does not "
        "dictate\n";
  if (!(status & QV_INPUT_MONITORING_TAP_RUNNING)) return notes + out + "; the keys are not heard\n";
  return notes + out + "; hold " + (hold ? hold->name : std::string("the dictation key")) + " to dictate\n";
}

int run(const Options& options, const std::optional<local_model::PackageTable>& model_table,
        const GatewayConfig& service, const InvokePreparation& prepare) {
  // The real desktop when a display exists, as the application chooses it.
  const std::shared_ptr<native::Desktop> desktop = native::install_platform_desktop();
  // The start-up target probe, when asked for, is all this run does.
  if (qv_target_probe()) return 0;
  const platform::AppDirs dirs = dirs_in(std::filesystem::absolute(options.data_dir));
  const platform::NativeLoginBinding login_binding(login_item(dirs));
  const platform::NativeKeychainBinding keychain_binding(keychain(options.keychain));
  const commands::CommandRegistry registry = commands::application_commands();
  runtime::Runtime background;
  const std::unique_ptr<AppContext> context = open_application(dirs, background.executor(), model_table, service);
  AppContext* app = context.get();
  if (prepare) prepare(*app);
  start_account_restore(*app).join_blocking();
  commands::Invoker invoker(registry, app);
  if (options.command) {
    const commands::Answer answer = invoker.invoke(*options.command, options.args);
    std::cout << json::write(answer.value) << '\n' << std::flush;
    qv_hand_over_clipboard();
    return answer.ok ? 0 : 1;
  }
  std::optional<InputPath> input;
  if (options.dictate) {
    input.emplace(*app);
    std::cerr << listening_notice(desktop.get(), input->status());
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::cout << invoker.answer_line(line) << '\n' << std::flush;
  }
  // A clean end: the keys are let go, and the clipboard this program serves goes to the clipboard
  // manager (X11 keeps none once its owner is gone).
  input.reset();
  qv_hand_over_clipboard();
  return 0;
}

}  // namespace

namespace quorvel {

int run_invoke_tool(int argc, char** argv, const std::optional<local_model::PackageTable>& model_table,
                    const GatewayConfig& service) {
  return run_invoke_tool(argc, argv, model_table, service, {});
}

int run_invoke_tool(int argc, char** argv, const std::optional<local_model::PackageTable>& model_table,
                    const GatewayConfig& service, const InvokePreparation& prepare) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    return run(*options, model_table, service, prepare);
  } catch (const std::exception& error) {
    std::cerr << "quorvel-invoke: " << failure_code(error) << '\n';
    return 3;
  }
}

}  // namespace quorvel
