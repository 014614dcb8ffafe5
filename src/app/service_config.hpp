// How the start-up reaches the service and the user's providers: the service client's origin,
// timings and trust (its extra authorities are the providers' too), and the limits of the requests
// to the providers. Tests and the development tools point it at a loopback fake and shorten the
// limits. Plain data.
#pragma once

#include <utility>

#include "src/gateway/gateway_client.hpp"
#include "src/providers/client.hpp"
#include "src/update/updater.hpp"

namespace quorvel {

struct ServiceConfig {
  // A service client's configuration alone, with the product limits of everything else.
  ServiceConfig(GatewayConfig gateway_config = {}) : gateway(std::move(gateway_config)) {}  // NOLINT: implicit

  GatewayConfig gateway;
  providers::ProviderCheckTimings provider_check;
  // The build's update endpoint and key on this machine; an empty download folder is the cache's.
  update::UpdaterConfig updates = update::build_config();
};

}  // namespace quorvel
