// Test support: the service client over loopback TLS to the fake service (TlsGateway) with the
// account's helpers: a session stored as a sign-in leaves it, the account view, and the requests
// the fake saw on one route.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/account/runtime.hpp"
#include "src/account/session.hpp"
#include "src/platform/keychain.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/gateway_fixture.hpp"

namespace quorvel::testing {

class AccountTest : public ::testing::Test, protected TlsGateway {
 protected:
  template <class T>
  static T run(boost::asio::awaitable<T> work) {
    return fakes::run_sync(std::move(work));
  }
  // The code the work fails with, or "none".
  template <class T>
  static std::string code_of(boost::asio::awaitable<T> work) {
    return testing::code_of([&] { fakes::run_sync(std::move(work)); });
  }

  // A refresh token the service accepts, in the keychain item of the account session.
  std::string store_session() {
    const std::string token = service.create_account_session();
    keychain->put_item(platform::kAccountRefreshItem, std::vector<std::uint8_t>(token.begin(), token.end()));
    return token;
  }
  // Signed in as after a restart: the stored session restored with its details.
  void sign_in() {
    store_session();
    ASSERT_TRUE(run(account::restore_account(client)));
  }

  // A restoration of a stored session started on `background`, its profile request held until the
  // test calls service.release_held().
  auto restore_with_the_profile_held(runtime::Runtime& background) {
    store_session();
    fakes::Reply profile = fakes::Reply::json(200, fakes::default_account_profile_json());
    profile.held = true;
    service.script("GET", "/v1/me", profile);
    return background.spawn(fakes::as_task(account::restore_account(client)));
  }

  account::AccountView view() const { return account::view_of(client); }
  std::optional<std::string> stored_session() const {
    const auto bytes = keychain->item(platform::kAccountRefreshItem);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  std::vector<fakes::RecordedRequest> requests_to(std::string_view method, std::string_view path) const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& request : service.requests())
      if (request.method == method && request.path == path) out.push_back(request);
    return out;
  }
  std::size_t count(std::string_view method, std::string_view path) const { return service.count(method, path); }
};

}  // namespace quorvel::testing
