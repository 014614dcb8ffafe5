/*
 * Signs a user in with Apple through a browser, as coroutines working on the single pending
 * attempt kept in the account runtime. begin_apple_web_login reserves the attempt, asks the
 * service for a login session and returns the checked authorization address;
 * opened_callback_attempt tells whether a callback address belongs to that attempt, and
 * finish_apple_web_login trades its code for account tokens and stores the identity.
 * expire_apple_login ends an attempt that outlives its deadline. The runtime's lock guards the
 * shared state but is not held while a network call is awaited, so the flows note the generation
 * counters first and compare them afterwards, dropping their result if another flow has taken
 * over.
 */
#include "src/account/apple_login.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "src/account/requests.hpp"
#include "src/account/session.hpp"
#include "src/account/summaries.hpp"
#include "src/account/wechat_login.hpp"
#include "src/gateway/request_errors.hpp"

namespace quorvel::account {

// The service's answer to the login session request.
struct AppleSessionReply {
  Uuid loginSessionId;
  std::string authorizationUrl;
  Instant expiresAt;
};

}  // namespace quorvel::account

namespace quorvel::json {

// The specialization has to be declared in the json namespace and before decode_account is first
// used with this type, which is why the account namespace is closed and reopened around it.
template <>
struct Record<account::AppleSessionReply> {
  using T = account::AppleSessionReply;
  static constexpr auto fields =
      std::make_tuple(field("loginSessionId", &T::loginSessionId), field("authorizationUrl", &T::authorizationUrl),
                      field("expiresAt", &T::expiresAt));
};

}  // namespace quorvel::json

namespace quorvel::account {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSessionPath = "/v1/auth/apple/login-sessions";
constexpr std::string_view kExchangePath = "/v1/auth/exchange";
constexpr std::string_view kRevokePath = "/v1/auth/logout";
// Not requested by this code: appended to the service origin, it gives the redirect_uri that the
// authorization address must name.
constexpr std::string_view kAppleRedirectPath = "/v1/auth/apple/callback";
constexpr std::string_view kClientId = "com.halvenmoor.quorvel.web";
// Upper limit on an attempt's life, counted from its reservation. The service's own expiry can
// shorten it but not extend it.
constexpr auto kAttemptLifetime = std::chrono::seconds(300);
constexpr auto kRequestTimeout = std::chrono::seconds(45);

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view text) {
  Digest digest{};
  unsigned length = 0;
  // EVP_Digest returns 1 on success; the length is checked too, so a digest is returned only when
  // all 32 bytes were written.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
    throw Failure("APPLE_LOGIN_UNAVAILABLE", "no digest");
  return digest;
}

// Encodes 256 random bits as URL-safe text. A generator failure throws, so a flow cannot go on
// with the zero-filled buffer.
std::string random_text() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw Failure("APPLE_LOGIN_UNAVAILABLE", "no random bytes");
  return base64::encode_url(bytes);
}

std::string lower_hex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : digest) {
    // High half first, then the low half: byte 167 gives 167 >> 4 = 10, 'a', and 167 & 15 = 7,
    // '7', so "a7". A digest becomes 64 characters.
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// The characters a URL may carry without percent-encoding. The ranges are spelled out, so the
// answer does not depend on the locale.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool well_formed_exchange_code(std::string_view code) {
  // The length limits include the six-character prefix, leaving 26 to 506 characters after it. Of
  // the unreserved characters, '.' and '~' are refused below, so letters, digits, '-' and '_'
  // remain.
  if (code.size() < 32 || code.size() > 512 || !code.starts_with("mu_aw_")) return false;
  for (const char c : code)
    if (!(unreserved(c) && c != '.' && c != '~')) return false;
  return true;
}

// Adds whole seconds, so the nanosecond part carries over unchanged and needs no normalizing.
Instant later(Instant at, std::chrono::seconds by) { return {at.seconds + by.count(), at.nanos}; }

// Snapshot of the runtime's two counters, taken under the lock and compared again after each wait.
// A change in either means that the identity or the login flow has moved on meanwhile.
struct Generations {
  std::uint64_t identity = 0;
  std::uint64_t login = 0;
};

// The attempt is still the one this flow runs: both generations as noted and the pending attempt
// its own.
bool attempt_current(AccountRuntime& runtime, const Generations& noted, const Uuid& attempt)
    QV_REQUIRES(runtime.lock()) {
  return runtime.identity_generation() == noted.identity && runtime.login_generation == noted.login &&
         runtime.pending_apple && runtime.pending_apple->attempt_id == attempt;
}

