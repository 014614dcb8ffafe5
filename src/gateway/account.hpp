// The account state the service client's request path touches (the account subsystem owns the
// rest): the view the page and the dictation session read, and the generation that tells a renewal
// whether the account changed under it. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace quorvel {

struct AccountView {
  std::string authState = "signedOut";
  std::string loginState = "idle";
  std::string membershipState = "unavailable";
  std::string usageState = "unavailable";
  std::optional<std::string> errorCode;
  std::optional<std::string> displayName;
  std::optional<std::string> accountId;
  std::optional<json::Value> membership;
  std::optional<json::Value> usage;
};

struct AccountRuntime {
  AccountView view;
  std::uint64_t generation = 0;  // grows on every clear_account
};

}  // namespace quorvel
