// What the payment actions check around their requests: that an answer still belongs to the session
// and the payment it was asked for, that a price code is on offer, that an upgrade quote is held, and
// the idempotency key of an order creation, kept until the creation's outcome is known so that every
// retry of it carries the same key. payment_current takes the account lock itself; the key is made
// with the lock held by the caller (AccountRuntime::pending_create_key); the rest is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "src/account/records.hpp"
#include "src/gateway/gateway_client.hpp"

namespace quorvel::account {

// True while both the identity generation and the payment generation are still the given ones.
bool payment_current(const GatewayClient& client, std::uint64_t identity_generation, std::uint64_t payment_generation);

// Whether a price of `prices` has exactly `code`, byte for byte.
bool price_on_offer(const std::vector<Price>& prices, std::string_view code);

// The quote, or "UPGRADE_QUOTE_NOT_FOUND" without one.
const UpgradeQuote& held_quote(const std::optional<UpgradeQuote>& quote);

// The label of an order creation: the price code of a new order, "upgrade:" and the quote id of an
// upgrade order.
std::string creation_label(const UpgradeQuote& quote);

}  // namespace quorvel::account
