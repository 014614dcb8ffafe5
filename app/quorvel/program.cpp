/*
 * Sets the process up, reads the arguments, installs the native platform and the login and
 * keychain bindings, picks a shell and hands it with a RunConfig to quorvel::run. Refused
 * arguments or a missing display end the program with status 2 before the platform is opened.
 * Set-up work for the opened application is not done here but stored in config.prepare for the run
 * to call.
 */
#include "app/quorvel/program.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "native/platform.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/web_shell.hpp"
#include "src/app/app_context.hpp"
#include "src/app/run.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/keychain.hpp"
#include "src/platform/login_item.hpp"
#include "src/platform/native_services.hpp"
#include "src/platform/process_setup.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: quorvel [--web-shell [--web-shell-port PORT]] [URL...]\n"
    "  --web-shell       serve the page on 127.0.0.1 instead of opening a window, and print its address\n";

struct Options {
  bool web_shell = false;
  std::uint16_t port = 0;
  std::vector<std::string> urls;
};

// Fills `options` as it goes, so they are of use only when the result is true. A word that begins
// with a dash and is not known is refused; the others are kept as URLs in their order.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--web-shell") {
      options.web_shell = true;
    } else if (arg == "--web-shell-port" && i + 1 < argc) {
      // Text without leading digits gives 0 and is refused by the range test. A port of 0 in
      // Options therefore means that none was given.
      const long port = std::strtol(argv[++i], nullptr, 10);
      if (port <= 0 || port > 65535) return false;
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg.starts_with("-")) {
      return false;
    } else {
      options.urls.emplace_back(arg);
    }
  }
  return true;
}

// The development build only (its service is the stand-in on this machine): stores the account
// session whose refresh token QUORVEL_DEV_ACCOUNT_SESSION carries before the start-up's restore,
// which signs its user in as after a restart. The product build has no such path.
void sign_in_dev_user(quorvel::RunConfig& config) {
  const char* token = std::getenv("QUORVEL_DEV_ACCOUNT_SESSION");
  // Without a token, or with a service origin that is not plain HTTP on the numeric loopback
  // address with a port, config.prepare stays empty. A host name for the same machine does not
  // match the prefix.
  if (!token || !*token || !config.service.origin.starts_with("http://127.0.0.1:")) return;
  // The lambda keeps a view of the environment's own text, not a copy, so the variable must not be
  // changed before the preparation has run.
  config.prepare = [token = std::string_view(token)](quorvel::AppContext& app) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
    // A failed write is only logged: the start goes on without the stored session.
    if (!app.credentials->write(quorvel::platform::kAccountRefreshItem, bytes, quorvel::platform::Interaction::Allowed))
      quorvel::log::warn("dev_sign_in_failed", {}, "ACCOUNT_KEYCHAIN_UNAVAILABLE");
  };
}

}  // namespace

int quorvel::program_main(int argc, char** argv, ProgramOptions program) {
  quorvel::platform::prepare_process();
  Options options;
  if (!parse(argc, argv, options)) {
    std::cerr << kUsage;
    return 2;
  }
  quorvel::native::PlatformOptions native_options = quorvel::native::PlatformOptions::from_environment();
  if (!options.web_shell && native_options.display.empty()) {
    std::cerr << "quorvel: no display (DISPLAY is not set); start it with --web-shell to use the page in a browser\n";
    return 2;
  }
  // The native layer of this machine for the whole run: the X11 desktop where the display opens.
  quorvel::native::install_platform(quorvel::native::Platform::open(std::move(native_options)));
  const auto dirs = quorvel::platform::AppDirs::from_environment();
  // Stays null when the folders or the program's own path cannot be found, and the binding below
  // then gets a null item.
  std::shared_ptr<quorvel::platform::LoginItem> login;
  if (dirs) {
    if (const auto program = quorvel::platform::LoginItem::current_executable(); !program.empty())
      login = std::make_shared<quorvel::platform::LoginItem>(dirs->autostart, program);
  }
  // Both bindings are locals of this function, so they last until quorvel::run has returned.
  const quorvel::platform::NativeLoginBinding login_binding(login);
  const quorvel::platform::NativeKeychainBinding keychain_binding(quorvel::platform::make_secret_service_keychain());

  // Made before the configuration is filled, because the GTK shell reads program.service, which is
  // moved away below.
  std::unique_ptr<quorvel::Shell> shell;
  if (options.web_shell)
    shell = std::make_unique<quorvel::shell::WebShell>(quorvel::shell::WebShellOptions{options.port, {}});
  else shell = std::make_unique<quorvel::shell::GtkShell>(std::vector<std::string>{program.service.apple_page_origin});

  quorvel::RunConfig config;
  config.dirs = dirs;
  config.model_table = std::move(program.model_table);
  config.service = std::move(program.service);
  config.updates = std::move(program.updates);
  config.urls = std::move(options.urls);
  // Must come after config.service is set, since its origin decides whether the sign-in is
  // prepared.
  if (program.dev_sign_in) sign_in_dev_user(config);
  if (program.prepare) {
    // Joins the two preparations into one, the development sign-in first. That one may be empty
    // and is tested on each call; the other was tested before the joining.
    config.prepare = [first = std::move(config.prepare), then = std::move(program.prepare)](AppContext& app) {
      if (first) first(app);
      then(app);
    };
  }
  return quorvel::run(*shell, std::move(config));
}
