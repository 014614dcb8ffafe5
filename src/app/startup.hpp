// The back end's start-up, shared by the program and quorvel-invoke: the store opened in the
// application's folders, the on-device recogniser over the data folder's "models", the application
// context with the subsystems that exist and the stand-ins of those that do not yet, and the history
// records an earlier run left unfinished repaired. Runs on the starting thread before any command;
// failures throw the store's and the context's codes; repairs only log.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "src/app/app_context.hpp"
#include "src/gateway/gateway_client.hpp"
#include "src/local_asr/package.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/credential_cache.hpp"

namespace quorvel {

// Every slot whose subsystem does not exist yet, filled with its stand-in.
AppParts stand_in_parts();

// The history store and the file-task queue of `app` over its own store and folders, in place of
// their stand-ins; used by the start-up and by tests that build a context themselves.
void install_history(AppContext& app);

// Makes the process's one credential cache, which the context keeps for every part that reaches the
// keychain. `executor` runs the application's background work and must outlive the context;
// `model_table` is the on-device package table the build was configured with (none: no model);
// `service` the service client's configuration (the program's: GatewayConfig::product()), which
// gets the on-device recogniser and the device identity read or created in the keychain.
std::unique_ptr<AppContext> open_application(const platform::AppDirs& dirs,
                                             const boost::asio::any_io_executor& executor,
                                             const std::optional<local_model::PackageTable>& model_table,
                                             GatewayConfig service);

}  // namespace quorvel