// Ends the pending attempt with `code`.
void apple_error(AccountRuntime& runtime, const std::string& code) QV_REQUIRES(runtime.lock()) {
  // Destroys the pending attempt, so a reference into it must not be used after this call.
  runtime.pending_apple.reset();
  runtime.login_busy = false;
  runtime.view.loginExpiresAt.reset();
  // Expiry and cancellation have view states of their own; any other code shows as "error", with
  // the code itself kept in errorCode.
  runtime.view.loginState = code == "APPLE_LOGIN_EXPIRED"     ? "expired"
                            : code == "APPLE_LOGIN_CANCELLED" ? "cancelled"
                                                              : "error";
  runtime.view.errorCode = code;
}

// Being noreturn, it lets callers use a value right after checking it: finish_apple_web_login
// dereferences callback_url and the exchange code without an else branch.
[[noreturn]] void fail_attempt(AccountRuntime& runtime, const std::string& code) QV_REQUIRES(runtime.lock()) {
  apple_error(runtime, code);
  throw Failure(code);
}

// Sends the code challenge but not the verifier behind it. The verifier stays in the pending
// attempt until the exchange, where it shows that both requests come from the same client.
asio::awaitable<AppleSessionReply> request_session(const GatewayClient& client, const AppleAttemptValues& values,
                                                   const std::string& device_token) {
  json::Ordered body = json::Ordered::object();  // written in sorted order
  body["codeChallenge"] = values.code_challenge;
  body["codeChallengeMethod"] = "S256";
  body["nonce"] = values.nonce;
  body["state"] = values.state;
  net::Request request;
  request.method = "POST";
  request.url = client.endpoint(kSessionPath);
  request.timeout = kRequestTimeout;
  request.set_header("Authorization", "Bearer " + device_token, true);
  request.set_header("X-Quorvel-Platform", "macos");
  request.set_header("X-Quorvel-Channel", "direct");
  request.json(json::write(body));
  const net::Response reply = co_await client.send(std::move(request));
  if (reply.status == 401) client.reject_tokens(device_token, std::nullopt);
  co_return decode_account<AppleSessionReply>(reply);
}

}  // namespace

AppleAttemptValues make_apple_attempt_values() {
  AppleAttemptValues values{random_text(), random_text(), random_text(), {}};
  // The S256 challenge is taken over the encoded verifier text, not over the random bytes it was
  // made from, because the text is what the exchange sends.
  values.code_challenge = base64::encode_url(sha256(values.code_verifier));
  return values;
}

// Throws ACCOUNT_INVALID_RESPONSE unless the address is the expected Apple authorization page with
// the expected parameters. begin_apple_web_login calls it before handing the address out.
void check_apple_authorization_url(std::string_view text, const SignInOrigins& origins, std::string_view nonce) {
  const auto invalid = [] { throw Failure("ACCOUNT_INVALID_RESPONSE"); };
  const std::optional<Url> url = parse_url(text);
  if (!url || !on_origin(*url, origins.apple_page) || url->path != "/auth/authorize" || url->fragment) invalid();
  const auto query = unique_query(*url);
  // An absent parameter yields nullopt, which compares unequal to any expected text, so the
  // comparisons below also refuse missing parameters.
  const auto value = [&query](std::string_view key) -> std::optional<std::string_view> {
    const auto it = query.find(key);
    if (it == query.end()) return std::nullopt;
    return it->second;
  };
  // Six parameters are checked by name below, so the exact count leaves no room for an extra one.
  if (query.size() != 6) invalid();
  if (value("client_id") != kClientId) invalid();
  if (value("redirect_uri") != origins.service + std::string(kAppleRedirectPath)) invalid();
  if (value("response_type") != "code id_token" || value("response_mode") != "form_post") invalid();
  // Only the shape of this state is checked, 16 to 256 unreserved characters; the attempt's own
  // state is compared later, in callback_outcome.
  const auto state = value("state");
  if (!state || state->size() < 16 || state->size() > 256) invalid();
  for (const char c : *state)
    if (!unreserved(c)) invalid();
  // The service was sent the nonce itself, while the address must carry its SHA-256 in lower-case
  // hex.
  if (value("nonce") != lower_hex(sha256(nonce))) invalid();
}

