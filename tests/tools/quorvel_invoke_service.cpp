// quorvel-invoke as a build whose service origin is a fake on this machine makes it: the origin is
// taken from QUORVEL_INVOKE_SERVICE_ORIGIN, which must be a plain http origin on 127.0.0.1. Two
// optional variables serve the tests of the user's own providers: QUORVEL_INVOKE_EXTRA_CA names a
// PEM file of an authority trusted besides the system store (the loopback TLS fakes), and
// QUORVEL_INVOKE_PROVIDER_SECOND_MS the length in milliseconds of one second of a provider's time
// limit in its connection test. QUORVEL_INVOKE_ACCOUNT_SESSION, a refresh token the fake service
// accepts, signs its user in after the start-up (as the account subsystem would restore it), with the
// bootstrap fetched: the work that needs a signed-in account can then run.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "app/invoke_tool.hpp"
#include "src/app/app_context.hpp"
#include "src/local_asr/package.hpp"
#include "tests/fakes/run_sync.hpp"

int main(int argc, char** argv) {
  const char* origin = std::getenv("QUORVEL_INVOKE_SERVICE_ORIGIN");
  if (!origin || !std::string_view(origin).starts_with("http://127.0.0.1:")) {
    std::fprintf(stderr, "quorvel-invoke-service: QUORVEL_INVOKE_SERVICE_ORIGIN must be http://127.0.0.1:PORT\n");
    return 2;
  }
  quorvel::ServiceConfig service;
  service.gateway.origin = origin;
  if (const char* ca = std::getenv("QUORVEL_INVOKE_EXTRA_CA")) {
    std::ifstream file(ca);
    std::ostringstream pem;
    pem << file.rdbuf();
    if (!file || pem.str().empty()) {
      std::fprintf(stderr, "quorvel-invoke-service: QUORVEL_INVOKE_EXTRA_CA names no readable PEM file\n");
      return 2;
    }
    service.gateway.extra_ca_pem.push_back(pem.str());
  }
  if (const char* second = std::getenv("QUORVEL_INVOKE_PROVIDER_SECOND_MS")) {
    const std::string_view text(second);
    unsigned milliseconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
    if (error != std::errc() || end != text.data() + text.size() || milliseconds == 0) {
      std::fprintf(stderr, "quorvel-invoke-service: QUORVEL_INVOKE_PROVIDER_SECOND_MS must be a positive number\n");
      return 2;
    }
    service.provider_check.second = std::chrono::milliseconds(milliseconds);
  }
  quorvel::InvokePreparation prepare;
  if (const char* refresh = std::getenv("QUORVEL_INVOKE_ACCOUNT_SESSION")) {
    prepare = [token = std::string(refresh)](quorvel::AppContext& app) {
      quorvel::fakes::run_sync(app.gateway.refresh_bootstrap());
      quorvel::AccountTokenResponse account;
      account.accessToken = "stale-account-token";
      account.refreshToken = token;
      account.user.displayName = "Invoke User";
      app.gateway.store_account(account);
      quorvel::fakes::run_sync(app.gateway.refresh_account(std::string("stale-account-token")));
    };
  }
  return quorvel::run_invoke_tool(argc, argv, quorvel::local_asr::built_in_table(), service, prepare);
}
