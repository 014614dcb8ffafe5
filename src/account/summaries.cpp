/*
 * Reads the membership and usage records along two paths. One hands both to the caller and throws
 * when a request or a body fails; the other writes them into the shared account view and turns a
 * failed request into a state of that record alone. The second path marks both as loading under
 * the lock, sends its requests with the lock released, and takes it again to commit if the
 * identity generation is still the one it noted.
 */
#include "src/account/summaries.hpp"

#include <variant>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "src/account/gate.hpp"
#include "src/account/requests.hpp"
#include "src/account/runtime.hpp"

namespace quorvel::account {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kMembershipPath = "/v1/me/membership";
constexpr std::string_view kUsagePath = "/v1/me/usage";

template <class T>
using Outcome = std::variant<T, std::string>;

// The record of one account request, or the code it failed with.
template <class T>
asio::awaitable<Outcome<T>> fetch(const GatewayClient& client, std::string_view path, std::uint64_t generation) {
  // The failure ends here as a value, so a failed membership request does not keep the usage
  // request from being sent.
  try {
    co_return co_await account_json<T>(client, {.path = std::string(path), .generation = generation});
  } catch (const std::exception& error) {
    const std::string code = failure_code(error);
    log::info("account_record_unavailable", {{"path", std::string(path)}}, code);
    co_return code;
  }
}

// Call with the account lock held when state and record belong to the live view. A failure empties
// the record too, so no figures stand beside an error state.
template <class T>
void commit(const Outcome<T>& outcome, std::string& state, std::optional<T>& record) {
  if (const T* value = std::get_if<T>(&outcome)) {
    state = "loaded";
    record = *value;
  } else {
    state = record_state(std::get<std::string>(outcome));
    record.reset();
  }
}

// A 2xx body read as the record; here an unreadable one counts as a failed request.
template <class T>
T summary_of(const net::Response& reply) {
  try {
    return read_record<T>(reply.body);
  } catch (const std::exception&) { throw Failure("NETWORK_REQUEST_FAILED", "the summary does not decode"); }
}

}  // namespace

std::string_view record_state(std::string_view code) {
  if (code == "AUTH_EXPIRED" || code == "ACCOUNT_REQUIRED" || code == "AUTH_REFRESH_FAILED" ||
      code == "ACCOUNT_UNAUTHORIZED")
    return "authError";
  // Codes outside both lists fall through: "ACCOUNT_DISABLED", for example, gives "unavailable".
  if (code == "NETWORK_TIMEOUT" || code == "NETWORK_REQUEST_FAILED") return "networkError";
  return "unavailable";
}

asio::awaitable<std::pair<MembershipSummary, UsageSummary>> commercial_summary(const GatewayClient& client) {
  const DesktopBootstrap bootstrap = co_await client.refresh_bootstrap();
  if (!bootstrap.features.account) throw Failure("ACCOUNT_DISABLED");
  const net::Response membership = co_await account_request(client, {.path = std::string(kMembershipPath)});
  // Both replies are in before either body is decoded, so an unreadable membership body is
  // reported after the usage request has already been made.
  const net::Response usage = co_await account_request(client, {.path = std::string(kUsagePath)});
  co_return std::pair{summary_of<MembershipSummary>(membership), summary_of<UsageSummary>(usage)};
}

json::Ordered to_json(const std::pair<MembershipSummary, UsageSummary>& summary) {
  json::Ordered out = json::Ordered::object();
  out["membership"] = json::encode(summary.first);
  out["usage"] = json::encode(summary.second);
  return out;
}

asio::awaitable<AccountView> refresh_account_details(const GatewayClient& client) {
  // The gate suspends, so it runs before the lock is taken.
  co_await require_account(client, false);
  AccountRuntime& runtime = runtime_of(client);
  std::uint64_t expected = 0;
  {
    MutexLock hold(runtime.lock());
    AccountView& view = runtime.view;
    // Tested under the lock because the session may have changed while the gate was awaited. It
    // throws before any field is touched, leaving the view as it was.
    if (view.authState != "signedIn") throw Failure("ACCOUNT_REQUIRED");
    view.membership.reset();
    view.usage.reset();
    view.membershipState = "loading";
    view.usageState = "loading";
    // Noted in the same locked step as the loading marks, so the marks and the number belong to
    // one identity.
    expected = runtime.identity_generation();
  }
  const Outcome<MembershipSummary> membership = co_await fetch<MembershipSummary>(client, kMembershipPath, expected);
  const Outcome<UsageSummary> usage = co_await fetch<UsageSummary>(client, kUsagePath, expected);
  MutexLock hold(runtime.lock());
  // If 4 was noted and the generation is now 5, both outcomes are dropped and the newer identity's
  // view is returned untouched.
  if (runtime.identity_generation() == expected) {
    commit(membership, runtime.view.membershipState, runtime.view.membership);
    commit(usage, runtime.view.usageState, runtime.view.usage);
  }
  co_return runtime.view;
}

}  // namespace quorvel::account
