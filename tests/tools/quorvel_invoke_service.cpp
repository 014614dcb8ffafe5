// quorvel-invoke as a build whose service origin is a fake on this machine makes it: the origin is
// taken from QUORVEL_INVOKE_SERVICE_ORIGIN, which must be an http or https origin on 127.0.0.1; the
// sign-in pages are the stand-ins the fake serves on that origin. Two
// optional variables serve the tests: QUORVEL_INVOKE_EXTRA_CA names a PEM file of an authority
// trusted besides the system store (the loopback TLS fakes: the service, providers, avatars), and
// QUORVEL_INVOKE_PROVIDER_SECOND_MS the length in milliseconds of one second of a provider's time
// limit in its connection test. QUORVEL_INVOKE_ACCOUNT_SESSION, a refresh token the fake service
// accepts, is stored as the account's session before the start-up's restore, which signs its user in
// as after a restart: the work that needs a signed-in account can then run.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string_view>

#include "app/invoke_tool.hpp"
#include "src/app/app_context.hpp"
#include "src/local_asr/package.hpp"
#include "src/platform/keychain.hpp"

int main(int argc, char** argv) {
  const char* origin = std::getenv("QUORVEL_INVOKE_SERVICE_ORIGIN");
  const std::string_view origin_text = origin ? origin : "";
  if (!origin_text.starts_with("http://127.0.0.1:") && !origin_text.starts_with("https://127.0.0.1:")) {
    std::fprintf(stderr,
                 "quorvel-invoke-service: QUORVEL_INVOKE_SERVICE_ORIGIN must be http://127.0.0.1:PORT or "
                 "https://127.0.0.1:PORT\n");
    return 2;
  }
  quorvel::ServiceConfig service;
  service.gateway.origin = origin;
  // The fake serves the stand-ins of the sign-in pages on its own origin.
  service.gateway.wechat_page_origin = origin;
  service.gateway.apple_page_origin = origin;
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
    prepare = [token = std::string_view(refresh)](quorvel::AppContext& app) {
      const std::span bytes(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
      if (!app.credentials->write(quorvel::platform::kAccountRefreshItem, bytes,
                                  quorvel::platform::Interaction::Allowed))
        std::fprintf(stderr, "quorvel-invoke-service: the account session could not be stored\n");
    };
  }
  return quorvel::run_invoke_tool(argc, argv, quorvel::local_asr::built_in_table(), service, prepare);
}
