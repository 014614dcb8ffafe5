/*
 * Runs the QR sign-in through two entry points over the shared account runtime: one creates or
 * reuses the pending session, the other polls it once per call. When there is work to send, each
 * sets login_busy and notes both generations under the lock, sends its requests unlocked, then
 * locks again and drops the result if a generation has moved. An authorised poll goes on to the
 * exchange, the identity check, the storing and the details' refresh. An overtaken call leaves
 * login_busy alone, since the flag may by then belong to a newer attempt.
 */
#include "src/account/wechat_login.hpp"

#include <cstdint>
#include <variant>

#include "base/failure.hpp"
#include "src/account/requests.hpp"
#include "src/account/session.hpp"
#include "src/account/summaries.hpp"

namespace quorvel::account {

// The service's replies of the flow, read strictly (a repeated key, a missing required key or a
// wrong type refuse the reply).
struct WechatSessionReply {
  Uuid loginSessionId;
  std::string authorizationUrl;
  Instant expiresAt;
};

struct WechatStatusReply {
  std::string status;
  std::optional<std::string> exchangeCode;
  std::optional<std::string> errorCode;
};

}  // namespace quorvel::account

namespace quorvel::json {

// This specialisation and the next must stand before the first account_json call that reads their
// type, because a template cannot be specialised after it has been instantiated.
template <>
struct Record<account::WechatSessionReply> {
  using T = account::WechatSessionReply;
  static constexpr auto fields =
      std::make_tuple(field("loginSessionId", &T::loginSessionId), field("authorizationUrl", &T::authorizationUrl),
                      field("expiresAt", &T::expiresAt));
};

template <>
struct Record<account::WechatStatusReply> {
  using T = account::WechatStatusReply;
  // The two defaulted keys may be left out, so {"status":"PENDING"} is a complete reply; status
  // itself is required.
  static constexpr auto fields =
      std::make_tuple(field("status", &T::status), field("exchangeCode", &T::exchangeCode, kDefaulted),
                      field("errorCode", &T::errorCode, kDefaulted));
};

}  // namespace quorvel::json

