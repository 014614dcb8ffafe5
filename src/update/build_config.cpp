/*
 * Leaves the download folder empty for the caller to set; without a user install root that path is
 * empty too.
 */
#include "src/update/updater.hpp"

namespace quorvel::update {

UpdaterConfig build_config() {
  UpdaterConfig config;
  config.endpoint = QUORVEL_UPDATE_ENDPOINT;
  config.public_key = QUORVEL_UPDATE_PUBLIC_KEY;
  config.platform = this_machine(QUORVEL_APP_VERSION);
  config.install_root = user_install_root().value_or(std::filesystem::path());
  return config;
}

}  // namespace quorvel::update
