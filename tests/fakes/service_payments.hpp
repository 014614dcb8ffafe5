// The fake service's membership purchase: upgrade quotes to "MAX", orders created once per
// idempotency key (a second key while an order is payable is refused with "PENDING_ORDER_EXISTS"),
// the account's pending order, queries, refreshes and cancels, and the WeChat Pay code of an order.
// Orders stay "PENDING_PAYMENT" until a test settles them (settle_latest), or, for the stand-in, until
// the second query after their code was handed out, as if the user had scanned it meanwhile. Not
// thread-safe: the service uses it under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_service.hpp"

namespace quorvel::fakes {

class Payments {
 public:
  using Json = nlohmann::json;
  using Clock = std::chrono::system_clock;

  // Whether `path` is one of the purchase's account endpoints (each needs an account token).
  static bool handles(const RecordedRequest& request);
  // The answer to such a request. `prices` is the catalogue's body (the prices on offer);
  // `membership` the body of GET /v1/me/membership: an upgrade starts from its plan, and an order
  // paid and applied makes its plan the membership's.
  Reply answer(const RecordedRequest& request, const std::string& prices, std::string& membership,
               Clock::time_point now);

  // The latest order (JSON text), or nothing before the first.
  std::optional<std::string> latest_order() const;
  // The latest order takes `status` and `membership_applied`; a paid and applied order's plan
  // becomes the membership's. False without an order.
  bool settle_latest(const std::string& status, bool membership_applied, std::string& membership);
  // The latest order lapses at `expires_at` (RFC 3339). False without an order.
  bool set_latest_expiry(const std::string& expires_at);
  // The code URL every native payment answers from now on (default: "weixin://wxpay/bizpayurl?pr="
  // and the order's short number); nothing goes back to the default.
  void set_code_url(std::optional<std::string> url) { code_url_ = std::move(url); }
  // When the quotes handed out from now on lapse (RFC 3339; default ten minutes after they are made).
  void set_quote_expiry(std::optional<std::string> expires_at) { quote_expiry_ = std::move(expires_at); }
  // Orders are paid and applied at their second query or refresh after a code was handed out.
  void pay_when_queried(bool on) { pay_when_queried_ = on; }

 private:
  struct Order {
    Json record;
    std::size_t number = 0;
    int queries_since_code = -1;  // -1: no code handed out yet
  };

  Order* find(const std::string& id);
  Order* pending(Clock::time_point now);
  Json upgrade_quote(const std::string& membership, Clock::time_point now);
  Order& create(Json record, const std::string& key);
  void settle(Order& order, const std::string& status, bool membership_applied, std::string& membership);

  std::vector<std::string> ids_;               // in the order of creation
  std::map<std::string, Order> orders_;        // by order id
  std::map<std::string, std::string> by_key_;  // idempotency key -> order id
  std::map<std::string, Json> quotes_;         // by quote id
  std::optional<std::string> code_url_;
  std::optional<std::string> quote_expiry_;
  bool pay_when_queried_ = false;
  std::size_t made_ = 0;
};

}  // namespace quorvel::fakes
