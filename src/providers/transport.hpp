// What a connection to a user's provider trusts besides the system store (tests add their own
// authority). Plain data.
#pragma once

#include <string>
#include <vector>

namespace quorvel::providers {

struct ProviderTransport {
  std::vector<std::string> extra_ca_pem;
};

}  // namespace quorvel::providers