// Returns either an exchange code or an error code, and throws for an address that does not belong
// to `pending`. It changes nothing, so it serves both to probe an address and to complete the
// attempt.
CallbackOutcome callback_outcome(std::string_view text, const PendingAppleLogin& pending) {
  const auto invalid = [] { throw Failure("APPLE_LOGIN_INVALID_CALLBACK"); };
  const std::optional<Url> url = parse_url(text);
  if (!url) invalid();
  const auto query = unique_query(*url);
  // Until begin_apple_web_login has stored the session id no callback can match, and the
  // comparison below would dereference an empty optional.
  if (!pending.login_session_id) invalid();
  if (url->scheme != kAppleCallbackScheme || url->host != "apple" || url->path != "/callback" || url->port ||
      !url->username.empty() || !url->password.empty() || url->fragment)
    invalid();
  const auto state = query.find("state");
  const auto session = query.find("loginSessionId");
  // Three parameters are state, loginSessionId and one more, which must be either error or
  // exchangeCode; an address carrying both would have four and is refused.
  if (query.size() != 3 || state == query.end() || state->second != pending.state || session == query.end() ||
      session->second != pending.login_session_id->text())
    invalid();
  if (const auto error = query.find("error"); error != query.end())
    return {std::nullopt, gateway::account::safe_account_code(error->second, "APPLE_LOGIN_FAILED")};
  const auto code = query.find("exchangeCode");
  if (code == query.end() || !well_formed_exchange_code(code->second)) invalid();
  return {code->second, std::nullopt};
}

// Works in three steps: reserve the attempt under the lock, talk to the service without it, then
// lock again to recheck and publish. A login already running or pending gives ACCOUNT_BUSY and is
// left untouched.
asio::awaitable<AppleStart> begin_apple_web_login(const GatewayClient& client) {
  AccountRuntime& runtime = runtime_of(client);
  const AppleAttemptValues values = make_apple_attempt_values();
  const Uuid attempt{uuid::random_v4()};
  Generations noted;
  {
    MutexLock hold(runtime.lock());
    if (runtime.login_busy || runtime.pending_apple) throw Failure("ACCOUNT_BUSY");
    // The new number makes any flow still holding the old one see itself as overtaken. It is noted
    // below under the same lock, so no other change can slip in between.
    ++runtime.login_generation;
    runtime.login_busy = true;
    runtime.view.loginProvider = "apple";
    runtime.view.loginState = "creating";
    runtime.view.errorCode.reset();
    runtime.pending_apple = PendingAppleLogin{
        values.state, values.nonce, values.code_verifier, attempt, later(now_of(client), kAttemptLifetime),
        std::nullopt, false};
    noted = {runtime.identity_generation(), runtime.login_generation};
  }
  // Nothing further is sent for an attempt overtaken or past its deadline.
  const auto still_valid = [&] {
    MutexLock hold(runtime.lock());
    if (!attempt_current(runtime, noted, attempt) || !(runtime.pending_apple->expires_at > now_of(client)))
      throw Failure("LOGIN_CANCELLED");
  };

  std::optional<AppleSessionReply> reply;
  std::optional<std::string> failure;
  try {
    const DesktopBootstrap bootstrap = co_await client.refresh_bootstrap();
    // Checked before a device token is requested, so a disabled feature costs just the bootstrap
    // request. The throw lands in the catch below and reaches the view like other failures.
    if (!bootstrap.features.account || !bootstrap.features.appleLogin) throw Failure("APPLE_LOGIN_DISABLED");
    still_valid();
    const std::string device_token = co_await client.refresh_device(std::nullopt);
    still_valid();
    reply = co_await request_session(client, values, device_token);
  } catch (const std::exception& error) { failure = failure_code(error); }

  MutexLock hold(runtime.lock());
  // An overtaken attempt leaves the view alone, since what it shows may now belong to another
  // flow.
  if (!attempt_current(runtime, noted, attempt)) throw Failure("LOGIN_CANCELLED");
  if (!failure) {
    try {
      check_apple_authorization_url(reply->authorizationUrl, sign_in_origins(client), values.nonce);
      // A default-constructed id counts as missing, and an expiry equal to the present moment as
      // already past.
      if (reply->loginSessionId == Uuid{} || !(reply->expiresAt > now_of(client)))
        throw Failure("ACCOUNT_INVALID_RESPONSE");
    } catch (const std::exception& error) { failure = failure_code(error); }
  }
  if (failure) {
    runtime.login_busy = false;
    runtime.pending_apple.reset();
    runtime.view.loginState = "error";
    runtime.view.errorCode = *failure;
    throw Failure(*failure);
  }
  PendingAppleLogin& pending = *runtime.pending_apple;
  pending.login_session_id = reply->loginSessionId;
  // The earlier deadline wins: with 300 seconds of local lifetime, a service expiry after 120
  // seconds gives 120, and one after 600 seconds leaves 300.
  pending.expires_at = std::min(pending.expires_at, reply->expiresAt);
  // No longer busy while the user is in the browser; the pending attempt alone still makes a
  // second begin fail with ACCOUNT_BUSY.
  runtime.login_busy = false;
  runtime.view.loginState = "pending";
  runtime.view.loginExpiresAt = pending.expires_at;
  co_return AppleStart{attempt, reply->authorizationUrl, pending.expires_at};
}

