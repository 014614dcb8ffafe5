/*
 * Writes the account view, and the payment view nested in it, as ordered JSON; the order of the
 * assignments is the order of the keys. Both functions only read their argument, so a caller
 * passing the live view must hold the account lock for the call.
 */
#include "src/account/view.hpp"

namespace quorvel::account {

json::Ordered to_json(const PaymentView& payment) {
  json::Ordered out = json::Ordered::object();
  out["state"] = payment.state;
  out["prices"] = json::encode(payment.prices);
  out["plan"] = json::encode(payment.plan);
  out["amountFen"] = json::encode(payment.amountFen);
  out["currency"] = json::encode(payment.currency);
  out["billingCycle"] = json::encode(payment.billingCycle);
  out["expiresAt"] = json::encode(payment.expiresAt);
  out["qrDataUrl"] = json::encode(payment.qrDataUrl);
  out["errorCode"] = json::encode(payment.errorCode);
  out["paidUpgradeEnabled"] = payment.paidUpgradeEnabled;
  out["upgradeQuote"] = json::encode(payment.upgradeQuote);
  // The quote's id is removed from the encoded copy, while the payment itself keeps it. The test
  // is needed because an absent quote is written as null, with no key to erase.
  if (payment.upgradeQuote) out["upgradeQuote"].erase("quoteId");
  return out;
}

json::Ordered to_json(const AccountView& view) {
  json::Ordered out = json::Ordered::object();
  out["authState"] = view.authState;
  out["displayName"] = json::encode(view.displayName);
  out["accountId"] = json::encode(view.accountId);
  out["avatarDataUrl"] = json::encode(view.avatarDataUrl);
  out["loginState"] = view.loginState;
  out["loginProvider"] = json::encode(view.loginProvider);
  out["loginExpiresAt"] = json::encode(view.loginExpiresAt);
  out["errorCode"] = json::encode(view.errorCode);
  out["membershipState"] = view.membershipState;
  out["membership"] = json::encode(view.membership);
  out["usageState"] = view.usageState;
  out["usage"] = json::encode(view.usage);
  // Goes through the payment overload above, so the quote's id is left out here too.
  out["payment"] = to_json(view.payment);
  return out;
}

}  // namespace quorvel::account