namespace quorvel::account {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kCreatePath = "/v1/auth/wechat/login-sessions";
constexpr std::string_view kSessionPath = "/v1/auth/wechat/login-sessions/";
constexpr std::string_view kExchangePath = "/v1/auth/exchange";

// Tells whether an awaited result still belongs to the state it started from. Both numbers must
// match: with {3, 7} noted, a new attempt raises login to 8 and the result is stale although
// identity is still 3.
struct Generations {
  std::uint64_t identity = 0;
  std::uint64_t login = 0;
  bool current(AccountRuntime& runtime) const QV_REQUIRES(runtime.lock()) {
    return runtime.identity_generation() == identity && runtime.login_generation == login;
  }
};

Generations noted(AccountRuntime& runtime) QV_REQUIRES(runtime.lock()) {
  return {runtime.identity_generation(), runtime.login_generation};
}

// Runs before the creation and again in each poll that sends anything, so a pending sign-in also
// ends once the bootstrap reports accounts off.
asio::awaitable<void> require_accounts(const GatewayClient& client) {
  const DesktopBootstrap bootstrap = co_await client.refresh_bootstrap();
  if (!bootstrap.features.account) throw Failure("ACCOUNT_DISABLED");
}

asio::awaitable<WechatSessionReply> create_session(const GatewayClient& client) {
  AccountRequest request;
  request.method = "POST";
  request.path = std::string(kCreatePath);
  request.auth = RequestAuth::Device;
  // One attempt: if only the answer was lost, a repeat could create a second session at the
  // service.
  request.may_retry = false;
  co_return co_await account_json<WechatSessionReply>(client, std::move(request));
}

// The signed-in outcome of a poll: the exchange's reply and the profile that confirmed it.
struct SignedIn {
  AccountTokenResponse reply;
  AccountProfile profile;
};
struct StillWaiting {};
using PollOutcome = std::variant<StillWaiting, SignedIn, std::string>;  // the string: an error code

asio::awaitable<SignedIn> exchange(const GatewayClient& client, const std::string& code, Generations generations) {
  AccountRequest request;
  request.method = "POST";
  request.path = std::string(kExchangePath);
  json::Ordered body = json::Ordered::object();
  body["exchangeCode"] = code;
  request.body = std::move(body);
  request.generation = generations.identity;
  request.auth = RequestAuth::Device;
  // The code works once, so a repeat after a lost answer could be refused although the first send
  // had succeeded.
  request.may_retry = false;
  AccountTokenResponse reply = co_await account_json<AccountTokenResponse>(client, std::move(request));
  // Nothing is stored yet: the tokens leave this function only together with the profile that
  // confirmed them. The reply is moved from after the check has finished reading it.
  AccountProfile profile = co_await validate_account_identity(client, reply);
  co_return SignedIn{std::move(reply), std::move(profile)};
}

// Failures come back as the string alternative instead of being thrown, so the caller gets to the
// step that clears login_busy.
asio::awaitable<PollOutcome> poll_once(const GatewayClient& client, const Uuid& session, Generations generations) {
  try {
    co_await require_accounts(client);
    AccountRequest request;
    request.path = std::string(kSessionPath) + session.text();
    request.generation = generations.identity;
    request.auth = RequestAuth::Device;
    const auto status = co_await account_json<WechatStatusReply>(client, std::move(request));
    if (status.status == "PENDING") co_return StillWaiting{};
    if (status.status == "FAILED")
      co_return std::string(gateway::account::safe_account_code(status.errorCode, "WECHAT_LOGIN_FAILED"));
    // The code has already been exchanged, so this session can no longer lead to a sign-in.
    if (status.status == "CONSUMED") co_return std::string("EXCHANGE_CODE_USED");
    if (status.status != "AUTHORIZED") co_return std::string("ACCOUNT_INVALID_RESPONSE");
    {
      AccountRuntime& runtime = runtime_of(client);
      MutexLock hold(runtime.lock());
      // Checked before the one-time code is spent, so a cancel during the status request stops the
      // exchange. The block releases the lock before the next await.
      if (!generations.current(runtime)) co_return std::string("LOGIN_CANCELLED");
    }
    if (!status.exchangeCode) co_return std::string("ACCOUNT_INVALID_RESPONSE");
    co_return co_await exchange(client, *status.exchangeCode, generations);
  } catch (const std::exception& error) { co_return failure_code(error); }
}

}  // namespace

SignInOrigins sign_in_origins(const GatewayClient& client) {
  return {client.origin(), client.config().wechat_page_origin, client.config().apple_page_origin};
}

asio::awaitable<WechatLoginSession> begin_wechat_login(const GatewayClient& client) {
  AccountRuntime& runtime = runtime_of(client);
  Generations generations;
  {
    MutexLock hold(runtime.lock());
    // Comes before the reuse below: a poll in flight sets the flag too, so a begin during it fails
    // even though a session is pending.
    if (runtime.login_busy) throw Failure("ACCOUNT_BUSY");
    // A session whose expiry equals the current time counts as expired; the poll uses the same
    // comparison, so both agree on that instant.
    if (runtime.pending_wechat && runtime.pending_wechat->expires_at > now_of(client))
      co_return *runtime.pending_wechat;
    // Makes results still on their way for an earlier attempt stale; its pending sessions, Apple's
    // included, are dropped in the same step.
    ++runtime.login_generation;
    runtime.pending_apple.reset();
    runtime.pending_wechat.reset();
    runtime.login_busy = true;
    runtime.view.loginState = "creating";
    runtime.view.loginProvider = "wechat";
    runtime.view.errorCode.reset();
    // Must follow the increment: noted earlier, this attempt would take its own step for another's
    // and end as cancelled.
    generations = noted(runtime);
  }

  std::optional<WechatSessionReply> reply;
  std::optional<std::string> failure;
  // The failure is kept as a code, because the flag and the view must be settled under the lock
  // before anything is thrown.
  try {
    co_await require_accounts(client);
    reply = co_await create_session(client);
  } catch (const std::exception& error) { failure = failure_code(error); }

  MutexLock hold(runtime.lock());
  // Stands before the flag is cleared, so an overtaken attempt changes neither the flag nor the
  // view.
  if (!generations.current(runtime)) throw Failure("LOGIN_CANCELLED");
  runtime.login_busy = false;
  if (!failure) {
    try {
      // Only the verdict counts: the parsed URL is discarded and the service's own text is what
      // gets stored.
      static_cast<void>(validate_authorization_url(reply->authorizationUrl, sign_in_origins(client)));
      if (!(reply->expiresAt > now_of(client))) failure = "ACCOUNT_INVALID_RESPONSE";
    } catch (const std::exception& error) { failure = failure_code(error); }
  }
  if (failure) {
    runtime.view.loginState = "error";
    runtime.view.errorCode = *failure;
    // pending_wechat has been empty since the start of the attempt, so the next call creates a new
    // session.
    throw Failure(*failure);
  }
  runtime.view.loginState = "pending";
  runtime.view.loginExpiresAt = reply->expiresAt;
  runtime.pending_wechat = WechatLoginSession{reply->authorizationUrl, reply->loginSessionId, reply->expiresAt};
  co_return *runtime.pending_wechat;
}