// Returns true only if this call ended the attempt; an attempt already finished, replaced or given
// a later deadline gives false.
asio::awaitable<bool> expire_apple_login(const GatewayClient& client, Uuid attempt_id, Instant deadline) {
  // The wall clock decides; the timer only waits (and again, should it wake a moment early).
  for (Instant now = now_of(client); deadline > now; now = now_of(client)) {
    // The nanosecond difference may be negative: from 98.7 s to a deadline of 100.2 s it is 2 s -
    // 0.5 s, plus the extra millisecond, 1.501 s.
    const auto wait = std::chrono::seconds(deadline.seconds - now.seconds) +
                      std::chrono::nanoseconds(static_cast<std::int64_t>(deadline.nanos) - now.nanos) +
                      std::chrono::milliseconds(1);
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
  AccountRuntime& runtime = runtime_of(client);
  MutexLock hold(runtime.lock());
  if (!runtime.pending_apple || runtime.pending_apple->attempt_id != attempt_id ||
      runtime.pending_apple->expires_at > now_of(client))
    co_return false;
  // An exchange still in flight then finds its generation outdated, so if it fails it returns
  // false instead of reporting a second error.
  ++runtime.login_generation;
  apple_error(runtime, "APPLE_LOGIN_EXPIRED");
  co_return true;
}

// Returns true once the identity is stored and false when the attempt is not this caller's to
// finish or was overtaken; a failure of the attempt itself is thrown after the view has been
// updated.
asio::awaitable<bool> finish_apple_web_login(const GatewayClient& client, Uuid attempt_id,
                                             std::optional<std::string> callback_url,
                                             std::optional<std::string> error_code) {
  AccountRuntime& runtime = runtime_of(client);
  json::Ordered body = json::Ordered::object();
  Generations noted;
  // Taking the attempt up.
  {
    MutexLock hold(runtime.lock());
    if (!runtime.pending_apple || runtime.pending_apple->attempt_id != attempt_id || runtime.pending_apple->completing)
      co_return false;
    PendingAppleLogin& pending = *runtime.pending_apple;
    // Set before any other check, so a second call for the same attempt returns false and
    // opened_callback_attempt stops matching. Expiry ignores the flag and can still end the
    // attempt.
    pending.completing = true;
    if (!(pending.expires_at > now_of(client))) fail_attempt(runtime, "APPLE_LOGIN_EXPIRED");
    // Two codes from the caller pass through; any other becomes APPLE_LOGIN_FAILED, so arbitrary
    // text does not reach the view.
    if (error_code)
      fail_attempt(runtime, *error_code == "APPLE_LOGIN_UNAVAILABLE" || *error_code == "APPLE_LOGIN_CANCELLED"
                                ? *error_code
                                : std::string("APPLE_LOGIN_FAILED"));
    if (!callback_url) fail_attempt(runtime, "APPLE_LOGIN_INVALID_CALLBACK");
    CallbackOutcome outcome;
    try {
      outcome = callback_outcome(*callback_url, pending);
    } catch (const std::exception& error) { fail_attempt(runtime, failure_code(error)); }
    if (outcome.error_code) fail_attempt(runtime, *outcome.error_code);
    // The body is filled while the lock is held, so the exchange need not read the pending
    // attempt, which may be gone by then.
    body["exchangeCode"] = *outcome.exchange_code;
    body["loginSessionId"] = pending.login_session_id->text();
    body["codeVerifier"] = pending.code_verifier;
    noted = {runtime.identity_generation(), runtime.login_generation};
    runtime.login_busy = true;
  }
  const auto current_and_unexpired = [&] {
    MutexLock hold(runtime.lock());
    return attempt_current(runtime, noted, attempt_id) && runtime.pending_apple->expires_at > now_of(client);
  };

  // The exchange.
  std::optional<AccountTokenResponse> reply;
  try {
    const std::string device_token = co_await client.refresh_device(std::nullopt);
    if (!current_and_unexpired()) throw Failure("LOGIN_CANCELLED");
    net::Request request;
    request.method = "POST";
    request.url = client.endpoint(kExchangePath);
    request.timeout = kRequestTimeout;
    request.set_header("Authorization", "Bearer " + device_token, true);
    request.set_header("X-Quorvel-Platform", "macos");
    request.set_header("X-Quorvel-Channel", "direct");
    request.json(json::write(body));
    const net::Response answer = co_await client.send(std::move(request));
    if (answer.status == 401) client.reject_tokens(device_token, std::nullopt);
    reply = decode_account<AccountTokenResponse>(answer);
  } catch (const std::exception& error) {
    const std::string code = failure_code(error);
    MutexLock hold(runtime.lock());
    if (attempt_current(runtime, noted, attempt_id)) apple_error(runtime, code);
    // Compares the generations alone: apple_error has just reset the pending attempt, so
    // attempt_current would be false even for this flow's own failure.
    if (runtime.identity_generation() == noted.identity && runtime.login_generation == noted.login) throw Failure(code);
    co_return false;
  }

  // Storing the identity.
  std::optional<std::string> identity_failure;
  std::optional<AccountProfile> profile;
  // Skips validation for an attempt already overtaken or expired. The code reaches the view only
  // if the attempt is still current below, that is, if it had merely expired.
  if (!current_and_unexpired()) identity_failure = "LOGIN_CANCELLED";
  else {
    try {
      profile = co_await validate_account_identity(client, *reply);
    } catch (const std::exception& error) { identity_failure = failure_code(error); }
  }
  const std::string new_access_token = reply->accessToken;
  bool stored = false;
  std::optional<std::string> failure;
  {
    MutexLock hold(runtime.lock());
    // Validation waited on the network, so ownership and deadline are tested again under the same
    // lock that covers the storing.
    if (!attempt_current(runtime, noted, attempt_id)) {
      // Overtaken: nothing is stored and nothing is said.
    } else if (identity_failure) {
      failure = *identity_failure;
    } else if (!(runtime.pending_apple->expires_at > now_of(client))) {
      failure = "APPLE_LOGIN_EXPIRED";
    } else {
      try {
        // Stored first, committed second: if storing throws, the identity is not marked as
        // committed and the failure ends the attempt.
        client.store_account_locked(*reply, *profile, runtime);
        runtime.identity_committed();
        stored = true;
      } catch (const std::exception& error) { failure = failure_code(error); }
    }
    if (failure) apple_error(runtime, *failure);
  }
  if (stored) {
    try {
      // The sign-in already stands at this point, so a failed refresh of the details does not
      // change the result.
      static_cast<void>(co_await refresh_account_details(client));
    } catch (const std::exception&) {
      // the details say so in the view
    }
    co_return true;
  }
  // The session the service opened is ended again.
  try {
    // Reached when the exchange succeeded but nothing was stored, whether through failure or
    // overtaking. It authenticates with the new access token, as that is the session to end, and
    // sits outside the catch handlers above because co_await is not allowed inside one.
    net::Request revoke;
    revoke.method = "POST";
    revoke.url = client.endpoint(kRevokePath);
    revoke.set_header("Authorization", "Bearer " + new_access_token, true);
    static_cast<void>(co_await client.send(std::move(revoke)));
  } catch (const std::exception&) {
    // the outcome of the revocation is not needed
  }
  // Thrown only after the revocation was tried, so the caller's error does not cut it short.
  if (failure) throw Failure(*failure);
  co_return false;
}

std::optional<Uuid> opened_callback_attempt(const GatewayClient& client, std::string_view url) {
  AccountRuntime& runtime = runtime_of(client);
  MutexLock hold(runtime.lock());
  if (!runtime.pending_apple || runtime.pending_apple->completing) return std::nullopt;
  try {
    // Used purely as a test, without taking the attempt up. An address reporting an error for this
    // attempt matches as well, since callback_outcome returns that error rather than throwing.
    static_cast<void>(callback_outcome(url, *runtime.pending_apple));
  } catch (const std::exception&) { return std::nullopt; }
  return runtime.pending_apple->attempt_id;
}

}  // namespace quorvel::account
