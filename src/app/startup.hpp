// The back end's start-up, shared by the program and quorvel-invoke: the store opened in the
// application's folders, the on-device recogniser over the data folder's "models", and the
// application context with the parts that exist and the stand-ins of those that do not yet. Runs on
// the starting thread before any command; failures throw the store's and the context's codes.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "src/app/app_context.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/credential_cache.hpp"

namespace quorvel {

// The parts whose subsystems do not exist yet, each filled with its stand-in.
AppParts stand_in_parts();

// Makes the process's one credential cache, which the context keeps for every part that reaches the
// keychain. `executor` runs the application's background work and must outlive the context.
std::unique_ptr<AppContext> open_application(const platform::AppDirs& dirs,
                                             const boost::asio::any_io_executor& executor);

}  // namespace quorvel