asio::awaitable<WechatPoll> poll_wechat_login(const GatewayClient& client) {
  AccountRuntime& runtime = runtime_of(client);
  Uuid session;
  Generations generations;
  {
    MutexLock hold(runtime.lock());
    if (runtime.login_busy || !runtime.pending_wechat) co_return WechatPoll{runtime.view, std::nullopt};
    if (!(runtime.pending_wechat->expires_at > now_of(client))) {
      runtime.pending_wechat.reset();
      runtime.view.loginState = "expired";
      runtime.view.errorCode = "WECHAT_LOGIN_EXPIRED";
      co_return WechatPoll{runtime.view, std::nullopt};
    }
    runtime.login_busy = true;
    // Copied, because the pending session may be reset while the lock is released for the request.
    session = runtime.pending_wechat->login_session_id;
    generations = noted(runtime);
  }

  PollOutcome outcome = co_await poll_once(client, session, generations);

  std::optional<std::string> failure;
  bool signed_in = false;
  {
    MutexLock hold(runtime.lock());
    // Drops even a completed exchange: its tokens are not stored, and the view returned is the
    // newer state's.
    if (!generations.current(runtime)) co_return WechatPoll{runtime.view, std::nullopt};
    runtime.login_busy = false;
    if (std::holds_alternative<StillWaiting>(outcome)) {
      runtime.view.loginState = "pending";
      runtime.view.errorCode.reset();
    } else if (const auto* code = std::get_if<std::string>(&outcome)) {
      runtime.view.loginState = *code == "WECHAT_LOGIN_EXPIRED" ? "expired" : "error";
      runtime.view.errorCode = *code;
      // A code ends the attempt: with no pending session left, later polls return the view without
      // sending anything until a new sign-in begins.
      runtime.pending_wechat.reset();
    } else {
      const SignedIn& done = std::get<SignedIn>(outcome);
      try {
        // Storing and committing share one locked step with the generation check, so no sign-out
        // can slip in between. If storing throws, identity_committed is not reached and the code
        // goes to the caller in failure.
        client.store_account_locked(done.reply, done.profile, runtime);
        runtime.identity_committed();
        signed_in = true;
      } catch (const std::exception& error) {
        failure = failure_code(error);
        runtime.pending_wechat.reset();
        runtime.view.loginState = "error";
        runtime.view.errorCode = *failure;
      }
    }
  }
  if (signed_in) {
    try {
      // Runs after the lock is released, since the refresh takes it itself and suspends. If it
      // throws, the sign-in stands and just the code is reported.
      co_await refresh_account_details(client);
    } catch (const std::exception& error) { failure = failure_code(error); }
  }
  // The view is read again here, so it includes what the refresh has written.
  co_return WechatPoll{view_of(client), failure};
}

}  // namespace quorvel::account
