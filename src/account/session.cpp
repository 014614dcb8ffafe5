/*
 * Takes a session from the stored refresh item to a signed-in view, and ends it through a sign-out
 * or an account action. Restoration goes through bootstrap, keychain, token renewal, profile and
 * details; it notes the identity generation once and compares it before later writes to the view,
 * so a sign-in or sign-out in between is not overwritten. Ending a session clears the account in
 * memory first, then deletes the stored item, and a failed deletion is thrown at the end. Keychain
 * work runs on the blocking pool, and the account lock is not held across a wait.
 */
#include "src/account/session.hpp"

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/account/requests.hpp"
#include "src/account/runtime.hpp"
#include "src/account/summaries.hpp"
#include "src/platform/keychain.hpp"
#include "src/runtime/blocking_pool.hpp"

namespace quorvel::account {
namespace {

namespace asio = boost::asio;

using platform::kAccountRefreshItem;

constexpr std::string_view kProfilePath = "/v1/me";
constexpr std::string_view kLogoutPath = "/v1/auth/logout";

// Gives none both for an absent id and for one that does not parse. Comparing the bytes makes
// differences in how a UUID is written irrelevant.
std::optional<uuid::Bytes> id_of(const AccountProfile& profile) {
  return profile.id ? uuid::parse(*profile.id) : std::nullopt;
}

asio::awaitable<bool> delete_stored_session(const GatewayClient& client) {
  co_return co_await runtime::spawn_blocking([&client] { return client.keychain_delete(kAccountRefreshItem); });
}

}  // namespace

asio::awaitable<bool> restore_account(const GatewayClient& client) {
  const DesktopBootstrap bootstrap = co_await client.refresh_bootstrap();
  // With the account feature off the stored item is left in place, so a later restoration can
  // still use it.
  if (!bootstrap.features.account) co_return false;
  const auto stored = co_await runtime::spawn_blocking([&client] { return client.keychain_read(kAccountRefreshItem); });
  if (!stored) co_return false;
  const std::string_view text(reinterpret_cast<const char*>(stored->data()), stored->size());
  if (text.empty() || !text::valid_utf8(text)) {
    client.clear_account();
    co_await delete_stored_session(client);
    log::warn("account_session_discarded", {}, "ACCOUNT_REFRESH_INVALID");
    co_return false;
  }

  AccountRuntime& runtime = runtime_of(client);
  std::uint64_t generation = 0;
  {
    MutexLock hold(runtime.lock());
    // The test and the write of "restoring" share one hold, so of two calls arriving together only
    // one goes on.
    if (runtime.view.authState == "restoring" || runtime.view.authState == "refreshing") co_return false;
    runtime.view.authState = "restoring";
    generation = runtime.identity_generation();
  }
  try {
    co_await client.refresh_account(std::nullopt);
  } catch (const std::exception& error) {
    // A renewal that never began (its lock not had in time) leaves the view to this restoration.
    MutexLock hold(runtime.lock());
    // A view no longer "restoring" already carries a newer result, such as the code set by
    // renewal_failed, and keeps it.
    if (runtime.identity_generation() == generation && runtime.view.authState == "restoring") {
      runtime.view.authState = "authFailed";
      runtime.view.errorCode = failure_code(error);
    }
    throw;
  }
  {
    MutexLock hold(runtime.lock());
    // The account changed during the renewal, so its new state is left untouched.
    if (runtime.identity_generation() != generation) co_return false;
    runtime.view.authState = "signedIn";
    // The restoration goes on to read them.
    runtime.view.membershipState = "loading";
    runtime.view.usageState = "loading";
  }

  AccountProfile profile;
  try {
    // The generation is checked again before each attempt. If 3 was noted and a sign-in has made
    // it 4, the request throws "AUTH_EXPIRED"; the handler below then leaves the view alone, but
    // the call still fails with that code.
    profile =
        co_await account_json<AccountProfile>(client, {.path = std::string(kProfilePath), .generation = generation});
  } catch (const std::exception& error) {
    const std::string code = failure_code(error);
    {
      MutexLock hold(runtime.lock());
      if (runtime.identity_generation() == generation) {
        runtime.view.authState = "authFailed";
        runtime.view.errorCode = code;
        runtime.view.membership.reset();
        runtime.view.usage.reset();
        runtime.view.membershipState = "unavailable";
        runtime.view.usageState = "unavailable";
        // Done under the same hold as the comparison, so a newer account cannot be the one
        // forgotten.
        client.forget_account_locked(runtime);
      }
    }
    log::warn("account_restore_failed", {}, code);
    throw Failure(code);
  }
  {
    MutexLock hold(runtime.lock());
    if (runtime.identity_generation() != generation) co_return false;
    runtime.view.displayName = profile.displayName;
    const auto id = id_of(profile);
    runtime.view.accountId = id ? std::optional(uuid::hyphenated(*id)) : std::nullopt;
    runtime.view.avatarDataUrl.reset();
    // Cached under the hold that filled the view, so the two describe the same account.
    client.cache_profile_locked(profile, runtime);
  }
  co_await refresh_account_details(client);
  log::info("account_restored");
  co_return true;
}

// Asks for the profile with the reply's own access token rather than the current session's, and
// accepts it only if both name the same account.
asio::awaitable<AccountProfile> validate_account_identity(const GatewayClient& client,
                                                          const AccountTokenResponse& reply) {
  net::Request request;
  request.url = client.endpoint(kProfilePath);
  request.set_header("Authorization", "Bearer " + reply.accessToken, true);
  const AccountProfile profile = decode_account<AccountProfile>(co_await client.send(std::move(request)));
  const auto expected = id_of(reply.user);
  // The test of expected is needed: two unreadable ids would both be none and compare equal.
  if (!expected || id_of(profile) != expected) throw Failure("ACCOUNT_INVALID_RESPONSE", "the identities differ");
  co_return profile;
}

asio::awaitable<void> logout(const GatewayClient& client) {
  // A renewal under way ends first, and none begins until the local sign-out is complete.
  const auto renewals = co_await client.lock_account_refresh(client.config().timings.renewal_wait);
  // Sign-out goes ahead even when the wait for the lock ran out.
  if (!renewals) log::warn("account_logout_without_refresh_lock", {}, "NETWORK_TIMEOUT");
  // Read before the account is cleared, because the request to the service below still needs it.
  const std::optional<std::string> token = client.cached_account_token();
  client.clear_account();
  const bool deleted = co_await delete_stored_session(client);
  if (token) {
    net::Request request;
    request.method = "POST";
    request.url = client.endpoint(kLogoutPath);
    request.set_header("Authorization", "Bearer " + *token, true);
    // The local sign-out does not depend on this request: a reply of any status and a failure to
    // send are both just logged.
    try {
      const net::Response reply = co_await client.send(std::move(request));
      log::info("account_logout_sent", {{"status", std::to_string(reply.status)}});
    } catch (const std::exception& error) { log::info("account_logout_unsent", {}, failure_code(error)); }
  }
  // Set after the clearing, so that the error is not wiped with the old view.
  if (!deleted) {
    AccountRuntime& runtime = runtime_of(client);
    MutexLock hold(runtime.lock());
    runtime.view.authState = "authFailed";
    runtime.view.errorCode = "ACCOUNT_KEYCHAIN_DELETE_FAILED";
  }
  log::info("account_signed_out");
  if (!deleted) throw Failure("ACCOUNT_KEYCHAIN_DELETE_FAILED");
}

asio::awaitable<void> account_action(const GatewayClient& client, std::string_view method, std::string_view path) {
  // Not sent with the request below; it is kept so that a 401 can report it along with the account
  // token.
  const std::string device_token = co_await client.refresh_device(std::nullopt);
  const std::optional<std::string> account_token = co_await client.account_access_token();
  if (!account_token) throw Failure("ACCOUNT_REQUIRED");
  net::Request request;
  request.method = std::string(method);
  request.url = client.endpoint(path);
  request.set_header("Authorization", "Bearer " + *account_token, true);
  const net::Response reply = co_await client.send(std::move(request));
  if (reply.status == 401) {
    client.reject_tokens(device_token, *account_token);
    log::warn("account_action_refused", {{"path", std::string(path)}}, "AUTH_EXPIRED");
    throw Failure("AUTH_EXPIRED");
  }
  // Nothing local has been cleared yet, so on a status such as 500 this call leaves the sign-in in
  // place.
  if (!reply.ok()) throw Failure(gateway::account::decode_account_error(reply));
  client.clear_account();
  const bool deleted = co_await delete_stored_session(client);
  log::info("account_action_done", {{"path", std::string(path)}});
  // The service has already carried out the action and the account is cleared in memory; this
  // failure concerns the stored item alone.
  if (!deleted) throw Failure("ACCOUNT_KEYCHAIN_DELETE_FAILED");
}

void cancel_login(const GatewayClient& client) {
  AccountRuntime& runtime = runtime_of(client);
  MutexLock hold(runtime.lock());
  runtime.cancel_login();
}

}  // namespace quorvel::account
