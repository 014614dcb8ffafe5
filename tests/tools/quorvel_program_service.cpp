// quorvel as a build whose service origin is a fake on this machine makes it: the origin is taken
// from QUORVEL_PROGRAM_SERVICE_ORIGIN, which must be a plain http origin on 127.0.0.1. Like the
// development build it stores the account session QUORVEL_DEV_ACCOUNT_SESSION names (a refresh token
// the fake accepts) before the start-up's restore, as a previous run would have left it. Its
// on-device model package is the tests' tone package, fetched from QUORVEL_PROGRAM_MODEL_SOURCE (an
// http address on 127.0.0.1 serving the files and punct.tar.bz2); without that variable it offers no
// package. With QUORVEL_PROGRAM_ONBOARDED=1 the user has finished the first-use guide before, on a
// desktop that allows everything (the web shell's own grants nothing), so the page opens on its
// screens; with QUORVEL_PROGRAM_ONBOARDED=desktop they finished it on the desktop the program runs
// on, whose own answers stand (its key listener starts once accessibility is on, as it does after a
// guide). For the window's tests, QUORVEL_PROGRAM_PAGE_SCRIPT=FILE runs that page script in the GTK
// window with the options QUORVEL_PROGRAM_PAGE_OPTIONS gives (tests/support/page_script.hpp). With
// QUORVEL_PROGRAM_UPDATE_ENDPOINT (an http address template on 127.0.0.1) and QUORVEL_PROGRAM_UPDATE_KEY
// (a minisign public key's Base64 line) it looks for its updates there and trusts the packages that key
// signed, where the product build has its endpoint and key built in. Everything else is the program as
// it ships.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/quorvel/program.hpp"
#include "src/app/app_context.hpp"
#include "src/local_asr/package.hpp"
#include "src/storage/flags.hpp"
#include "tests/support/fake_permissions.hpp"
#include "tests/support/page_script.hpp"

namespace {
using namespace quorvel::local_asr;
#include "tests/tones_package_table.inc"
}  // namespace

int main(int argc, char** argv) {
  const char* origin = std::getenv("QUORVEL_PROGRAM_SERVICE_ORIGIN");
  if (!origin || !std::string_view(origin).starts_with("http://127.0.0.1:")) {
    std::fprintf(stderr, "quorvel-program-service: QUORVEL_PROGRAM_SERVICE_ORIGIN must be http://127.0.0.1:PORT\n");
    return 2;
  }
  quorvel::ProgramOptions options;
  options.service.origin = origin;
  options.service.wechat_page_origin = origin;  // the fake's stand-ins of the sign-in pages
  options.service.apple_page_origin = origin;
  options.dev_sign_in = true;
  options.model_table.reset();
  if (const char* source = std::getenv("QUORVEL_PROGRAM_MODEL_SOURCE")) {
    if (!std::string_view(source).starts_with("http://127.0.0.1:")) {
      std::fprintf(stderr, "quorvel-program-service: QUORVEL_PROGRAM_MODEL_SOURCE must be http://127.0.0.1:PORT/...\n");
      return 2;
    }
    PackageTable table = *kTonesTable;
    table.model_source = source;
    table.archive_source = std::string(source) + "/punct.tar.bz2";
    options.model_table = std::move(table);
  }
  const char* onboarded_variable = std::getenv("QUORVEL_PROGRAM_ONBOARDED");
  const std::string_view onboarded = onboarded_variable ? onboarded_variable : "";
  const bool finished_guide = onboarded == "1" || onboarded == "desktop";
  const bool allow_everything = onboarded == "1";
  const char* page_script = std::getenv("QUORVEL_PROGRAM_PAGE_SCRIPT");
  const char* page_options = std::getenv("QUORVEL_PROGRAM_PAGE_OPTIONS");
  options.prepare = [finished_guide, allow_everything, page_script, page_options](quorvel::AppContext& app) {
    if (finished_guide) quorvel::storage::complete_onboarding(app.store);
    if (allow_everything) app.permissions = std::make_unique<quorvel::testing::FakePermissions>();
    if (page_script)
      quorvel::testing::run_page_script(quorvel::testing::read_page_script(page_script),
                                        page_options ? page_options : "{}");
  };
  if (const char* endpoint = std::getenv("QUORVEL_PROGRAM_UPDATE_ENDPOINT")) {
    const char* key = std::getenv("QUORVEL_PROGRAM_UPDATE_KEY");
    if (!std::string_view(endpoint).starts_with("http://127.0.0.1:") || !key) {
      std::fprintf(stderr,
                   "quorvel-program-service: QUORVEL_PROGRAM_UPDATE_ENDPOINT must be http://127.0.0.1:PORT/... "
                   "and QUORVEL_PROGRAM_UPDATE_KEY set\n");
      return 2;
    }
    options.updates.endpoint = endpoint;
    options.updates.public_key = key;
  }
  return quorvel::program_main(argc, argv, std::move(options));
}
