/*
 * Decides whether account-only work may go ahead, by two separate routes. One maps the login state
 * in memory to a code: missing_account collects the inputs, gate_code judges them, and the
 * synchronous require_account throws the result. The other awaits a refreshed bootstrap and reads
 * its switches.
 */
#include "src/account/gate.hpp"

#include "base/failure.hpp"
#include "src/account/runtime.hpp"

namespace quorvel::account_access {

std::optional<std::string_view> gate_code(std::string_view auth_state, const std::optional<std::string>& error_code,
                                          bool profile_cached) {
  // "signedIn" without a cached profile matches none of the tests and ends as
  // "ACCOUNT_RESTORE_REQUIRED".
  if (auth_state == "signedIn" && profile_cached) return std::nullopt;
  if (auth_state == "signedOut") return "ACCOUNT_REQUIRED";
  if (auth_state == "authFailed" && error_code == "AUTH_EXPIRED") return "ACCOUNT_SESSION_EXPIRED";
  return "ACCOUNT_RESTORE_REQUIRED";
}

void require_account(const GatewayClient& client) {
  if (const auto code = missing_account(client)) throw Failure(std::string(*code));
}

std::optional<std::string_view> missing_account(const GatewayClient& client) {
  std::string auth_state;
  std::optional<std::string> error_code;
  {
    account::AccountRuntime& runtime = account::runtime_of(client);
    MutexLock hold(runtime.lock());
    auth_state = runtime.view.authState;
    error_code = runtime.view.errorCode;
  }
  return gate_code(auth_state, error_code, client.cached_profile().has_value());
}

}  // namespace quorvel::account_access

namespace quorvel::account {

boost::asio::awaitable<void> require_account(const GatewayClient& client, bool billing) {
  const DesktopBootstrap bootstrap = co_await client.refresh_bootstrap();
  if (!bootstrap.features.account) throw Failure("ACCOUNT_DISABLED");
  // Tested second, so with both switches off the caller sees "ACCOUNT_DISABLED".
  if (billing && !bootstrap.features.wechatNativeBilling) throw Failure("BILLING_DISABLED");
}

}  // namespace quorvel::account
