// The account view the page reads (get_account_state and the other account commands): the session,
// the sign-in in progress, membership and usage with their loading states, and the payment view of a
// purchase. Written as one compact JSON object, every key present in order, an absent value null.
// Plain values; the account runtime holds the one live copy under the account lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "src/account/records.hpp"

namespace quorvel::account {

struct PaymentView {
  // "" while no payment action ran; then "loading", "ready", "pending", "pendingHidden", "paid",
  // "expired", "closed", "reconciling" or "unknown".
  std::string state;
  std::vector<Price> prices;
  std::optional<std::string> plan;
  std::optional<std::int64_t> amountFen;
  std::optional<std::string> currency;
  std::optional<std::string> billingCycle;
  std::optional<Instant> expiresAt;
  std::optional<std::string> qrDataUrl;
  std::optional<std::string> errorCode;
  bool paidUpgradeEnabled = false;
  std::optional<UpgradeQuote> upgradeQuote;
};

struct AccountView {
  std::string authState = "signedOut";  // "restoring", "refreshing", "signedIn", "authFailed"
  std::optional<std::string> displayName;
  std::optional<std::string> accountId;  // hyphenated lower case
  std::optional<std::string> avatarDataUrl;
  std::string loginState = "idle";           // "creating", "pending", "cancelled", "expired", "error", "success"
  std::optional<std::string> loginProvider;  // "apple", "wechat"
  std::optional<Instant> loginExpiresAt;
  std::optional<std::string> errorCode;
  std::string membershipState = "unavailable";  // "loading", "loaded", "networkError", "authError"
  std::optional<MembershipSummary> membership;
  std::string usageState = "unavailable";
  std::optional<UsageSummary> usage;
  PaymentView payment;
};

json::Ordered to_json(const AccountView& view);
json::Ordered to_json(const PaymentView& payment);

}  // namespace quorvel::account
