// The membership purchase paid by WeChat Pay, folded into the payment part of the account view: the
// price catalogue, the account's current order, upgrade quotes, order creation under an idempotency
// key kept until the creation's outcome is known, queries, refreshes and cancels of the current
// order, and the QR image of a payable order. One payment action runs at a time per account (the
// payment busy flag); closing the payment window raises the payment generation, so that an action
// still on the network commits nothing, and a sign-out or a new sign-in does the same through the
// identity generation. Runs on the caller's coroutine; the account lock is held only for short reads
// and commits, never across a request. Failures throw quorvel::Failure with the code alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/account/view.hpp"
#include "src/gateway/gateway_client.hpp"

namespace quorvel::account {

// The generations an action noted when it started; its commits happen only while both still hold.
struct PaymentGenerations {
  std::uint64_t identity = 0;
  std::uint64_t payment = 0;
};

// One action against the service ("load", "quote", "create", "upgrade", "continue", "query",
// "refresh", "cancel"), its outcome written into the account runtime. An outcome that has gone
// stale is dropped without error. `price_code` matters to "create" only.
boost::asio::awaitable<void> payment_request(const GatewayClient& client, std::string_view action,
                                             const std::optional<std::string>& price_code, PaymentGenerations expected);

// The account_payment command: "close" (any state, no gate), one of the eight actions above
// (payment_action), anything else "PURCHASE_NOT_AVAILABLE". Answers the account view.
boost::asio::awaitable<AccountView> account_payment(const GatewayClient& client, std::string action,
                                                    std::optional<std::string> price_code);

// One action but "close" under the command's guards: the current view at once while an action runs
// (or for "quote", "upgrade" and "create" while an order is current); the bootstrap's gate with
// billing ("ACCOUNT_DISABLED", "BILLING_DISABLED" or its own code) and "ACCOUNT_REQUIRED" unless
// signed in fail the call; an action's own failure is recorded in the view (state "unknown" and its
// code, the QR dropped once the order expired or after five failures in a row) and answered with it.
boost::asio::awaitable<AccountView> payment_action(const GatewayClient& client, std::string action,
                                                   std::optional<std::string> price_code);

// Hides the payment window's QR code and quote at once and makes every answer still under way stale;
// the plan, amount, expiry, prices and the current order stay. Synchronous, any thread: the
// command's "close", the main window's close request and the application's exit call it.
void close_payment(const GatewayClient& client);

}  // namespace quorvel::account
