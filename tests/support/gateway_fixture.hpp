// A gateway client wired to a fake service on loopback and an in-memory keychain behind a
// credential cache of the test's own, with generous timings, the routes over it (recognition, AI
// text, the user's providers), and helpers to run their coroutines and read their failure codes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/failure.hpp"
#include "src/account/runtime.hpp"
#include "src/gateway/gateway_client.hpp"
#include "src/platform/credential_cache.hpp"
#include "src/platform/memory_keychain.hpp"
#include "src/providers/client.hpp"
#include "src/recognition/recognizer.hpp"
#include "src/settings/provider.hpp"
#include "src/text_routes/text_routes.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/fakes/test_ca.hpp"
#include "tests/support/keychain_binding.hpp"

namespace quorvel::testing {

using namespace std::chrono_literals;

// Generous timings: a sanitizer build on busy cores must still finish every exchange a test expects.
// A test of a time-out shortens one of them (or one request's) against a peer that stalls on purpose.
inline GatewayConfig patient_config(std::string origin, std::vector<std::string> cas = {}) {
  GatewayConfig config;
  config.origin = std::move(origin);
  // The fake serves the stand-ins of the sign-in pages on its own origin.
  config.wechat_page_origin = config.origin;
  config.apple_page_origin = config.origin;
  config.timings.request_timeout = 60s;
  config.timings.renewal_wait = 60s;
  config.extra_ca_pem = std::move(cas);
  return config;
}

// The account runtime of a new client, as the start-up gives it one.
inline std::shared_ptr<AccountState> new_account_runtime() { return std::make_shared<account::AccountRuntime>(); }

// A custom chat-completions provider at `base_url` with a key in the keychain and a 30 s time-out.
inline settings::Provider chat_provider(std::string_view id, std::string base_url) {
  settings::Provider provider;
  provider.id = std::string(id);
  provider.name = "Mine";
  provider.base_url = std::move(base_url);
  provider.model = "my-chat-model";
  provider.timeout_seconds = 30;
  provider.protocol = "openAiChat";
  provider.has_api_key = true;
  return provider;
}

// The requests to the user's providers with the keys in `cache`, trusting `cas`.
inline providers::ProviderClient providers_over(std::shared_ptr<CredentialCache> cache,
                                                std::vector<std::string> cas = {}) {
  return providers::ProviderClient(providers::ProviderKeys(std::move(cache)),
                                   providers::ProviderTransport{std::move(cas)});
}

// The routes over `gateway`, their providers with the keys in `cache` trusting what it trusts.
inline recognition::Recognizer recognizer_over(const GatewayClient& gateway, std::shared_ptr<CredentialCache> cache,
                                               std::shared_ptr<const local_asr::LocalAsr> local = nullptr) {
  return recognition::Recognizer(gateway, providers_over(std::move(cache), gateway.extra_ca_pem()), std::move(local));
}
inline text_routes::TextRoutes text_routes_over(const GatewayClient& gateway, std::shared_ptr<CredentialCache> cache) {
  return text_routes::TextRoutes(gateway, providers_over(std::move(cache), gateway.extra_ca_pem()));
}

// A fresh in-memory keychain for the process.
inline std::shared_ptr<platform::MemoryKeychain> fresh_keychain() {
  auto keychain = std::make_shared<platform::MemoryKeychain>();
  quorvel::testing::bind_keychain(keychain);
  return keychain;
}

// The fake service over TLS with a certificate from a test CA of its own, and a gateway client that
// trusts that CA, on a fresh keychain and a credential cache of the test's own.
struct TlsGateway {
  fakes::TestCa ca = fakes::TestCa::create();
  fakes::FakeService service{fakes::FakeServiceOptions{ca.issue({"127.0.0.1"})}};
  std::shared_ptr<platform::MemoryKeychain> keychain = fresh_keychain();
  std::shared_ptr<CredentialCache> cache = std::make_shared<CredentialCache>();
  GatewayClient client{patient_config(service.origin(), {ca.certificate_pem()}), cache,
                       GatewayClient::load_credentials(*cache), new_account_runtime()};

  // The routes over `client` as it is now.
  recognition::Recognizer recognizer() const { return recognizer_over(client, cache); }
};

class GatewayTest : public ::testing::Test {
 protected:
  fakes::FakeService service;
  std::shared_ptr<platform::MemoryKeychain> keychain = fresh_keychain();
  // The test's credential cache, shared by every client it makes (a new cache is a new process).
  std::shared_ptr<CredentialCache> cache = std::make_shared<CredentialCache>();
  GatewayClient client = make_client(service.origin());

  GatewayClient make_client(std::string origin, std::vector<std::string> cas = {}) {
    return GatewayClient(patient_config(std::move(origin), std::move(cas)), cache,
                         GatewayClient::load_credentials(*cache), new_account_runtime());
  }

  // The routes over `gateway` with the keys in the test's cache.
  recognition::Recognizer recognizer_for(const GatewayClient& gateway,
                                         std::shared_ptr<const local_asr::LocalAsr> local = nullptr) const {
    return recognizer_over(gateway, cache, std::move(local));
  }
  text_routes::TextRoutes text_routes_for(const GatewayClient& gateway) const {
    return text_routes_over(gateway, cache);
  }

  // A client on the same stored credentials whose every request gives up after a moment.
  GatewayClient make_impatient_client() {
    GatewayConfig config = patient_config(service.origin());
    config.timings.request_timeout = 200ms;
    return GatewayClient(config, cache, GatewayClient::load_credentials(*cache), new_account_runtime());
  }

  // The item as the keychain holds it (not the cache).
  std::optional<std::string> keychain_item(std::string_view item) const {
    const auto bytes = keychain->item(item);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return fakes::run_sync(std::move(work));
  }

  // The code the work fails with, or "OK".
  template <class T>
  std::string code_of(boost::asio::awaitable<T> work) {
    try {
      fakes::run_sync(std::move(work));
    } catch (const Failure& f) { return f.code(); }
    return "OK";
  }

  // Every code of the failure's chain, outermost first.
  template <class T>
  std::vector<std::string> chain_of(boost::asio::awaitable<T> work) {
    try {
      fakes::run_sync(std::move(work));
    } catch (const Failure& f) { return failure_codes(f); }
    return {};
  }

  GatewayClient::RequestBuilder request_to(std::string path, std::string method = "GET") const {
    return [url = service.origin() + path, method] {
      net::Request request;
      request.method = method;
      request.url = url;
      return request;
    };
  }

  // The same request with a short limit of its own, for a peer that stalls on purpose.
  GatewayClient::RequestBuilder impatient_request_to(std::string path, std::string method = "GET") const {
    return [build = request_to(std::move(path), std::move(method))] {
      net::Request request = build();
      request.timeout = 200ms;
      return request;
    };
  }

  // Signs a user in as the account subsystem would, then renews the (stale) access token once so
  // that the service knows the cached one.
  void sign_in() {
    AccountTokenResponse session;
    session.accessToken = "stale-account-token";
    session.refreshToken = service.create_account_session();
    session.user.displayName = "Test User";
    client.store_account(session);
    run(client.refresh_account(std::string("stale-account-token")));
  }

  std::vector<fakes::RecordedRequest> recorded(std::string_view path) const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& request : service.requests())
      if (request.path == path) out.push_back(request);
    return out;
  }
};

}  // namespace quorvel::testing
