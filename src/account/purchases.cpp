/*
 * Small checks and a label for the payment actions: the staleness test reads both generations
 * under one hold of the account lock, while the rest work on their arguments alone.
 */
#include "src/account/purchases.hpp"

#include <algorithm>

#include "base/failure.hpp"
#include "src/account/runtime.hpp"

namespace quorvel::account {

bool payment_current(const GatewayClient& client, std::uint64_t identity_generation, std::uint64_t payment_generation) {
  AccountRuntime& runtime = runtime_of(client);
  MutexLock hold(runtime.lock());
  return runtime.identity_generation() == identity_generation && runtime.payment_generation == payment_generation;
}

bool price_on_offer(const std::vector<Price>& prices, std::string_view code) {
  return std::ranges::any_of(prices, [code](const Price& price) { return price.code == code; });
}

// The reference points into the caller's optional, so it must not be used after that optional is
// reset or reassigned.
const UpgradeQuote& held_quote(const std::optional<UpgradeQuote>& quote) {
  if (!quote) throw Failure("UPGRADE_QUOTE_NOT_FOUND");
  return *quote;
}

std::string creation_label(const UpgradeQuote& quote) { return "upgrade:" + quote.quoteId.text(); }

}  // namespace quorvel::account
